#!/usr/bin/env python3
"""The layering check fails on an include of a later area (naming the file and line) and passes on includes
of the area itself and of earlier ones; run over a small tree of its own."""
import pathlib
import subprocess
import sys
import tempfile

script = pathlib.Path(sys.argv[1])


def run(files: dict[str, str]) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        (root / "CMakeLists.txt").write_text("set(KORV_AREAS\n  base proto\n  engine)\n")
        for name, text in files.items():
            path = root / "src" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(script), str(root)], capture_output=True, text=True)


failures = []
clean = run({"base/A.h": '#include <vector>\n#include "base/B.h"\n',
             "engine/E.cpp": '#include "proto/P.h"\n#include "base/A.h"\n#include "nlohmann/json.hpp"\n'})
if clean.returncode != 0:
    failures.append(f"a clean tree failed: {clean.stdout}{clean.stderr}")
upward = run({"base/A.h": "#pragma once\n", "proto/P.cpp": '// uses the engine\n  #  include "engine/E.h"\n'})
if upward.returncode != 1 or "src/proto/P.cpp:2: proto includes engine/E.h" not in upward.stdout:
    failures.append(f"an upward include passed or was not named: rc={upward.returncode} {upward.stdout}")
# An upward include in the other forms the compiler resolves: relative to the including file, and in angle
# brackets from the include root. Each reaches the engine's header, so each fails like the plain form.
for form in ('"../engine/E.h"', '<engine/E.h>', '"../proto/../engine/E.h"'):
    reached = run({"engine/E.h": "#pragma once\n", "proto/P.cpp": f"#include {form}\n"})
    if reached.returncode != 1 or "src/proto/P.cpp:1: proto includes" not in reached.stdout:
        failures.append(f"the upward include {form} passed or was not named: rc={reached.returncode} {reached.stdout}")
# Forms that stay in the area or reach no area: a sibling by a relative path, a system header whose name
# starts like an area's but names no file under src/.
inside = run({"engine/E.h": "#pragma once\n", "engine/sub/F.h": '#include "../E.h"\n#include <engine_sys.h>\n',
              "proto/P.h": "#include <proto/Q.h>\n#include <base/nothing.h>\n", "proto/Q.h": "#pragma once\n"})
if inside.returncode != 0:
    failures.append(f"includes within an area or of no area failed: {inside.stdout}{inside.stderr}")
cases = 2 + 3 + 1
for failure in failures:
    print(failure)
print(f"{cases - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
