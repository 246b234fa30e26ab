#!/usr/bin/env python3
"""The demo server's start-up and idle figures, from the real program on loopback.

Runs korvset-demo-server from BUILD_DIR twice on one fresh writable root (the first start seeds, the
second finds the seed) and prints for each start: the seconds to the first 200 of /api/server/state,
the seconds until every online device of the venue is in network/live, the venue time the server took
to find the whole venue (its "demo.discovery_complete" log line), the seconds from the first 200 until
the "Touring tie-line offline" incident is open in the store (first start only: a seeded root keeps it), and then, idle over SAMPLE seconds, the
CPU share of one core and the resident memory. The second start then resets the venue and prints the
seconds from the reset's re-seed until that incident is open again.

  bench/bench_demo_server.py BUILD_DIR [SAMPLE_SECONDS]

Needs curl, node and the npm packages of tests/web/node (scripts/install-deps).
"""
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

ONLINE_DEVICES = 14


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def first_state(port, deadline):
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/server/state", timeout=5) as reply:
                if reply.status == 200:
                    return json.load(reply)
        except OSError:
            pass
        time.sleep(0.02)
    raise SystemExit("no answer from the demo server")


def online_devices(port, source_dir, timeout_ms):
    # ws_live.js waits until the reply holds every needle; the venue's online devices report as nodes.
    env = dict(os.environ, NODE_PATH=os.path.join(source_dir, "tests/web/node/node_modules"))
    started = time.monotonic()
    script = os.path.join(source_dir, "tests/server/node/ws_live.js")
    while time.monotonic() - started < timeout_ms / 1000:
        out = subprocess.run(["node", script, f"ws://127.0.0.1:{port}/ws", "5000", '"nodeType":"Node"'],
                             env=env, capture_output=True, text=True).stdout
        try:
            devices = json.loads(out)["payload"]["data"]["devices"]
        except (ValueError, KeyError, TypeError):
            continue
        if sum(1 for d in devices if d.get("nodeType") == "Node") >= ONLINE_DEVICES:
            return time.monotonic() - started
        time.sleep(0.2)
    return None


def database_value(root, sql):
    try:
        with sqlite3.connect(f"file:{os.path.join(root, 'data', 'rideduvez.db')}?mode=ro", uri=True,
                             timeout=10) as db:
            row = db.execute(sql).fetchone()
            return row[0] if row else None
    except sqlite3.Error:
        return None


def offline_incident_open(root):
    return database_value(root, "SELECT count(*) FROM alert_incidents WHERE rigId='demo' AND "
                                "rule_id='demo-node-offline' AND active=1") == 1


def seconds_until(holds, timeout):
    started = time.monotonic()
    while time.monotonic() - started < timeout:
        if holds():
            return round(time.monotonic() - started, 2)
        time.sleep(0.1)
    return None


def venue_discovery_ms(log_path):
    # The last "demo.discovery_complete" line: its venueMs counts from the discovery window's opening.
    found = None
    with open(log_path, errors="replace") as log:
        for line in log:
            if "[demo.discovery_complete]" in line:
                match = re.search(r"venueMs=(\d+)", line)
                found = int(match.group(1)) if match else found
    return found


def reset_alert_seconds(port, root):
    # From the reset's re-seed (a new demo_seeded_at_ms) until the offline incident is open again.
    seeded = "SELECT value FROM metadata WHERE key='demo_seeded_at_ms'"
    before = database_value(root, seeded)
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/server/reset", method="POST")
    with urllib.request.urlopen(request, timeout=10):
        pass
    if seconds_until(lambda: database_value(root, seeded) not in (None, before), 120) is None:
        return None
    return seconds_until(lambda: offline_incident_open(root), 120)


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


def main():
    build = os.path.abspath(sys.argv[1])
    sample = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    program_dir = os.path.join(build, "apps", "korvset-server")
    program = os.path.join(program_dir, "korvset-demo-server")
    with tempfile.TemporaryDirectory(prefix="korv-demo-bench-") as tmp:
        root = os.path.join(tmp, "root")
        for label in ("empty root (seed included)", "seeded root"):
            port = free_port()
            log_path = os.path.join(tmp, "demo.log")
            started = time.monotonic()
            with open(log_path, "w") as log:
                process = subprocess.Popen([program, "--config", os.path.join(program_dir, "korvset.json"),
                                            "--writable-root", root, "--listen-port", str(port)],
                                           stdout=log, stderr=subprocess.STDOUT, cwd=tmp)
            try:
                first_state(port, started + 120)
                first = time.monotonic() - started
                discovered = online_devices(port, source_dir, 120000)
                # A seeded root keeps the last run's incident open: the figure is the first start's.
                alert = "kept from the last run"
                if label != "seeded root":
                    alert = seconds_until(lambda: offline_incident_open(root), 240)
                    alert = None if alert is None else f"{time.monotonic() - started - first:.2f} s"
                seconds_until(lambda: venue_discovery_ms(log_path) is not None, 120)
                venue_ms = venue_discovery_ms(log_path)
                cpu_before, wall_before = cpu_seconds(process.pid), time.monotonic()
                time.sleep(sample)
                cpu = (cpu_seconds(process.pid) - cpu_before) / (time.monotonic() - wall_before)
                print(f"{label}: first 200 of /api/server/state {first:.2f} s; all {ONLINE_DEVICES} online "
                      f"devices in network/live after a further {discovered if discovered is None else round(discovered, 2)} s; "
                      f"whole venue found in {venue_ms} ms of venue time; offline alert open after the first 200: "
                      f"{alert}; idle CPU {cpu * 100:.1f} % of a core; RSS {rss_mib(process.pid):.0f} MiB")
                if label == "seeded root":
                    print(f"reset: offline alert open again {reset_alert_seconds(port, root)} s after the re-seed")
            finally:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=60)


if __name__ == "__main__":
    main()
