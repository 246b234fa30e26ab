#!/usr/bin/env python3
"""The demo server on a venue of N copies of the demo venue, from the real program on loopback.

Builds a scene of N copies of the venue that tools/venue/make_venue.py writes (copy 0 is the venue
itself; every further copy has its own ids, uiUuids, addresses, MACs, RDM UIDs, LLRP CIDs, KALDOR ids and
universes, all in 10.42.0.0/24), starts korvset-demo-server from BUILD_DIR on it (--venue-copies N) on a
fresh writable root and prints, per N:
  - the seconds from the start until every online device is listed in "network/live" with its RDM label;
  - RSS once listed, idle CPU (share of one core) over IDLE seconds after SETTLE seconds, RSS after the calls;
  - Set capture, compare, recall, MVR export and the alert overview (one call each, milliseconds, and the
    RSS once each answered and 2.5 s later);
  - "network/live" over the WebSocket: p50 / p99 / max of 20 requests and the reply's size.

  bench/bench_demo_venue_scale.py BUILD_DIR [COPIES ...] [--idle SECONDS] [--settle SECONDS]
                                  [--perf FILE [--perf-seconds SECONDS] [--perf-call-graph fp|dwarf]]
                                  [--no-calls]

--perf FILE records the idle server with `perf record -F 2999 -g` for --perf-seconds (30) right after the
idle measurement (so the sampling does not count in the idle figure), into FILE (FILE.xN for N copies when
more than one count is given), with the call graph of --perf-call-graph (fp; dwarf where the build keeps
no frame pointers, larger files: a few seconds suffice); read it with `perf report -i FILE --no-children`. --no-calls stops after
the idle phase (and the profile), without the Set calls and the "network/live" timing.

COPIES defaults to 1 10. Needs node and the npm packages of tests/web/node (scripts/install-deps).
"""
import argparse
import copy
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "venue"))
import make_venue  # noqa: E402


def ip_number(text):
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def scaled_scene(copies):
    base = make_venue.build_scene()
    if copies == 1:
        return base
    scene = copy.deepcopy(base)
    scene["devices"], scene["groups"], scene["dmxGenerators"] = [], [], []
    # Addresses: the devices from 10.42.0.2 on, the generators from 10.42.0.170 on (15 and 6 a copy).
    device_host, generator_host = 2, 170
    per_copy = len(base["dmxGenerators"])
    if 1 + 15 * copies > 168 or 170 + per_copy * copies > 255:
        raise SystemExit("at most 11 copies fit in 10.42.0.0/24")
    for c in range(copies):
        suffix = "" if c == 0 else "-c%d" % c
        for device in base["devices"]:
            d = copy.deepcopy(device)
            d["id"] = device["id"] + suffix
            d["uiUuid"] = str(uuid.uuid5(make_venue.NAMESPACE, "device:" + d["id"]))
            d["ip"] = "10.42.0.%d" % device_host
            device_host += 1
            mac = [int(x, 16) for x in device["mac"].split(":")]
            mac[3] = c
            d["mac"] = ":".join("%02x" % x for x in mac)
            config = d["responderConfig"]["device"]
            config["llrp"]["cid"] = make_venue.llrp_cid(d["id"])
            rdm = config["rdm"]["uid"]
            rdm["device_id"] += c << 28
            d["rdmUid"] = make_venue.uid_text(rdm["manufacturer"], rdm["device_id"])
            if "kaldorId" in d:
                d["kaldorId"] += 100 * c
                config["kaldor"]["device_id"] = d["kaldorId"]
            if "signet" in config:
                config["signet"]["endpoint_universe"] += c << 8
            for port in config["artnet"]["ports"]:
                port["universe"] += c << 8
                for entry in port.get("rdm_devices", []):
                    entry["uid"]["device_id"] += c << 28
            scene["devices"].append(d)
        for group in base["groups"]:
            scene["groups"].append({"id": group["id"] + suffix, "name": group["name"] + suffix,
                                    "devices": [member + suffix for member in group["devices"]]})
        for generator in base["dmxGenerators"]:
            g = copy.deepcopy(generator)
            g["universe"] += c << 8
            g["sourceIp"] = "10.42.0.%d" % generator_host
            generator_host += 1
            scene["dmxGenerators"].append(g)
    return scene


def online_count(scene):
    offline = scene["network"].get("offlineDeviceId")
    count = 0
    for device in scene["devices"]:
        if device["id"] == offline:
            continue
        count += 1
        for port in device["responderConfig"]["device"]["artnet"]["ports"]:
            count += len(port.get("rdm_devices", []))
    return count


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, method, path, body=None, timeout=120):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    started = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            text = reply.read()
            status = reply.status
    except urllib.error.HTTPError as error:
        text, status = error.read(), error.code
    elapsed = (time.monotonic() - started) * 1000
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = None
    return status, parsed, elapsed


