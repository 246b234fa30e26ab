#!/usr/bin/python3
"""restgen: the REST records of KorvSet, generated from the API document api/openapi.yaml.

    restgen.py check DOCUMENT                 check the document only
    restgen.py list DOCUMENT                  print the class names, one a line (CMake's output list)
    restgen.py records DOCUMENT OUTDIR        write OUTDIR/rest/model/<Class>.h and .cpp
    restgen.py roundtrip-test DOCUMENT OUTDIR write OUTDIR/RestSamples.h and OUTDIR/RoundTrip<N>.cpp

A file is written only when its content changed, so that a change to one schema recompiles only
that record and the files that include it. `records` also removes generated files of schemas that
are gone. A malformed document ends the run with exit status 1 and one line naming the place in
the document and the fault.

Needs Debian's python3-yaml; run it with /usr/bin/python3.
"""

import argparse
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__

try:
    import document  # noqa: E402
    import cpp_records  # noqa: E402
    import cpp_roundtrip  # noqa: E402
except ModuleNotFoundError as missing:
    if missing.name != "yaml":
        raise
    print(f"restgen: error: {sys.executable} has no yaml module; install Debian's python3-yaml "
          "(scripts/install-deps) and run restgen with /usr/bin/python3", file=sys.stderr)
    sys.exit(1)


def write_if_changed(path, content):
    data = content.encode("utf-8")
    try:
        with open(path, "rb") as existing:
            if existing.read() == data:
                return False
    except FileNotFoundError:
        pass
    directory = os.path.dirname(path) or "."
    os.makedirs(directory, exist_ok=True)
    # Write beside the target and rename, so that an interrupted run never leaves half a file.
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".restgen-")
    try:
        with os.fdopen(fd, "wb") as stream:
            stream.write(data)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
    return True


def write_files(wanted, outdir, subdir, stale):
    """Writes {relative path: content} under outdir; removes files in subdir that `stale` matches
    and that are no longer wanted. Returns how many files changed."""
    written = 0
    for relative, content in wanted.items():
        if write_if_changed(os.path.join(outdir, relative), content):
            written += 1
    directory = os.path.join(outdir, subdir)
    keep = {os.path.normpath(os.path.join(outdir, r)) for r in wanted}
    for name in os.listdir(directory):
        path = os.path.normpath(os.path.join(directory, name))
        if stale(name) and path not in keep:
            os.unlink(path)
    return written


def main(argv):
    parser = argparse.ArgumentParser(prog="restgen", description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("check", "list"):
        sub.add_parser(name).add_argument("document")
    records = sub.add_parser("records")
    records.add_argument("document")
    records.add_argument("outdir")
    test = sub.add_parser("roundtrip-test")
    test.add_argument("document")
    test.add_argument("outdir")
    args = parser.parse_args(argv)

    try:
        doc = document.load(args.document)
    except document.DocumentError as err:
        print(f"restgen: error: {err.describe(args.document)}", file=sys.stderr)
        print("restgen: the REST records were not generated; fix the document and build again", file=sys.stderr)
        return 1

    if args.command == "list":
        for schema in doc.schemas:
            print(schema.cls)
    elif args.command == "records":
        wanted = {}
        for schema in doc.schemas:
            wanted.update(cpp_records.files_for(schema))
        written = write_files(wanted, args.outdir, os.path.join("rest", "model"),
                              lambda name: name.endswith((".h", ".cpp")))
        print(f"restgen: {len(doc.schemas)} schemas, {written} of {len(wanted)} files changed")
    elif args.command == "roundtrip-test":
        wanted = cpp_roundtrip.roundtrip_tests(doc)
        written = write_files(wanted, args.outdir, ".",
                              lambda name: name.startswith("RoundTrip") and name.endswith(".cpp"))
        print(f"restgen: round-trip tests, {written} of {len(wanted)} files changed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
