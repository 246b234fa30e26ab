#!/usr/bin/python3
"""Slow clients against korvset-server on loopback (run inside the bench's namespace by
bench_server_slow_clients.sh): for each kind of slow connection and each count, opens that many, then a
normal client signs in, creates a rig and reads network/live; prints the times, how many slow connections
the server still holds, and its memory and descriptors per slow connection; last, how long 64 idle
WebSockets that answer no ping stay open.

bench_server_slow_clients.py PORT SERVER_PID COUNT... (each count at most 512; every wait is bounded)
Kinds: a body declared 32 MiB of which one byte is sent (POST feedback-artifacts), a request header that
never ends, a WebSocket that never reads nor answers a ping. The slow connections come from 127.0.0.2 to
127.0.0.9 (eight peer addresses), the normal client from 127.0.0.1.
"""
import http.client
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import BenchClients  # noqa: E402
from BenchClients import frame_end, header_size, timed_request as timed  # noqa: E402

PORT = int(sys.argv[1])
PID = int(sys.argv[2])
COUNTS = [min(int(c), 512) for c in sys.argv[3:]] or [8, 64, 512]
TIMEOUT = 10.0  # seconds: the bound of every wait (a hang shows as a failed step, never as a stuck run)
PEERS = [f"127.0.0.{i}" for i in range(2, 10)]

KINDS = {
    "slow body": (b"POST /api/server/telemetry/feedback-artifacts?filename=a.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: application/octet-stream\r\nContent-Length: 33554432\r\n\r\nx"),
    "slow header": b"GET /api/rigs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",
    "idle WebSocket": (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"),
}


def rss_kib():
    return BenchClients.rss_kib(PID)


def descriptors():
    return BenchClients.descriptors(PID)


def open_slow(kind, count):
    sockets = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # an idle WebSocket that reads nothing
        s.bind((PEERS[i % len(PEERS)], 0))
        s.settimeout(TIMEOUT)
        s.connect(("127.0.0.1", PORT))
        s.sendall(KINDS[kind])
        sockets.append(s)
    if kind == "idle WebSocket":
        for s in sockets:  # the upgrade's answer, then nothing is read any more
            try:
                s.recv(4096)
            except OSError:
                pass
    return sockets


def still_open(sockets):
    """The slow connections the server has not closed (what it sent is read and dropped: a ping is not
    answered; a closed one reads as end of stream or reset)."""
    count = 0
    for s in sockets:
        s.setblocking(False)
        try:
            while s.recv(65536):
                pass
        except BlockingIOError:
            count += 1
        except OSError:
            pass
    return count


def ws_live():
    """Asks for "network/live" over a WebSocket of its own: the reply's status ("response" or its error
    code) and the time from the connect to the reply."""
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT, source_address=("127.0.0.1", 0))
        s.sendall(KINDS["idle WebSocket"])
        data = b""
        while b"\r\n\r\n" not in data:
            piece = s.recv(65536)
            if not piece:
                raise ConnectionError("closed")
            data += piece
        head, _, data = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            return head.split(b"\r\n")[0].decode(errors="replace"), (time.monotonic() - start) * 1000
        payload = json.dumps({"id": "live", "type": "request", "op": "network/live"}).encode()
        mask = b"\x01\x02\x03\x04"
        s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        while True:
            while len(data) < 2 or len(data) < frame_end(data):
                piece = s.recv(65536)
                if not piece:
                    raise ConnectionError("closed")
                data += piece
            end = frame_end(data)
            text = data[header_size(data):end]
            data = data[end:]
            if b'"op":"network/live"' in text:
                reply = json.loads(text)
                s.close()
                error = reply.get("error") or (reply.get("payload") or {}).get("code")
                status = "answered" + (f" ({json.dumps(error)[:60]})" if error else "")
                return status, (time.monotonic() - start) * 1000
    except (OSError, ValueError) as e:
        return f"failed ({e.__class__.__name__})", (time.monotonic() - start) * 1000


def normal_client(round_name):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=TIMEOUT, source_address=("127.0.0.1", 0))
    start = time.monotonic()
    steps = [timed(conn, "POST", "/api/server/session/user", {"guest": True}),
             timed(conn, "POST", "/api/rigs", {"name": round_name, "scopeMode": "all", "selectedUniverses": []})]
    conn.close()
    steps.append(ws_live())
    return steps, (time.monotonic() - start) * 1000


base_rss, base_fds = rss_kib(), descriptors()
print(f"server at rest: RSS {base_rss} KiB, {base_fds} descriptors")
for kind in KINDS:
    for count in COUNTS:
        before_rss, before_fds = rss_kib(), descriptors()
        opened = time.monotonic()
        sockets = open_slow(kind, count)
        time.sleep(0.5)  # the server accepts and reads what came (a settle time for the figures, not a test)
        held_rss, held_fds = rss_kib(), descriptors()
        steps, total = normal_client(f"bench {kind} {count} {time.time_ns() % 1000000}")
        held = still_open(sockets)
        per_rss = (held_rss - before_rss) / count
        per_fds = (held_fds - before_fds) / count
        line = ", ".join(f"{name} {status} in {ms:.1f} ms" for name, (status, ms) in
                         zip(("sign-in", "POST /api/rigs", "network/live"), steps))
        print(f"{count:4d} x {kind:15s}: {line}; all three in {total:.1f} ms"
              f" ({'within' if total < 1000 and [s for s, _ in steps][:2] == [200, 201] and steps[2][0].startswith('answered') else 'NOT within'} a second);"
              f" slow ones still open {held}/{count}; per slow connection {per_rss:.1f} KiB RSS,"
              f" {per_fds:.2f} descriptors", flush=True)
        for s in sockets:
            s.close()
        # Bounded wait for the server to see the closes before the next round.
        deadline = time.monotonic() + TIMEOUT
        while descriptors() > before_fds + 2 and time.monotonic() < deadline:
            time.sleep(0.05)
# Idle WebSockets that answer no ping: how long the server keeps them (bounded at 90 s).
sockets = open_slow("idle WebSocket", 64)
opened = time.monotonic()
while still_open(sockets) and time.monotonic() - opened < 90:
    time.sleep(0.25)
left = still_open(sockets)
print(f"64 idle WebSockets that answer no ping: {64 - left} closed by the server within"
      f" {time.monotonic() - opened:.1f} s, {left} still open")
for s in sockets:
    s.close()
print(f"server after the runs: RSS {rss_kib()} KiB, {descriptors()} descriptors")
