# A plan for OLA's moving-light responders, written with the mvr tests' sample maker:
#   make_responder_plan.py MVR_TESTS_DIR OUT.mvr SPEC_JSON
# SPEC_JSON: {"display": a responder's display in a snapshot (manufacturer 0x7A70, its modelId and
#             dmxPersonalities), "fixtures": [[label, fixture id, MVR universe, address, personality position
#             in dmxPersonalities], ...]}
# One GDTF type "Open Lighting@Mover" carries the RDM identity and the mode names the server reads from
# the responders; the fixtures are patched as the test chooses. The GDTF file is also written beside
# OUT.mvr as OUT.gdtf, for the definition uploads.
import json, sys
import xml.etree.ElementTree as ET
sys.path.insert(0, sys.argv[1])
import make_samples as m
spec = json.loads(sys.argv[3])
display = spec["display"]
modes = [(p["label"], p["index"]) for p in display["dmxPersonalities"]]
gdtf = m.gdtf("Mover", "Open Lighting", [(name, [("1", "1")]) for name, _ in modes],
              rdm=("0x7A70", "0x%04X" % int(display["modelId"]), [(name, "0x%04X" % index) for name, index in modes]))
root = ET.Element("GeneralSceneDescription", verMajor="1", verMinor="6")
layer = ET.SubElement(ET.SubElement(ET.SubElement(root, "Scene"), "Layers"), "Layer", uuid=m.uid(10), name="Stage")
children = ET.SubElement(layer, "ChildList")
for n, (label, fixture_id, universe, address, position) in enumerate(spec["fixtures"]):
    f = ET.SubElement(children, "Fixture", uuid=m.uid(1000 + n), name=label)
    ET.SubElement(f, "Matrix").text = "{1,0,0}{0,1,0}{0,0,1}{0,0,0}"
    ET.SubElement(f, "GDTFSpec").text = "Open Lighting@Mover"
    ET.SubElement(f, "GDTFMode").text = modes[position][0]
    ET.SubElement(f, "FixtureID").text = fixture_id
    ET.SubElement(f, "FixtureIDNumeric").text = fixture_id
    ET.SubElement(f, "UnitNumber").text = "0"
    ET.SubElement(ET.SubElement(f, "Addresses"), "Address", attrib={"break": "1"}).text = "%d.%d" % (universe, address)
    ET.SubElement(f, "ChildList")
open(sys.argv[2], "wb").write(m.mvr(m.xml_text(root), {"Open Lighting@Mover.gdtf": gdtf}))
open(sys.argv[2][:-4] + ".gdtf", "wb").write(gdtf)
