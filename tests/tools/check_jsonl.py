#!/usr/bin/env python3
"""Checks JSON-lines log files the way their readers do: strict UTF-8 without a byte order mark (a JSON
text has none), one JSON object per line.

    check_jsonl.py FILE...

Exit status 0 when every file passes; otherwise 1, with one message per fault on standard error.
"""
import json
import sys


def check(path):
    faults = []
    with open(path, 'rb') as f:
        raw = f.read()
    if raw.startswith(b'\xef\xbb\xbf'):
        faults.append(f'{path}: starts with a byte order mark')
    try:
        with open(path, encoding='utf-8', errors='strict', newline='') as f:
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
    files = argv[1:]
    if not files:
        print(__doc__, file=sys.stderr)
        return 2
    faults = []
    for path in files:
        faults += check(path)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
