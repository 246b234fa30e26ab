#!/usr/bin/env python3
"""WebSocket clients that do not read, and a rig of many groups, on the demo server on loopback.

Starts korvset-demo-server from BUILD_DIR on a fresh writable root (loopback only) and prints:

  1. non-readers: the size of one "network/live" push; then CLIENTS connections subscribe to
     "network/live" and never read (4 KiB receive buffers): the server's RSS before, the highest RSS
     over HOLD seconds, how many of them the server closed, and the RSS AFTER seconds after they are gone;
  2. groups: the server is stopped, GROUPS groups are written straight into the rig's store (a rig from
     before the group limit may hold that many), and the server is started again: the sizes of a push and
     of the first reply after subscribing, then SUBSCRIBERS reading clients subscribe at once: how many are
     acknowledged and the p50 / p99 / max of the times to their acknowledgement, and the RSS before, once
     they are answered and AFTER seconds later; finally, one group more through POST /api/network/groups
     (the limit's answer).

  bench/bench_ws_slow_readers.py BUILD_DIR [--clients 200] [--hold 50] [--after 20] [--groups 8000]
                                           [--subscribers 400]

Needs only Python's standard library (its own minimal WebSocket client).
"""
import argparse
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from BenchClients import WsClient, rss_kib  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    return rss_kib(pid) / 1024


class Client(WsClient):
    """The shared minimal RFC 6455 client (BenchClients.WsClient): masked text frames out, whole messages in."""

    def __init__(self, port, receive_buffer=0, timeout=30):
        super().__init__(port, timeout=timeout, receive_buffer=receive_buffer)

    def send(self, obj):
        self.send_json(obj)

    def read(self):
        """The next whole text message; raises OSError on a close frame or the socket's end."""
        return self.read_text()

    def read_op(self, op, type_=None, id_=None):
        while True:
            text = self.read()
            envelope = json.loads(text)
            if envelope.get("op") == op and (type_ is None or envelope.get("type") == type_) and \
                    (id_ is None or envelope.get("id") == id_):
                return text, envelope


def wait_for_state(port, deadline):
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/server/state", timeout=5) as reply:
                if reply.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit("no answer from the demo server")


def push_size(port, minimum=0, timeout=120):
    """The size of a periodic network/live push, once it is at least `minimum` bytes (the venue found)."""
    deadline = time.monotonic() + timeout
    size = 0
    client = Client(port)
    try:
        client.send({"id": "s", "type": "subscribe", "op": "network/live"})
        while time.monotonic() < deadline:
            text, _ = client.read_op("network/live", "response", "")
            size = len(text)
            if size >= minimum:
                break
    finally:
        client.close()
    return size


class Server:
    def __init__(self, build, root, tmp):
        program_dir = os.path.join(build, "apps", "korvset-server")
        self.port = free_port()
        self.log = open(os.path.join(tmp, "demo.log"), "a")
        self.process = subprocess.Popen(
            [os.path.join(program_dir, "korvset-demo-server"), "--config", os.path.join(program_dir, "korvset.json"),
             "--writable-root", root, "--listen-port", str(self.port)],
            stdout=self.log, stderr=subprocess.STDOUT, cwd=tmp)
        wait_for_state(self.port, time.monotonic() + 120)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)
        self.log.close()


def non_readers(server, clients, hold, after):
    pid = server.process.pid
    size = push_size(server.port, minimum=100_000)
    before = rss_mib(pid)
    held = []
    for _ in range(clients):
        client = Client(server.port, receive_buffer=4096)
        client.send({"id": "s", "type": "subscribe", "op": "network/live"})
        held.append(client)
    highest = before
    started = time.monotonic()
    while time.monotonic() - started < hold:
        highest = max(highest, rss_mib(pid))
        time.sleep(0.5)
    # A connection the server closed reads its end (or the close frame behind the data) at once.
    closed = 0
    for client in held:
        client.sock.setblocking(False)
        try:
            while True:
                chunk = client.sock.recv(1 << 20)
                if not chunk:
                    closed += 1
                    break
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    for client in held:
        client.close()
    time.sleep(after)
    print(f"non-readers: push {size / 1024:.0f} KiB; {clients} clients that never read, {hold} s: "
          f"RSS {before:.0f} MiB before, at most {highest:.0f} MiB while held, {rss_mib(pid):.0f} MiB {after} s "
          f"after they went; closed by the server: {closed}")


