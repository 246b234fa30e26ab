#!/usr/bin/env python3
"""An outside reader of the MVR files the export writes (python3's zipfile and xml.etree, not libzip or
pugixml): prints one JSON document with the archive check, every entry's method and SHA-256, the scene in a
canonical form and, when asked, writes the scene to a file for xmllint.

  read_mvr.py FILE.mvr [SCENE_OUT]
"""
import hashlib
import json
import sys
import zipfile
import xml.etree.ElementTree as ET


def canonical(element):
    return {"tag": element.tag, "attrib": dict(sorted(element.attrib.items())),
            "text": (element.text or "").strip(), "children": [canonical(c) for c in element]}


def main():
    with zipfile.ZipFile(sys.argv[1]) as z:
        bad = z.testzip()
        entries = {}
        modes = {}
        scene = None
        for info in z.infolist():
            data = z.read(info)
            # What an extracting tool that keeps stored modes makes of the entry (0: none stored).
            modes[info.filename] = oct(info.external_attr >> 16) if info.create_system == 3 else "0"
            entries[info.filename] = {"method": info.compress_type, "sha256": hashlib.sha256(data).hexdigest()}
            if info.filename == "GeneralSceneDescription.xml":
                scene = data
    out = {"testzip": bad, "entries": entries, "modes": modes}
    if scene is not None:
        out["scene"] = canonical(ET.fromstring(scene))
        if len(sys.argv) > 2:
            with open(sys.argv[2], "wb") as f:
                f.write(scene)
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main()
