#!/usr/bin/env python3
"""Checks JSON-lines log files the way their readers do: strict UTF-8 (an optional byte order mark at the
start), one JSON object per line.

    check_jsonl.py [--bom] FILE...

--bom also requires every file to start with the UTF-8 byte order mark. Exit status 0 when every file
passes; otherwise 1, with one message per fault on standard error.
"""
import json
import sys


def check(path, require_bom):
    faults = []
    with open(path, 'rb') as f:
        raw = f.read()
    if require_bom and not raw.startswith(b'\xef\xbb\xbf'):
        faults.append(f'{path}: no UTF-8 byte order mark')
    try:
        with open(path, encoding='utf-8-sig', errors='strict', newline='') as f:
            text = f.read()
    except UnicodeDecodeError as e:
        return faults + [f'{path}: not valid UTF-8: {e}']
    if text and not text.endswith('\n'):
        faults.append(f'{path}: last line has no line feed')
    for number, line in enumerate(text.split('\n')[:-1] if text else [], start=1):
        try:
            value = json.loads(line)
        except json.JSONDecodeError as e:
            faults.append(f'{path}:{number}: not JSON: {e}: {line[:200]!r}')
            continue
        if not isinstance(value, dict):
            faults.append(f'{path}:{number}: not a JSON object: {line[:200]!r}')
    return faults


def main(argv):
    args = argv[1:]
    require_bom = '--bom' in args
    files = [a for a in args if a != '--bom']
    if not files:
        print(__doc__, file=sys.stderr)
        return 2
    faults = []
    for path in files:
        faults += check(path, require_bom)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
