#!/usr/bin/env python3
"""Prints the demo seed fingerprint of a scene on a database, computed independently of the server.

    seed_fingerprint.py SCENE_JSON DATABASE

The fingerprint is the SHA-256 of the scene as compact JSON with sorted keys (UTF-8, not escaped),
":seeder=5", then ":<version>:<checksum>" for every applied migration (a NULL checksum as nothing).
"""
import hashlib
import json
import sqlite3
import sys

SEEDER_VERSION = 5


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        scene = json.load(source)
    text = json.dumps(scene, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    text += ":seeder=%d" % SEEDER_VERSION
    connection = sqlite3.connect("file:%s?mode=ro" % sys.argv[2], uri=True)
    for version, checksum in connection.execute("SELECT version,checksum FROM schema_migrations ORDER BY version"):
        text += ":%d:%s" % (version, "" if checksum is None else checksum)
    connection.close()
    print(hashlib.sha256(text.encode("utf-8")).hexdigest())
    return 0


if __name__ == "__main__":
    sys.exit(main())