def wait_state(port, deadline):
    while time.monotonic() < deadline:
        try:
            if http(port, "GET", "/api/server/state", timeout=5)[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit("no answer from the demo server")


def live(port, *args, timeout=900):
    env = dict(os.environ, NODE_PATH=os.path.join(SOURCE_DIR, "tests/web/node/node_modules"))
    out = subprocess.run(["node", os.path.join(SOURCE_DIR, "bench", "bench_venue_live.js"),
                          f"ws://127.0.0.1:{port}/ws", *[str(a) for a in args]],
                         env=env, capture_output=True, text=True, timeout=timeout).stdout
    try:
        return json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": out[-200:]}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def settled_rss(pid):
    # The server hands freed heap back at most every 2 s after a large operation (HeapRelease): RSS a
    # moment past that, what the operation leaves behind.
    time.sleep(2.5)
    return rss_mib(pid)


def api_calls(port, pid):
    # Per call: HTTP status, milliseconds, the RSS (MiB) once it answered and 2.5 s later.
    figures = {}
    status, captured, ms = http(port, "POST", "/api/sets/capture",
                                {"name": "Bench capture", "allowUnsettled": True, "includeOffline": True})
    figures["capture"] = (status, ms, rss_mib(pid), settled_rss(pid))
    set_id = (captured or {}).get("id") if isinstance(captured, dict) else None
    revision = (captured or {}).get("revision") if isinstance(captured, dict) else None
    if set_id:
        status, compared, ms = http(port, "POST", f"/api/sets/{set_id}/compare", {})
        figures["compare"] = (status, ms, rss_mib(pid), settled_rss(pid))
        token = (compared or {}).get("comparisonToken") if isinstance(compared, dict) else None
        status, _, ms = http(port, "POST", f"/api/sets/{set_id}/recall",
                             {"comparisonToken": token, "applyAvailableChangesAnyway": True})
        figures["recall"] = (status, ms, rss_mib(pid), settled_rss(pid))
        status, _, ms = http(port, "POST", f"/api/sets/{set_id}/mvr/export", {"revision": revision, "excluded": []})
        figures["mvr export"] = (status, ms, rss_mib(pid), settled_rss(pid))
    status, _, ms = http(port, "GET", "/api/server/alerts?rigId=demo")
    figures["alert overview"] = (status, ms, rss_mib(pid), settled_rss(pid))
    return figures


def record_profile(pid, path, seconds, call_graph):
    subprocess.run(["perf", "record", "-F", "2999", "--call-graph", call_graph, "-p", str(pid), "-o", path, "--", "sleep", str(seconds)],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    print(f"  profile of {seconds:.0f} s idle: {path}")


def run(build, copies, idle, settle, tmp, perf=None, perf_seconds=30.0, call_graph="fp",
        calls_wanted=True):
    program_dir = os.path.join(build, "apps", "korvset-server")
    scene = scaled_scene(copies)
    wanted = online_count(scene)
    scene_path = os.path.join(tmp, f"venue-x{copies}.json")
    with open(scene_path, "w") as out:
        json.dump(scene, out)
    root = os.path.join(tmp, f"root-x{copies}")
    port = free_port()
    log_path = os.path.join(tmp, f"demo-x{copies}.log")
    started = time.monotonic()
    with open(log_path, "w") as log:
        process = subprocess.Popen([os.path.join(program_dir, "korvset-demo-server"),
                                    "--config", os.path.join(program_dir, "korvset.json"), "--writable-root", root,
                                    "--listen-port", str(port), "--scene", scene_path,
                                    "--venue-copies", str(copies)], stdout=log, stderr=subprocess.STDOUT, cwd=tmp)
    try:
        wait_state(port, started + 300)
        listed = live(port, "wait", wanted, 900000)
        listed_s = time.monotonic() - started
        rss_listed = rss_mib(process.pid)
        time.sleep(settle)
        cpu_before, wall_before = cpu_seconds(process.pid), time.monotonic()
        time.sleep(idle)
        cpu = (cpu_seconds(process.pid) - cpu_before) / (time.monotonic() - wall_before)
        rss_idle = rss_mib(process.pid)
        print(f"x{copies}: idle CPU {cpu * 100:.1f} % of a core over {idle:.0f} s "
              f"(load average {os.getloadavg()[0]:.2f})")
        sys.stdout.flush()
        if perf:
            record_profile(process.pid, perf, perf_seconds, call_graph)
        if not calls_wanted:
            return
        calls = api_calls(port, process.pid)
        timing = live(port, "time", 20)
        rss_after = rss_mib(process.pid)
        with open(log_path, errors="replace") as log:
            text = log.read()
        print(f"x{copies}: {wanted} online devices; listed with labels after {listed_s:.1f} s "
              f"({listed.get('labelled')} of {listed.get('devices')} listed, error {listed.get('error')}); "
              f"RSS {rss_listed:.0f} MiB listed, {rss_after:.0f} MiB after the calls; "
              f"idle CPU {cpu * 100:.1f} % of a core over {idle:.0f} s")
        print("  " + "; ".join(f"{name} {ms:.0f} ms (HTTP {status})" for name, (status, ms, *_) in calls.items()))
        print(f"  RSS before the calls {rss_idle:.0f} MiB; after " +
              "; ".join(f"{name} {rss:.0f} ({later:.0f} 2.5 s later)" for name, (_, _, rss, later) in calls.items())
              + " MiB")
        print(f"  network/live: p50 {timing.get('p50Ms')} ms, p99 {timing.get('p99Ms')} ms, "
              f"max {timing.get('maxMs')} ms, {(timing.get('bytes') or 0) / 1024:.0f} KiB "
              f"(error {timing.get('error')})")
        print(f"  log: {text.count('Art-Net send queue full')} 'Art-Net send queue full', "
              f"{text.count('demo.discovery_complete')} discovery complete")
        sys.stdout.flush()
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("copies", nargs="*", type=int, default=[1, 10])
    parser.add_argument("--idle", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=20.0)
    parser.add_argument("--perf", metavar="FILE")
    parser.add_argument("--perf-seconds", type=float, default=30.0)
    parser.add_argument("--perf-call-graph", choices=["fp", "dwarf"], default="fp")
    parser.add_argument("--no-calls", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="korv-venue-scale-") as tmp:
        for copies in args.copies:
            perf = args.perf
            if perf and len(args.copies) > 1:
                perf = f"{perf}.x{copies}"
            run(os.path.abspath(args.build), copies, args.idle, args.settle, tmp, perf, args.perf_seconds,
                args.perf_call_graph, not args.no_calls)


if __name__ == "__main__":
    main()
