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
import base64
import json
import os
import signal
import socket
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Client:
    """A minimal RFC 6455 client: masked text frames out, whole messages in."""

    def __init__(self, port, receive_buffer=0, timeout=30):
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise OSError("handshake refused")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise OSError(head.split(b"\r\n")[0].decode())

    def send(self, obj):
        data = json.dumps(obj).encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exact(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise OSError("closed")
            out += chunk
        return bytes(out)

    def read(self):
        """The next whole text message; raises OSError on a close frame or the socket's end."""
        message = bytearray()
        while True:
            b0, b1 = self._exact(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exact(8))[0]
            payload = self._exact(length)
            opcode = b0 & 0x0F
            if opcode == 8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0
                raise OSError(f"close {code}")
            if opcode == 9:  # ping: answer
                self.sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + b"\0\0\0\0" + payload)
                continue
            if opcode in (0, 1, 2):
                message += payload
                if b0 & 0x80:
                    return message.decode()

    def read_op(self, op, type_=None, id_=None):
        while True:
            text = self.read()
            envelope = json.loads(text)
            if envelope.get("op") == op and (type_ is None or envelope.get("type") == type_) and \
                    (id_ is None or envelope.get("id") == id_):
                return text, envelope

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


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
