#!/usr/bin/env python3
"""Writes the MVR and GDTF sample files of the mvr tests, and the hostile corpus.

No MVR or GDTF sample ships in a Debian or npm package, so the files are made here in the shape of the
public GDTF (DIN SPEC 15800) and MVR (DIN SPEC 15801) documents, with python3's zipfile and
xml.etree, plus byte patches for what zipfile refuses to write. The output is deterministic (fixed entry
times), so running it again reproduces the committed files byte for byte.

  tests/mvr/make_samples.py OUT_DIR            the samples (OUT_DIR/*.mvr, *.gdtf) and OUT_DIR/hostile/*
  tests/mvr/make_samples.py OUT_DIR --large    also the large generated files used by the benchmark
  tests/mvr/make_samples.py OUT_DIR --corpus tests/fuzz/corpus
                                               also the seeds of the mvr fuzz targets (the small files)
  tests/mvr/make_samples.py --padded-gdtf GDTF SIZE OUT
                                               GDTF's description.xml beside a stored entry of zero bytes,
                                               the whole file exactly SIZE bytes (limit tests)

Other areas' tests reuse the samples (set exchange, routes).
"""
import io
import os
import struct
import sys
import uuid
import zipfile
import zlib
import xml.etree.ElementTree as ET

DATE = (2024, 1, 1, 0, 0, 0)


def uid(n):
    """A stable UUID text for the n-th object of a sample."""
    return str(uuid.UUID(int=(0x6B6F7276 << 96) | n))


def zip_bytes(entries, method=zipfile.ZIP_DEFLATED, force_zip64=False):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, DATE)
            info.compress_type = method
            info.external_attr = 0o644 << 16
            if isinstance(data, str):
                data = data.encode("utf-8")
            with z.open(info, "w", force_zip64=force_zip64) as f:
                f.write(data)
    return buf.getvalue()


def xml_text(root):
    return ET.tostring(root, encoding="unicode", xml_declaration=True)


# --- GDTF -----------------------------------------------------------------------------------------

def gdtf(name, manufacturer, modes, rdm=None, version="1.2", geometry_reference=False, extra=()):
    """modes: list of (mode name, [(break text or None, offset text or None)]); rdm: (manufacturer text,
    model text, [(mode name, value text)])."""
    root = ET.Element("GDTF", DataVersion=version)
    ft = ET.SubElement(root, "FixtureType", Name=name, ShortName=name, LongName=name,
                       Manufacturer=manufacturer, Description="Sample fixture type",
                       FixtureTypeID=uid(zlib.crc32(name.encode()) & 0xFFFF), CanHaveChildren="No")
    ET.SubElement(ft, "AttributeDefinitions")
    geos = ET.SubElement(ft, "Geometries")
    base = ET.SubElement(geos, "Geometry", Name="Base", Position="{1,0,0,0}{0,1,0,0}{0,0,1,0}{0,0,0,1}")
    if geometry_reference:
        ET.SubElement(base, "GeometryReference", Name="Ref", Geometry="Base")
    dmx_modes = ET.SubElement(ft, "DMXModes")
    for mode_name, channels in modes:
        mode = ET.SubElement(dmx_modes, "DMXMode", Name=mode_name, Geometry="Base")
        chs = ET.SubElement(mode, "DMXChannels")
        for brk, offset in channels:
            attrs = {"Geometry": "Base"}
            if brk is not None:
                attrs["DMXBreak"] = brk
            if offset is not None:
                attrs["Offset"] = offset
            ch = ET.SubElement(chs, "DMXChannel", **attrs)
            ET.SubElement(ch, "LogicalChannel", Attribute="Dimmer")
    if rdm:
        protocols = ET.SubElement(ft, "Protocols")
        ftrdm = ET.SubElement(protocols, "FTRDM", ManufacturerID=rdm[0], DeviceModelID=rdm[1])
        sw = ET.SubElement(ftrdm, "SoftwareVersionID", Value="0x00000001")
        for mode_name, value in rdm[2]:
            ET.SubElement(sw, "DMXPersonality", Value=value, DMXMode=mode_name)
    return zip_bytes([("description.xml", xml_text(root))] + list(extra))


