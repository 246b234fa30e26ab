#!/usr/bin/python3
"""Compares the routes a server registers under /api and /ws with the paths of api/openapi.yaml.

check_routes.py ROUTES_FILE OPENAPI_YAML [PENDING_FILE]

ROUTES_FILE holds "METHOD path" lines (http-harness --print-routes). A regex route's groups and a
{name} segment each stand for one path segment. Every registered route must be documented and every
documented operation registered, except the lines of PENDING_FILE: documented operations whose routes
another part of the server registers (the REST adapters), which the harness does not build.
Exits 1 and lists the differences when they disagree.
"""
import re
import sys

import yaml

METHODS = {"get", "post", "put", "delete", "patch"}


def normalise(path):
    if path.startswith("^"):
        path = path[1:]
    if path.endswith("$"):
        path = path[:-1]
    path = re.sub(r"\([^)]*\)", "{}", path)
    return re.sub(r"\{[^}/]*\}", "{}", path)


def wanted(path):
    return path == "/ws" or path.startswith("/api/") or path == "/api"


def main():
    routes_file, document = sys.argv[1], sys.argv[2]
    pending = set()
    if len(sys.argv) > 3:
        with open(sys.argv[3]) as f:
            pending = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    registered = set()
    with open(routes_file) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            method, path = line.split(" ", 1)
            path = normalise(path)
            if wanted(path) and method != "HEAD":
                registered.add(f"{method} {path}")
    with open(document) as f:
        doc = yaml.safe_load(f)
    documented = set()
    for path, item in (doc.get("paths") or {}).items():
        for method in item:
            if method in METHODS:
                documented.add(f"{method.upper()} {normalise(path)}")
    pending = {normalise_line(p) for p in pending}
    undocumented = sorted(registered - documented)
    unregistered = sorted(documented - registered - pending)
    stale = sorted(pending & registered)
    for line in undocumented:
        print(f"registered but not documented: {line}")
    for line in unregistered:
        print(f"documented but not registered: {line}")
    for line in stale:
        print(f"listed as pending but registered (remove it from the pending list): {line}")
    if undocumented or unregistered or stale:
        return 1
    print(f"{len(registered)} routes agree with the document")
    return 0


def normalise_line(line):
    method, path = line.split(" ", 1)
    return f"{method} {normalise(path)}"


if __name__ == "__main__":
    sys.exit(main())