def seed_groups(root, count):
    database = os.path.join(root, "data", "rideduvez.db")
    with sqlite3.connect(database, timeout=30) as db:
        rig = db.execute("SELECT rigId FROM devices WHERE deleted=0 LIMIT 1").fetchone()
        rig_id = rig[0] if rig else "demo"
        members = [row[0] for row in db.execute(
            "SELECT stableId FROM devices WHERE rigId=? AND stableId IS NOT NULL AND stableId<>'' LIMIT 8",
            (rig_id,))]
        db.executemany("INSERT INTO groups (id, rigId, name, deviceIds, color) VALUES (?, ?, ?, ?, ?)",
                       [(str(uuid.uuid4()), rig_id, f"Group {n}", json.dumps(members[: n % 8 + 1]), "#112233")
                        for n in range(count)])
    return rig_id


def subscribe_times(port, subscribers, timeout=40.0):
    times = []
    lock = threading.Lock()

    def one(n):
        try:
            client = Client(port, timeout=timeout)
        except OSError:
            return
        try:
            started = time.monotonic()
            client.send({"id": f"s{n}", "type": "subscribe", "op": "network/live"})
            client.read_op("network/live", "response", f"s{n}")  # the acknowledgement
            with lock:
                times.append(time.monotonic() - started)
            client.read_op("network/live", "response", f"s{n}")  # its first reply
        except OSError:
            pass
        finally:
            client.close()

    threads = [threading.Thread(target=one, args=(n,)) for n in range(subscribers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    times.sort()
    if not times:
        return 0, None, None, None
    return len(times), times[len(times) // 2], times[min(len(times) - 1, int(len(times) * 0.99))], times[-1]


def groups_phase(build, root, tmp, count, subscribers, after):
    rig_id = seed_groups(root, count)
    server = Server(build, root, tmp)
    try:
        pid = server.process.pid
        push = push_size(server.port, minimum=100_000)
        client = Client(server.port)
        client.send({"id": "g", "type": "subscribe", "op": "network/live"})
        first, _ = client.read_op("network/live", "response", "g")  # the acknowledgement
        first, _ = client.read_op("network/live", "response", "g")
        groups_listed = len(json.loads(first)["payload"]["data"].get("groups", []))
        client.close()
        before = rss_mib(pid)
        acknowledged, p50, p99, worst = subscribe_times(server.port, subscribers)
        during = rss_mib(pid)
        time.sleep(after)
        later = rss_mib(pid)
        request = urllib.request.Request(f"http://127.0.0.1:{server.port}/api/network/groups", method="POST",
                                         data=json.dumps({"name": "one more"}).encode(),
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                answer = f"{reply.status}"
        except urllib.error.HTTPError as error:
            answer = f"{error.code} {error.read().decode(errors='replace')}"
        ms = lambda v: "n/a" if v is None else f"{v * 1000:.0f} ms"  # noqa: E731
        print(f"groups: {count} stored groups of rig {rig_id} ({groups_listed} in the first reply): push "
              f"{push / 1024:.1f} KiB, first reply after subscribing {len(first) / 1024:.0f} KiB; "
              f"{subscribers} subscribers at once: {acknowledged} acknowledged, p50 {ms(p50)}, p99 {ms(p99)}, "
              f"max {ms(worst)}; RSS {before:.0f} MiB before, {during:.0f} MiB once answered, {later:.0f} MiB {after} s "
              f"later; one more group: {answer}")
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--hold", type=float, default=50)
    parser.add_argument("--after", type=float, default=20)
    parser.add_argument("--groups", type=int, default=8000)
    parser.add_argument("--subscribers", type=int, default=400)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory(prefix="korv-ws-slow-") as tmp:
        root = os.path.join(tmp, "root")
        server = Server(build, root, tmp)
        try:
            non_readers(server, args.clients, args.hold, args.after)
        finally:
            server.stop()
        groups_phase(build, root, tmp, args.groups, args.subscribers, args.after)


if __name__ == "__main__":
    main()
