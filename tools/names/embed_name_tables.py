#!/usr/bin/env python3
"""Turns the name tables data/names/*.csv into a C++ source compiled into the devicemodel library, so the
tables are never read from a file at run time.

Usage: embed_name_tables.py ESTA_CSV OEM_CSV OUTPUT_CPP
"""
import csv
import sys


def read_table(path):
    rows = []
    with open(path, newline="", encoding="utf-8") as handle:
        lines = [line for line in handle if not line.startswith("#")]
    reader = csv.reader(lines)
    if next(reader) != ["id", "name"]:
        sys.exit(f"{path}: the first row after the comments must be id,name")
    seen = set()
    for number, row in enumerate(reader, start=2):
        if len(row) != 2:
            sys.exit(f"{path}: row {number}: expected two fields")
        ident = int(row[0], 16)
        if not 0 <= ident <= 0xFFFF or ident in seen:
            sys.exit(f"{path}: row {number}: id out of range or repeated")
        seen.add(ident)
        rows.append((ident, row[1]))
    rows.sort()
    return rows


def literal(text):
    out = []
    for char in text:
        if char in '"\\':
            out.append("\\" + char)
        elif ord(char) < 0x20 or ord(char) == 0x7F:
            out.append("\\%03o" % ord(char))
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


def emit(name, rows):
    body = "\n".join(f"    {{0x{ident:04X}, {literal(text)}}}," for ident, text in rows)
    return (f"extern const NameEntry {name}[] = {{\n{body}\n}};\n"
            f"extern const size_t {name}Count = {len(rows)};\n")


def main():
    esta_csv, oem_csv, output = sys.argv[1:4]
    text = ("// Generated from data/names/*.csv by tools/names/embed_name_tables.py; do not edit.\n"
            "#include \"devicemodel/NameTableData.h\"\n\n"
            "namespace devicemodel::names {\n\n"
            + emit("kEstaManufacturers", read_table(esta_csv)) + "\n"
            + emit("kArtNetOemProducts", read_table(oem_csv)) + "\n"
            "}  // namespace devicemodel::names\n")
    with open(output, "w", encoding="utf-8") as handle:
        handle.write(text)


if __name__ == "__main__":
    main()
