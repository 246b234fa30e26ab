#!/usr/bin/env python3
"""Writes the demo venue scene (data/demo/venue.json) from the tables below.

    make_venue.py [--output PATH] [--check-config SIM_CONFIG_CHECK] [--verify PATH]

--output        where to write the scene (default: data/demo/venue.json beside this repository's tools/)
--check-config  runs the given sim-config-check program on every device configuration written and fails on
                its first error line or on UIDs that differ from the scene's
--verify        writes nothing; exits 1 when the file at PATH differs from what this program generates

Everything is deterministic: the same program always writes the same bytes.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import uuid

NAMESPACE = uuid.UUID("6b6f7276-7365-7456-656e-756553636e65")

# Fictional manufacturers of the venue (ESTA ids from the range kept for prototypes).
MANUFACTURERS = {
    0x7FF0: "Halvard Stageworks",
    0x7FF1: "Lumen Tide",
    0x7FF2: "Ostry Fixtures",
    0x7FF3: "Candela North",
    0x7FF4: "Brightfold Labs",
    0x7FF5: "Vesper Optics",
}

# Gateways: id, label, short name, chain sizes per port, chain fixture model (manufacturer, model, label stem).
GATEWAYS = [
    ("orchestra-pit-node", "Orchestra Pit Node", "Pit Node", [12, 8], (0x7FF1, "Tide Wash 7", "Pit Wash")),
    ("sr-fly-gallery-node", "Stage Right Fly Gallery Node", "SR Fly Node", [10, 10], (0x7FF2, "Ostry Profile 4", "SR Fly Profile")),
    ("sl-fly-gallery-node", "Stage Left Fly Gallery Node", "SL Fly Node", [20], (0x7FF2, "Ostry Profile 4", "SL Fly Profile")),
    ("first-electric-node", "First Electric Node", "1st Elec Node", [6, 6, 4, 4], (0x7FF3, "North Beam 2", "1E Beam")),
    ("second-electric-node", "Second Electric Node", "2nd Elec Node", [15, 5], (0x7FF3, "North Beam 2", "2E Beam")),
    ("cyc-floor-node", "Cyclorama Floor Node", "Cyc Node", [2, 18], (0x7FF4, "Fold Batten 12", "Cyc Batten")),
    ("proscenium-node", "Proscenium Boom Node", "Pros Node", [10, 5, 5], (0x7FF1, "Tide Spot 3", "Pros Spot")),
    ("balcony-rail-node", "Balcony Rail Node", "Balcony Node", [8, 8, 4], (0x7FF5, "Vesper Zoom 5", "Balcony Zoom")),
    ("booms-downstage-node", "Downstage Booms Node", "DS Booms Node", [20], (0x7FF4, "Fold Strip 6", "DS Boom Strip")),
    ("foh-truss-node", "Front of House Truss Node", "FOH Node", [16, 4], (0x7FF5, "Vesper Zoom 5", "FOH Zoom")),
]
OFFLINE_DEVICE = "foh-truss-node"

# Chain fixture models with several DMX personalities, each its own footprint; the first is the one in use
# (its footprint is the address spacing of the chain). model -> [(footprint, label)].
PERSONALITIES = {
    "Fold Batten 12": [(16, "Standard 16ch"), (8, "Compact 8ch"), (1, "Dimmer 1ch")],
}

# Gateways of the Kaldor family: their RDM labels name the family (so the server probes them over HTTP) and
# the simulator's Kaldor settings describe them. id -> (kaldorId, model, firmware, web interface version).
KALDOR_GATEWAYS = {
    "first-electric-node": (1, "Kaldor Gateway 4", "3.2.0", "1.8.4"),
    "second-electric-node": (2, "Kaldor Gateway 2", "3.2.0", "1.8.4"),
    "proscenium-node": (3, "Kaldor Gateway 4", "3.1.2", "1.7.9"),
}
KALDOR_MANUFACTURER_LABEL = "Kaldor Lighting Systems"

# Native fixtures that also run a Sig-Net node, in open mode: the demo server's seeded settings run Sig-Net
# discovery in open mode, with no key to hold. A node's TUID is its root RDM UID, so the server knows it as
# the same device; the label a manager sets over Sig-Net is its RDM label too.
# id -> the Sig-Net universe of its endpoint (1..63999; its Art-Net universe 0 is none).
SIGNET_NODES = {"followspot-left": 1}

FIXTURES = [
    ("house-left-moving-head", "House Left Moving Head", "HL Mover", (0x7FF1, "Tide Spot 3")),
    ("house-right-moving-head", "House Right Moving Head", "HR Mover", (0x7FF1, "Tide Spot 3")),
    ("stage-haze-unit", "Stage Haze Unit", "Hazer", (0x7FF4, "Fold Haze 1")),
    ("followspot-left", "Followspot Left", "FS Left", (0x7FF5, "Vesper Follow 9")),
    ("followspot-right", "Followspot Right", "FS Right", (0x7FF5, "Vesper Follow 9")),
]

GROUPS = [
    ("network-gateways", "Network Gateways", [g[0] for g in GATEWAYS]),
    ("stage-infrastructure", "Stage Infrastructure",
     ["orchestra-pit-node", "sr-fly-gallery-node", "sl-fly-gallery-node", "cyc-floor-node", "stage-haze-unit"]),
    ("front-of-house", "Front of House",
     ["foh-truss-node", "balcony-rail-node", "followspot-left", "followspot-right"]),
    ("moving-lights", "Moving Lights", ["house-left-moving-head", "house-right-moving-head"]),
]

GENERATORS = [
    ("artnet", 5, "10.42.0.201", {"type": "sine", "offset": 128, "amplitude": 100, "periodMs": 8000}),
    ("sacn", 17, "10.42.0.202", {"type": "saw", "offset": 0, "amplitude": 255, "periodSeconds": 12}),
    ("artnet", 1, "10.42.0.203", {"type": "constant", "value": 191}),
    ("sacn", 2, "10.42.0.204", {"type": "sine", "offset": 90, "amplitude": 60, "periodMs": 20000}),
    ("artnet", 33, "10.42.0.205", {"type": "saw", "offset": 20, "amplitude": 200, "periodSeconds": 30}),
    # The Sig-Net console of the followspots: the levels of the Sig-Net node's universe.
    ("signet", SIGNET_NODES["followspot-left"], "10.42.0.206",
     {"type": "sine", "offset": 110, "amplitude": 90, "periodMs": 16000}),
]


# The demo Sets, built on a baseline of the settled venue. Together they use every recipe member; the
# saved-only devices behind the offline gateway are ones the live baseline lacks.
SETS = [
    {"id": "demo-set-full-venue", "name": "Full Venue"},
    {
        "id": "demo-set-pit-rehearsal",
        "name": "Pit Rehearsal",
        "include": ["orchestra-pit-node", "house-left-moving-head"],
        "configuration": {
            "orchestra-pit-node": {"rdmDeviceLabel": "Pit Node Rehearsal"},
            "rdm:7ff1:00010003": {"dmxAddress": 101, "rdmDeviceLabel": "Pit Wash 03 Solo"},
        },
        "order": [{"source": "orchestra-pit-node", "portIndex": 0, "swap": [0, 2]}],
    },
    {
        "id": "demo-set-matinee",
        "name": "Matinee",
        "include": "all",
        "exclude": ["cyc-floor-node", "stage-haze-unit"],
        "configuration": {
            "first-electric-node": {"rdmDeviceLabel": "1st Elec Matinee", "kaldor.settings.deviceName": "1st Elec Matinee"},
        },
        "moveDevices": {"rdm:7ff3:00040002": "rdm:7ff3:00040099"},
        "savedOnly": [{"stableId": "rdm:7ff3:00040098", "copyOf": "rdm:7ff3:00040001",
                       "configuration": {"dmxAddress": 481}}],
    },
    {
        "id": "demo-set-touring-spares",
        "name": "Touring Spares",
        "include": ["sl-fly-gallery-node", "rdm:7ff5:00080001"],
        "savedOnly": [
            {"stableId": "foh-truss-node"},
            {"stableId": "rdm:7ff5:000a0001", "configuration": {"dmxAddress": 33}},
            {"stableId": "rdm:7ff2:00030001", "configuration": {"dmxAddress": 17}},
        ],
    },
]


def uid_text(manufacturer, device_id):
    return "%04x:%08x" % (manufacturer, device_id)


def llrp_cid(device_id):
    return str(uuid.uuid5(NAMESPACE, "llrp:" + device_id))


def mac_for(index):
    # Locally administered, unicast; outside the generator links' 02:de:00 block.
    return "0a:4b:56:00:%02x:%02x" % (index >> 8, index & 0xFF)


def pit_sensor():
    # Warm orchestra pit: swings between 21.0 and 28.0 degrees, so it passes 27.0 now and then.
    return {
        "number": 0, "type": "TEMPERATURE", "unit": "CENTIGRADE", "prefix": "DECI",
        "description": "Fixture Temperature", "range_min": -200, "range_max": 1200,
        "normal_min": 0, "normal_max": 270, "present_value": 245,
        "simulation": {"type": "sine", "offset": 245, "amplitude": 35, "period_ms": 180000},
    }


def base_config(device_id, manufacturer, root_device_id, label, long_name, short_name, model, ports):
    return {
        "app": {"tick_interval_ms": 10},
        "device": {
            "names": {"long": long_name, "short": short_name},
            "llrp": {"cid": llrp_cid(device_id)},
            "rdm": {
                "uid": {"manufacturer": manufacturer, "device_id": root_device_id, "mode": "absolute"},
                "device_label": label,
                "manufacturer_label": MANUFACTURERS[manufacturer],
                "model_description": model,
                "software_version_label": "2.4.1",
                "sensors": [],
            },
            "artnet": {"esta_man_id": manufacturer, "net": 0, "subnet": 0, "ports": ports},
        },
        "protocols": {
            "artnet": {"enabled": True},
            "llrp": {"enabled": True},
            "rdm": {"enabled": True},
            "signet": {"enabled": False},
        },
    }


def make_kaldor(device, kaldor_id, model, firmware, web):
    config = device["responderConfig"]
    device["kaldorId"] = kaldor_id
    config["device"]["rdm"]["manufacturer_label"] = KALDOR_MANUFACTURER_LABEL
    config["device"]["rdm"]["model_description"] = model
    config["device"]["kaldor"] = {
        "device_id": kaldor_id,
        "device_name": device["label"],
        "device_type": model,
        "firmware_version": firmware,
        "web_version": web,
    }
    config["protocols"]["kaldor"] = {"enabled": True}


def make_signet(device, universe):
    device["responderConfig"]["protocols"]["signet"] = {"enabled": True, "security_mode": "open"}
    device["responderConfig"]["device"]["signet"] = {"endpoint_universe": universe}


def build_scene():
    devices = []
    node_manufacturer = 0x7FF0
    for index, (device_id, label, short, chains, (fix_man, fix_model, stem)) in enumerate(GATEWAYS):
        gateway_number = index + 1
        root = 0x00010000 + gateway_number * 0x100
        ports = []
        fixture_number = 0
        for port_index, size in enumerate(chains):
            chain = []
            for position in range(size):
                fixture_number += 1
                entry = {
                    "uid": {"manufacturer": fix_man, "device_id": (gateway_number << 16) | fixture_number},
                    "device_label": "%s %02d" % (stem, fixture_number),
                    "manufacturer_label": MANUFACTURERS[fix_man],
                    "model_description": fix_model,
                    "model_id": 0x0100 + (fix_man & 0xF),
                    "dmx_start_address": 1 + position * 16,
                    "dmx_footprint": 16,
                    "current_personality": 1,
                }
                if fix_model in PERSONALITIES:
                    entry["personality_count"] = len(PERSONALITIES[fix_model])
                    entry["personalities"] = [{"dmx_footprint": footprint, "label": text}
                                              for footprint, text in PERSONALITIES[fix_model]]
                if device_id == "orchestra-pit-node":
                    entry["sensors"] = [pit_sensor()]
                chain.append(entry)
            ports.append({"direction": "output", "universe": (gateway_number << 4) | port_index, "rdm_devices": chain})
        config = base_config(device_id, node_manufacturer, root, label, label, short, "Halvard Node 4", ports)
        device = {
            "id": device_id,
            "uiUuid": str(uuid.uuid5(NAMESPACE, "device:" + device_id)),
            "ip": "10.42.0.%d" % (10 + gateway_number),
            "mac": mac_for(0x100 + gateway_number),
            "rdmUid": uid_text(node_manufacturer, root),
            "role": "gateway",
            "label": label,
            "responderConfig": config,
        }
        if device_id in KALDOR_GATEWAYS:
            make_kaldor(device, *KALDOR_GATEWAYS[device_id])
        devices.append(device)
    for index, (device_id, label, short, (man, model)) in enumerate(FIXTURES):
        number = index + 1
        root = 0x00020000 + number
        config = base_config(device_id, man, root, label, label, short, model, [{"direction": "output", "universe": 0}])
        devices.append({
            "id": device_id,
            "uiUuid": str(uuid.uuid5(NAMESPACE, "device:" + device_id)),
            "ip": "10.42.0.%d" % (30 + number),
            "mac": mac_for(0x200 + number),
            "rdmUid": uid_text(man, root),
            "role": "ethernet_fixture",
            "label": label,
            "responderConfig": config,
        })
        if device_id in SIGNET_NODES:
            make_signet(devices[-1], SIGNET_NODES[device_id])
    return {
        "version": 2,
        "id": "venue",
        "network": {
            "cidr": "10.42.0.0/24",
            "mask": "255.255.255.0",
            "serverIp": "10.42.0.1",
            "serverMac": "02:42:00:00:00:01",
            "conditions": {"latencyMs": 2, "jitterMs": 1, "lossRatio": 0},
            "offlineDeviceId": OFFLINE_DEVICE,
        },
        "devices": devices,
        "groups": [{"id": gid, "name": name, "devices": members} for gid, name, members in GROUPS],
        "dmxGenerators": [
            {"protocol": protocol, "universe": universe, "sourceIp": source, "waveform": waveform}
            for protocol, universe, source, waveform in GENERATORS
        ],
        "sets": SETS,
    }


def render(scene):
    return json.dumps(scene, indent=2, sort_keys=False) + "\n"


def check_configs(scene, checker):
    with tempfile.TemporaryDirectory() as folder:
        for device in scene["devices"]:
            path = os.path.join(folder, device["id"] + ".json")
            with open(path, "w", encoding="utf-8") as out:
                json.dump(device["responderConfig"], out)
            result = subprocess.run([checker, path], capture_output=True, text=True)
            if result.returncode != 0:
                line = (result.stderr.splitlines() or ["(no message)"])[0]
                raise SystemExit("%s: %s" % (device["id"], line))
            report = json.loads(result.stdout)
            if report["root_uid"].lower() != device["rdmUid"]:
                raise SystemExit("%s: root UID %s differs from %s" % (device["id"], report["root_uid"], device["rdmUid"]))
            expected = [[uid_text(e["uid"]["manufacturer"], e["uid"]["device_id"]) for e in port.get("rdm_devices", [])]
                        for port in device["responderConfig"]["device"]["artnet"]["ports"]]
            found = [[uid.lower() for uid in port["fixtures"]] for port in report["ports"]]
            if found != expected:
                raise SystemExit("%s: chain UIDs differ from the scene's" % device["id"])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Writes the demo venue scene.")
    parser.add_argument("--output", default=os.path.join(here, "..", "..", "data", "demo", "venue.json"))
    parser.add_argument("--check-config", metavar="SIM_CONFIG_CHECK")
    parser.add_argument("--verify", metavar="PATH")
    args = parser.parse_args()
    scene = build_scene()
    text = render(scene)
    if args.check_config:
        check_configs(scene, args.check_config)
    if args.verify:
        with open(args.verify, encoding="utf-8") as existing:
            if existing.read() != text:
                print("%s differs from the output of make_venue.py" % args.verify, file=sys.stderr)
                return 1
        return 0
    with open(args.output, "w", encoding="utf-8") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