def sample_gdtfs():
    spot = gdtf("Spot", "Acme", [
        ("Standard", [("1", "1"), ("1", "2"), ("1", "3,4"), ("1", "5,6"), (None, "7"), ("1", "None"), ("1", "8")]),
        ("Extended", [("1", "1"), ("1", "2,3"), ("1", "12"), ("2", "5,6"), ("2", "1")]),
    ], rdm=("0x02A0", "0x0001", [("Standard", "0x0001"), ("Extended", "0x0002")]))
    wash = gdtf("Wash", "Acme", [
        ("Basic", [("1", "1"), ("1", "2"), ("1", "3"), ("1", "4")]),
        ("Pixel", [("1", "1"), ("Overwrite", "1"), ("1", "6")]),
    ], rdm=("02a0", "0002", [("Basic", "1"), ("Pixel", "0x0002")]))
    dimmer = gdtf("Dimmer", "Beta", [("1ch", [("1", "1")])],
                  extra=[("wheels/gobo1.png", b"\x89PNG\r\n\x1a\nsample"), ("thumbnail.png", b"\x89PNGthumb")])
    old = gdtf("Par", "Old", [("8bit", [("1", "1")])], version="1.1")
    return {"Acme@Spot.gdtf": spot, "Acme@Wash.gdtf": wash, "Beta@Dimmer.gdtf": dimmer, "Old@Par.gdtf": old}


# --- MVR ------------------------------------------------------------------------------------------

# 30 fixtures over universes 1..3: (spec, mode, footprint of break 1, has break 2)
FIXTURE_KINDS = [
    ("Acme@Spot", "Standard", 8, False),
    ("Acme@Spot", "Extended", 12, True),
    ("Acme@Wash.gdtf", "Basic", 4, False),
    ("Beta@Dimmer", "1ch", 1, False),
    ("Old@Par", "8bit", 1, False),
]


def fixture(parent, n, kind, universe, address, dotted, position=None):
    spec, mode, _, two_breaks = kind
    f = ET.SubElement(parent, "Fixture", uuid=uid(1000 + n), name=f"Fixture {n + 1}")
    ET.SubElement(f, "Matrix").text = "{1,0,0}{0,1,0}{0,0,1}{%d,0,0}" % (n * 1000)
    ET.SubElement(f, "GDTFSpec").text = spec
    ET.SubElement(f, "GDTFMode").text = mode
    if position is not None:
        ET.SubElement(f, "Position").text = position
    ET.SubElement(f, "FixtureID").text = str(101 + n)
    ET.SubElement(f, "FixtureIDNumeric").text = str(101 + n)
    ET.SubElement(f, "UnitNumber").text = "0"
    addresses = ET.SubElement(f, "Addresses")
    text = f"{universe}.{address}" if dotted else str((universe - 1) * 512 + address)
    ET.SubElement(addresses, "Address", attrib={"break": "1"} if two_breaks else {}).text = text
    if two_breaks:
        ET.SubElement(addresses, "Address", attrib={"break": "2"}).text = str((universe - 1) * 512 + 400)
    ET.SubElement(f, "ChildList")
    return f


def scene(fixtures=30, both_forms=True, geometry=True, version=("1", "6")):
    root = ET.Element("GeneralSceneDescription", verMajor=version[0], verMinor=version[1],
                      provider="SampleMaker", providerVersion="1.0")
    sc = ET.SubElement(root, "Scene")
    aux = ET.SubElement(sc, "AUXData")
    ET.SubElement(aux, "Position", uuid=uid(1), name="Front Truss")
    ET.SubElement(aux, "Position", uuid=uid(2), name="Back Truss")
    layers = ET.SubElement(sc, "Layers")
    layer1 = ET.SubElement(layers, "Layer", uuid=uid(10), name="Stage")
    list1 = ET.SubElement(layer1, "ChildList")
    layer2 = ET.SubElement(layers, "Layer", uuid=uid(11), name="Rig")
    list2 = ET.SubElement(layer2, "ChildList")
    group_list = None
    if geometry:
        truss = ET.SubElement(list1, "Truss", uuid=uid(20), name="Truss 1")
        ET.SubElement(truss, "Geometries")
        ET.SubElement(truss, "FixtureID").text = ""
        group = ET.SubElement(list2, "GroupObject", uuid=uid(21), name="Group A")
        group_list = ET.SubElement(group, "ChildList")
    for n in range(fixtures):
        universe, slot = n // 10 + 1, n % 10
        address = slot * 40 + 1
        kind = FIXTURE_KINDS[slot % len(FIXTURE_KINDS)]
        parent = list1 if n < 12 else (group_list if group_list is not None and n >= 27 else list2)
        position = uid(1).upper() if n % 3 == 0 else (uid(2) if n % 3 == 1 else None)
        fixture(parent, n, kind, universe, address, dotted=both_forms and n % 2 == 0, position=position)
    return xml_text(root)


def mvr(scene_text, gdtfs, extra=(), force_zip64=False):
    entries = [("GeneralSceneDescription.xml", scene_text)] + sorted(gdtfs.items()) + list(extra)
    return zip_bytes(entries, force_zip64=force_zip64)


# --- hostile files --------------------------------------------------------------------------------

def patch_headers(data, old, new):
    """Replaces a name of the same length in the local and central headers."""
    assert len(old) == len(new) and data.count(old) == 2, old
    return data.replace(old, new)


def patch_entry_field(data, name, field, value):
    """Sets a field of the entry called `name` in its local and central headers: "flags" (uint16),
    "crc", "usize" (uint32)."""
    local = {"flags": (6, "<H"), "crc": (14, "<I"), "usize": (22, "<I")}
    central = {"flags": (8, "<H"), "crc": (16, "<I"), "usize": (24, "<I")}
    out = bytearray(data)
    # (signature, offset of the name length, offset of the name, the field table) of both header kinds
    for signature, name_length_at, name_at, table in ((b"PK\x03\x04", 26, 30, local), (b"PK\x01\x02", 28, 46, central)):
        pos = out.find(signature)
        while pos >= 0:
            n = struct.unpack_from("<H", out, pos + name_length_at)[0]
            if bytes(out[pos + name_at:pos + name_at + n]) == name:
                off, fmt = table[field]
                struct.pack_into(fmt, out, pos + off, value)
            pos = out.find(signature, pos + 4)
    return bytes(out)


def minimal_scene(body=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<GeneralSceneDescription verMajor="1" verMinor="6">'
            '<Scene><Layers><Layer uuid="%s" name="L"><ChildList/></Layer></Layers></Scene>%s'
            '</GeneralSceneDescription>' % (uid(10), body))


def hostile_files():
    """name -> (bytes, expected refusal message)."""
    damaged = "A resource in the file is damaged."
    unreadable = "A resource in the file could not be read."
    unsafe = "The file contains unsafe or duplicate resource names."
    detail = "The file contains too much scene detail. Export a smaller selection and try again."
    references = "The file contains unsupported document references or too much detail."
    out = {}
    scene_ok = minimal_scene()
    gsd = b"GeneralSceneDescription.xml"

    # A deflate bomb: 64 MiB of zeros whose headers declare 1,000 bytes.
    bomb = mvr(scene_ok, {}, extra=[("bomb.bin", b"\0" * (64 << 20))])
    out["deflate-bomb.mvr"] = (patch_entry_field(bomb, b"bomb.bin", "usize", 1000), damaged)
    # Three GDTF files inside one MVR, each expanding to 200 MiB: together past the shared budget.
    inner = zip_bytes([("description.xml", "<GDTF/>"), ("filler.bin", b"\0" * (200 << 20))])
    out["nested-gdtf-bomb.mvr"] = (
        mvr(scene_ok, {"a.gdtf": inner, "b.gdtf": inner, "c.gdtf": inner}),
        "The file expands to more than 512 MB. Export a smaller selection.")
    enc = mvr(scene_ok, {})
    out["encrypted.mvr"] = (patch_entry_field(enc, gsd, "flags", 1), unreadable)
    out["bzip2.mvr"] = (zip_bytes([("GeneralSceneDescription.xml", scene_ok)], method=zipfile.ZIP_BZIP2), unreadable)
    out["lzma.mvr"] = (zip_bytes([("GeneralSceneDescription.xml", scene_ok)], method=zipfile.ZIP_LZMA), unreadable)
    for label, name in [("dotdot", b"../x"), ("backslash", b"a\\b"), ("drive", b"C:x"), ("absolute", b"/x"),
                        ("control", b"a\x01b")]:
        placeholder = b"Q" * len(name)
        data = zip_bytes([("GeneralSceneDescription.xml", scene_ok), (placeholder.decode(), b"x")])
        out[f"name-{label}.mvr"] = (patch_headers(data, placeholder, name), unsafe)
    out["name-case-duplicate.mvr"] = (
        zip_bytes([("GeneralSceneDescription.xml", scene_ok), ("Spot.gdtf", b"x"), ("SPOT.gdtf", b"y")]), unsafe)
    out["entries-10001.mvr"] = (
        zip_bytes([("GeneralSceneDescription.xml", scene_ok)] + [(f"r{i}", b"") for i in range(10000)],
                  method=zipfile.ZIP_STORED),
        "The file contains too many resources or is empty.")
    crc = mvr(scene_ok, {})
    out["crc-mismatch.mvr"] = (patch_entry_field(crc, gsd, "crc", 0x12345678), damaged)
    # The entry expands to more than its headers declare (its CRC is that of all the data).
    trailing = mvr(scene_ok, {})
    out["trailing-data.mvr"] = (patch_entry_field(trailing, gsd, "usize", len(scene_ok) - 20), damaged)
    utf16 = ('<?xml version="1.0" encoding="UTF-16"?>\n<!DOCTYPE x [<!ENTITY a "b">]>'
             + minimal_scene().split("\n", 1)[1]).encode("utf-16")
    out["utf16-doctype.mvr"] = (mvr(utf16, {}), "The file contains unsupported document references.")
    laughs = ('<?xml version="1.0"?>\n<!DOCTYPE lolz [<!ENTITY lol "lol">'
              + "".join('<!ENTITY lol%d "%s">' % (i, ("&lol%d;" % (i - 1) if i > 1 else "&lol;") * 10)
                        for i in range(1, 10))
              + ']>\n<GeneralSceneDescription verMajor="1" verMinor="6">&lol9;</GeneralSceneDescription>')
    out["billion-laughs.mvr"] = (mvr(laughs, {}), references)
    deep = '<GeneralSceneDescription verMajor="1" verMinor="6">' + "<a>" * 128 + "</a>" * 128 + "</GeneralSceneDescription>"
    out["depth-129.mvr"] = (mvr(deep, {}), detail)
    many = '<GeneralSceneDescription verMajor="1" verMinor="6">' + "<a/>" * 200000 + "</GeneralSceneDescription>"
    out["nodes-200001.mvr"] = (mvr(many, {}), detail)
    big = minimal_scene("<!--" + "x" * ((16 << 20) - len(minimal_scene()) - 7 + 1) + "-->")
    assert len(big) == (16 << 20) + 1
    out["xml-16mib-plus-1.mvr"] = (mvr(big, {}), references)
    return out


def padded_gdtf(gdtf_path, size, out_path):
    with zipfile.ZipFile(gdtf_path) as z:
        description = z.read("description.xml")

    def build(target, pad):
        # Stored entries: the file is exactly as large as asked.
        with zipfile.ZipFile(target, "w") as z:
            for name, data in (("description.xml", description), ("pad.bin", bytes(pad))):
                info = zipfile.ZipInfo(name, DATE)
                info.compress_type = zipfile.ZIP_STORED
                info.external_attr = 0o644 << 16
                z.writestr(info, data)

    empty = io.BytesIO()
    build(empty, 0)
    overhead = len(empty.getvalue())
    if size < overhead:
        sys.exit(f"a padded GDTF file needs at least {overhead} bytes")
    build(out_path, size - overhead)
    assert os.path.getsize(out_path) == size, (os.path.getsize(out_path), size)


def main():
    if sys.argv[1] == "--padded-gdtf":
        padded_gdtf(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    out_dir = sys.argv[1]
    os.makedirs(os.path.join(out_dir, "hostile"), exist_ok=True)
    gdtfs = sample_gdtfs()
    for name, data in gdtfs.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
    files = {
        "scene.mvr": mvr(scene(), gdtfs, extra=[("model.3ds", b"3DS sample model bytes")]),
        # Absolute addresses only and no geometry: valid against the public schema, as its exports must be.
        "plain.mvr": mvr(scene(fixtures=6, both_forms=False, geometry=False),
                         {k: v for k, v in gdtfs.items() if k != "Old@Par.gdtf"}),
        "zip64.mvr": mvr(scene(fixtures=3), gdtfs, force_zip64=True),
    }
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
    with open(os.path.join(out_dir, "hostile", "expected.txt"), "w") as listing:
        for name, (data, message) in sorted(hostile_files().items()):
            with open(os.path.join(out_dir, "hostile", name), "wb") as f:
                f.write(data)
            listing.write(f"{name}\t{message}\n")
    if "--corpus" in sys.argv:
        corpus = sys.argv[sys.argv.index("--corpus") + 1]
        # Small files only, and not the nested bomb: each of its runs would expand 400 MiB.
        small_hostile = {n: d for n, (d, _) in hostile_files().items() if len(d) < 20000 and "bomb" not in n}
        seeds = {
            "mvr_archive": dict(files, **small_hostile),
            "mvr_import": dict(files, **small_hostile),
            "mvr_definition": dict(gdtfs),
        }
        for target, named in seeds.items():
            os.makedirs(os.path.join(corpus, target), exist_ok=True)
            for name, data in sorted(named.items()):
                with open(os.path.join(corpus, target, name), "wb") as f:
                    f.write(data)
    if "--large" in sys.argv:
        big = scene(fixtures=20000, both_forms=True, geometry=False)
        with open(os.path.join(out_dir, "large-20000.mvr"), "wb") as f:
            f.write(mvr(big, gdtfs))


if __name__ == "__main__":
    main()
