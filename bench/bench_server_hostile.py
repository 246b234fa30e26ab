#!/usr/bin/python3
"""Hostile peers and clients against korvset-server (run by bench_server_hostile.sh; see there).

  bench_server_hostile.py case CASE SETTINGS_JSON   (in the server's namespace: one case, one JSON line)
  bench_server_hostile.py peer KIND SETTINGS_JSON   (in the peers' namespace: the lighting-network peers)

A case runs its hostile load, starts the real node (artnet-node, or signet-node for the Sig-Net case, in a
namespace of its own) a while into it and, all along, a normal client every two seconds
(BenchClients.normal_client) and a watcher that asks network/live over a WebSocket once a second for the
real node's address; the server's RSS and descriptors are sampled every 0.25 s. Everything a case starts
ends within its duration plus a few seconds.
"""
import http.client
import json
import os
import random
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from BenchClients import (WsClient, descriptors, masked_frame, normal_client, rss_kib,  # noqa: E402
                          split_frames, ws_upgrade)

ARTNET_PORT, SACN_PORT, LLRP_PORT, COAP_PORT = 6454, 5568, 5569, 5683
LOOPBACK_PEERS = [f"127.0.0.{i}" for i in range(2, 251)]  # 249 client addresses beside the normal client's


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# --- Art-Net, sACN, LLRP and Sig-Net datagrams -------------------------------------------------------------

def artnet_header(opcode, version=True):
    return b"Art-Net\0" + struct.pack("<H", opcode) + (b"\x00\x0e" if version else b"")


def ip_bytes(ip):
    return socket.inet_aton(ip)


def art_poll_reply(ip, universe, name, mac_last):
    """One page (bind index 1) of a node with one RDM-capable output port at Port-Address `universe`."""
    b = bytearray(239)
    b[0:10] = artnet_header(0x2100, version=False)
    b[10:14] = ip_bytes(ip)
    b[14:16] = struct.pack("<H", ARTNET_PORT)
    b[16:18] = b"\x00\x01"
    b[18] = (universe >> 8) & 0x7F
    b[19] = (universe >> 4) & 0x0F
    b[23] = 0xE2  # indicators normal, RDM capable
    b[24:26] = struct.pack("<H", 0x7FF7)
    b[26:26 + len(name[:17])] = name[:17].encode()
    b[44:44 + len(name[:63])] = name[:63].encode()
    b[172:174] = b"\x00\x01"
    b[174] = 0x80  # output, DMX
    b[182] = 0x80
    b[190] = universe & 0x0F
    b[201:207] = bytes([0x02, 0x7F, 0xF7, 0x00, 0x00, mac_last])
    b[207:211] = ip_bytes(ip)
    b[211] = 1
    b[212] = 0x0E
    return bytes(b)


def art_tod_data(bind_index, port, universe, total, block, uids):
    b = bytearray(artnet_header(0x8100))
    b += bytes([1, port]) + bytes(6) + bytes([bind_index, (universe >> 8) & 0x7F, 0, universe & 0xFF])
    b += struct.pack(">HBB", total, block, len(uids))
    for manufacturer, device in uids:
        b += struct.pack(">HI", manufacturer, device)
    return bytes(b)


def sacn_data(universe, cid, name, sequence, levels):
    dmp = bytes([0x02, 0xA1]) + struct.pack(">HHH", 0, 1, len(levels) + 1) + b"\0" + levels
    dmp = struct.pack(">H", 0x7000 | (len(dmp) + 2)) + dmp
    framing = struct.pack(">I", 0x00000002) + name.encode()[:63].ljust(64, b"\0") + bytes([100]) + \
        struct.pack(">H", 0) + bytes([sequence & 0xFF, 0]) + struct.pack(">H", universe) + dmp
    framing = struct.pack(">H", 0x7000 | (len(framing) + 2)) + framing
    root = struct.pack(">I", 0x00000004) + cid + framing
    root = struct.pack(">H", 0x7000 | (len(root) + 2)) + root
    return struct.pack(">HH", 0x0010, 0) + b"ASC-E1.17\0\0\0" + root


def flags_length(length):
    return bytes([0xF0 | ((length >> 16) & 0x0F), (length >> 8) & 0xFF, length & 0xFF])


def llrp_packet(vector, sender_cid, destination_cid, transaction, pdu):
    size = 66 + len(pdu)
    return (struct.pack(">HH", 0x0010, 0) + b"ASC-E1.17\0\0\0" + flags_length(size - 16) +
            struct.pack(">I", 0x0000000A) + sender_cid + flags_length(size - 39) + struct.pack(">I", vector) +
            destination_cid + struct.pack(">I", transaction) + pdu)


def llrp_probe_reply(sender_cid, manufacturer, device):
    pdu = flags_length(17) + bytes([0x01]) + struct.pack(">HI", manufacturer, device) + bytes(6) + b"\xff"
    return llrp_packet(2, sender_cid, bytes(16), random.getrandbits(32), pdu)


def coap_option(delta, value):
    def nibble(n):
        if n < 13:
            return n, b""
        if n < 269:
            return 13, bytes([n - 13])
        return 14, struct.pack(">H", n - 269)
    d, dx = nibble(delta)
    n, nx = nibble(len(value))
    return bytes([(d << 4) | n]) + dx + nx + value


def signet_datagram(uri, payload):
    out = bytes([0x50, 0x02]) + struct.pack(">H", random.getrandbits(16))
    for part in uri:
        out += coap_option(11 if part is uri[0] else 0, part)
    number = 11
    for option in (2076, 2108, 2140, 2172, 2204, 2236):
        out += coap_option(option - number, os.urandom(4 if option != 2236 else 32))
        number = option
    return out + b"\xff" + payload


# --- lighting-network peers (in the peers' namespace) ------------------------------------------------------

def peer_flood(settings):
    """Six nodes on six addresses: each answers ArtPoll with one RDM-capable output port and every
    ArtTodRequest or ArtTodControl (and, unasked, every 5 s) with an ArtTodData of `uids` UIDs (200 a block)."""
    hosts, uids, server, end = settings["hosts"], settings["uids"], settings["server"], settings["end"]
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("", ARTNET_PORT))
    senders = []
    for n, ip in enumerate(hosts):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((ip, ARTNET_PORT))
        senders.append(s)
    universes = [2 + n for n in range(len(hosts))]

    def reply(n):
        senders[n].sendto(art_poll_reply(hosts[n], universes[n], f"Flood node {n + 1}", 0x10 + n),
                          (server, ARTNET_PORT))

    def tod(n):
        blocks = (uids + 199) // 200
        for block in range(blocks):
            chunk = [(0x7FF1 + n, block * 200 + i + 1) for i in range(min(200, uids - block * 200))]
            senders[n].sendto(art_tod_data(1, 1, universes[n], uids, block, chunk), (server, ARTNET_PORT))
            time.sleep(0.002)

    selector = selectors.DefaultSelector()
    for s in [listener] + senders:
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
    unasked = 0.0
    while time.time() < end:
        if time.time() >= unasked:
            for n in range(len(hosts)):
                reply(n)
                tod(n)
            unasked = time.time() + 5
        for key, _ in selector.select(0.2):
            try:
                data, _ = key.fileobj.recvfrom(2048)
            except OSError:
                continue
            if len(data) < 10 or not data.startswith(b"Art-Net\0"):
                continue
            opcode = struct.unpack("<H", data[8:10])[0]
            targets = range(len(hosts)) if key.fileobj is listener else [senders.index(key.fileobj)]
            for n in targets:
                if opcode == 0x2000:
                    reply(n)
                elif opcode in (0x8000, 0x8200):
                    tod(n)


def peer_tod(settings):
    """One host: for every bind index (1-255) and Port byte (0-255), the first block of a two-block
    ArtTodData (200 UIDs of 400) and never the second."""
    ip, server, end, rate = settings["host"], settings["server"], settings["end"], settings["rate"]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip, 0))
    s.sendto(art_poll_reply(ip, 8, "TOD sequences", 0x20), (server, ARTNET_PORT))
    sent, start = 0, time.monotonic()
    for bind_index in range(1, 256):
        for port in range(256):
            if time.time() >= end:
                return
            chunk = [(0x7FF2, (bind_index << 16) | (port << 8) | i) for i in range(200)]
            s.sendto(art_tod_data(bind_index, port, 8, 400, 0, chunk), (server, ARTNET_PORT))
            sent += 1
            ahead = sent / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    print(f"tod: {sent} datagrams", file=sys.stderr)


def garble(datagram, kind, rng):
    if kind == "garbled":
        b = bytearray(datagram)
        for _ in range(max(1, len(b) // 8)):
            b[rng.randrange(12 if len(b) > 24 else 0, len(b))] = rng.randrange(256)
        return bytes(b)
    if kind == "truncated":
        return datagram[:rng.randrange(1, max(2, len(datagram)))]
    return datagram + bytes(rng.randrange(256) for _ in range(rng.randrange(64, 1400)))  # over-long


def malformed_templates(host, rng):
    """Well-formed datagrams of every protocol the server reads, to be garbled, cut or extended."""
    cid = os.urandom(16)
    name = bytes(rng.randrange(1, 256) for _ in range(17)).decode("latin-1")
    poll_reply = bytearray(art_poll_reply(host, 9, name, 0x30))
    poll_reply[172:174] = struct.pack(">H", rng.choice([0, 3, 4, 20, 255]))
    for i in range(4):
        poll_reply[174 + i] = rng.choice([0x00, 0x80, 0x40, 0xC0, 0x05])
    poll_reply[211] = rng.randrange(256)
    return [
        ("artnet", bytes(poll_reply)),
        ("artnet", art_tod_data(rng.randrange(256), rng.randrange(256), 9, 6000, rng.randrange(30),
                                [(0x7FF3, rng.getrandbits(32)) for _ in range(rng.randrange(1, 201))])),
        ("artnet", artnet_header(0x8300) + bytes([1, 0]) + bytes(6) + bytes([0, 0, 9]) +
         bytes([0xCC, 0x01, 24]) + os.urandom(24)),
        ("artnet", artnet_header(0x5000) + bytes([1, 0, 9, 0]) + struct.pack(">H", 512) + os.urandom(512)),
        ("artnet", artnet_header(0x2000) + bytes([0x06, 0x10])),
        ("artnet", artnet_header(rng.choice([0x6000, 0xF800, 0x9700, 0x1234])) + os.urandom(60)),
        ("sacn", sacn_data(rng.randrange(1, 64000), cid, name, rng.randrange(256), os.urandom(512))),
        ("llrp", llrp_probe_reply(os.urandom(16), 0x7FF4, rng.getrandbits(32))),
        ("llrp", llrp_packet(3, cid, bytes(16), 1, bytes([0xCC]) + os.urandom(40))),
        ("signet", signet_datagram([b"sig-net", b"v1", b"poll-reply"], os.urandom(rng.randrange(8, 200)))),
        ("signet", signet_datagram([b"sig-net", b"v1", b"level", b"1"], os.urandom(rng.randrange(8, 600)))),
    ]


def peer_malformed(settings):
    """One host, garbled, truncated and over-long datagrams of every protocol at `rate` a second, each to
    the server's address and to the protocol's broadcast or multicast group in turn."""
    host, server, end, rate = settings["host"], settings["server"], settings["end"], settings["rate"]
    broadcast = settings["broadcast"]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(host))
    s.bind((host, 0))
    groups = {"artnet": (broadcast, ARTNET_PORT), "sacn": ("239.255.0.1", SACN_PORT),
              "llrp": ("239.255.250.134", LLRP_PORT), "signet": ("239.254.255.250", COAP_PORT)}
    ports = {"artnet": ARTNET_PORT, "sacn": SACN_PORT, "llrp": LLRP_PORT, "signet": COAP_PORT}
    rng = random.Random(7)
    sent, start, counts = 0, time.monotonic(), {}
    templates = malformed_templates(host, rng)
    while time.time() < end:
        if sent % 500 == 0:
            templates = malformed_templates(host, rng)
        protocol, template = templates[sent % len(templates)]
        kind = ("garbled", "truncated", "over-long")[(sent // len(templates)) % 3]
        datagram = garble(template, kind, rng)
        target = (server, ports[protocol]) if sent % 2 == 0 else groups[protocol]
        try:
            s.sendto(datagram, target)
        except OSError:
            pass
        counts[protocol] = counts.get(protocol, 0) + 1
        sent += 1
        ahead = sent / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    print(f"malformed: {sent} datagrams {counts}", file=sys.stderr)


PEERS = {"flood": peer_flood, "tod": peer_tod, "malformed": peer_malformed}


# --- hostile clients of the API (in the server's namespace, on loopback) -----------------------------------

# What a slow reader pipelines: the session's log (which grows with the load) and the server's configuration.
READER_PAIR = (b"GET /api/server/session/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
               b"GET /api/server/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
READER_REQUESTS = READER_PAIR * 16


class Crowd:
    """COUNT connections from the 249 loopback peer addresses, run by one thread with a selector until
    `end`; `kind` says what each does: "reader" pipelines requests and reads 2 KiB every 5 s, "chatty" is a
    WebSocket that answers pings and sends a small request every 2 s (and reads everything), "body" sends a
    body declared 32 MiB one byte every 5 s. A connection the server closes is opened again (at most one
    new connection a second per slot). Counts the closes and refusals."""

    def __init__(self, port, kind, count, end):
        self.port, self.kind, self.count, self.end = port, kind, count, end
        self.selector = selectors.DefaultSelector()
        self.slots = [None] * count
        self.closed = 0
        self.opened = 0
        self.refused = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open(self, n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.kind == "reader":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.bind((LOOPBACK_PEERS[n % len(LOOPBACK_PEERS)], 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        if self.kind == "reader":
            first = READER_REQUESTS
        elif self.kind == "chatty":
            first = ws_upgrade()
        else:
            first = (b"POST /api/server/telemetry/feedback-artifacts?filename=slow.bin HTTP/1.1\r\n"
                     b"Host: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: 33554432\r\n\r\nx")
        slot = {"sock": s, "n": n, "out": first, "buffer": b"", "upgraded": False,
                "next": time.monotonic() + random.uniform(0, 5 if self.kind != "chatty" else 2)}
        self.slots[n] = slot
        self.selector.register(s, selectors.EVENT_WRITE | (selectors.EVENT_READ if self.kind != "reader" else 0), slot)
        self.opened += 1

    def drop(self, slot):
        try:
            self.selector.unregister(slot["sock"])
        except (KeyError, ValueError):
            pass
        slot["sock"].close()
        self.slots[slot["n"]] = {"reopen": time.monotonic() + 1.0}
        self.closed += 1

    def run(self):
        for n in range(self.count):
            self.open(n)
        while time.time() < self.end:
            now = time.monotonic()
            for n, slot in enumerate(self.slots):
                if slot is None or ("reopen" in slot and now >= slot["reopen"]):
                    self.open(n)
                    continue
                if "reopen" in slot or now < slot["next"]:
                    continue
                if self.kind == "reader":
                    slot["next"] = now + 5
                    if not self.receive(slot, 2048):
                        continue
                    if not slot["out"]:  # the pipeline is kept full: four requests more a read
                        slot["out"] = READER_PAIR * 2
                        self.selector.register(slot["sock"], selectors.EVENT_WRITE, slot)
                elif self.kind == "chatty" and slot["upgraded"]:
                    slot["next"] = now + 2
                    slot["out"] += masked_frame(b'{"id":"c","type":"request","op":"server/status"}')
                elif self.kind == "body":
                    slot["next"] = now + 5
                    slot["out"] += b"x"
            for key, events in self.selector.select(0.05):
                slot = key.data
                if self.slots[slot["n"]] is not slot:
                    continue
                try:
                    if events & selectors.EVENT_WRITE and slot["out"]:
                        sent = slot["sock"].send(slot["out"])
                        slot["out"] = slot["out"][sent:]
                except BlockingIOError:
                    pass
                except OSError:
                    self.drop(slot)
                    continue
                if events & selectors.EVENT_READ and self.kind != "reader" and not self.receive(slot, 65536):
                    continue
                if self.slots[slot["n"]] is slot:
                    if self.kind == "reader":
                        # Only the 5-second reads take data: watched while its requests go out, then not.
                        if not slot["out"]:
                            self.selector.unregister(slot["sock"])
                        continue
                    want = selectors.EVENT_READ | (selectors.EVENT_WRITE if slot["out"] else 0)
                    self.selector.modify(slot["sock"], want, slot)
        for slot in self.slots:
            if slot and "sock" in slot:
                slot["sock"].close()

    def receive(self, slot, size):
        """Reads at most size bytes into take(); False when the connection is gone (and dropped)."""
        try:
            data = slot["sock"].recv(size)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        if not data:
            self.drop(slot)
            return False
        self.take(slot, data)
        return self.slots[slot["n"]] is slot

    def take(self, slot, data):
        if self.kind != "chatty":
            if data.startswith(b"HTTP/1.1 503"):
                self.refused += 1
            return
        slot["buffer"] += data
        if not slot["upgraded"]:
            if b"\r\n\r\n" not in slot["buffer"]:
                return
            head, _, slot["buffer"] = slot["buffer"].partition(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.1 101"):
                self.refused += 1
                self.drop(slot)
                return
            slot["upgraded"] = True
            slot["next"] = time.monotonic()  # speaks at once, then every 2 s
        frames, slot["buffer"] = split_frames(slot["buffer"])
        for _, opcode, payload in frames:
            if opcode == 0x9:
                slot["out"] += masked_frame(payload, 0xA)
            elif opcode == 0x8:
                self.drop(slot)
                return


class Viewer(threading.Thread):
    """One WebSocket viewer from 127.0.0.1 that subscribes to network/live once and then only reads its
    pushes (answering pings): how many it read, the longest gap between two of them (and when into the
    case it ended, seconds) and when it was closed."""

    def __init__(self, port, start, end):
        super().__init__(daemon=True)
        self.port, self.start_time, self.end = port, start, end
        self.pushes, self.dropped_at, self.error = 0, None, None
        self.last_push, self.longest_gap, self.longest_gap_at = None, 0.0, None
        self.long_gaps = []  # the first gaps over 1.5 s: (seconds into the case at their end, length)

    def run(self):
        try:
            client = WsClient(self.port, timeout=15)
            client.send_json({"id": "viewer", "type": "subscribe", "op": "network/live"})
            while time.time() < self.end:
                client.sock.settimeout(max(0.5, min(15, self.end - time.time())))
                try:
                    message = client.read_message()
                except socket.timeout:
                    continue
                if message.get("op") == "network/live":
                    self.pushes += 1
                    now = time.monotonic()
                    if self.last_push is not None and now - self.last_push > self.longest_gap:
                        self.longest_gap, self.longest_gap_at = now - self.last_push, now - self.start_time
                    if self.last_push is not None and now - self.last_push > 1.5 and len(self.long_gaps) < 8:
                        self.long_gaps.append((round(now - self.start_time, 1), round(now - self.last_push, 2)))
                    self.last_push = now
            client.close()
        except (OSError, ValueError) as e:
            self.dropped_at = time.monotonic() - self.start_time
            self.error = str(e)[:40]


def fair_upload(port, size, rate, result):
    """POSTs `size` bytes at `rate` bytes a second from 127.0.0.1 as a dashboard image (a route that keeps
    the upload on the server: the feedback artifacts of the slow bodies are forwarded to a telemetry sink,
    which the bench has none of, so a whole body there is answered 502); result gets status and seconds."""
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.0.1", 0))
        s.sendall(b"POST /api/server/dashboard/images HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: image/png\r\nContent-Length: %d\r\n\r\n" % size)
        sent, piece = 0, 8192
        while sent < size:
            s.sendall(os.urandom(min(piece, size - sent)))
            sent += piece
            ahead = sent / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
        reply = s.recv(4096)
        result["status"] = reply.split(b"\r\n")[0].decode(errors="replace") if reply else "closed"
    except OSError as e:
        result["status"] = f"failed after {time.monotonic() - start:.1f} s ({e.__class__.__name__})"
    result["seconds"] = time.monotonic() - start


# --- the case driver (in the server's namespace) -----------------------------------------------------------

def tree_bytes(path, suffix=None, without=None):
    """The bytes of the files under path (only those whose name ends with suffix, or all but those that
    end with without)."""
    total = 0
    for directory, _, files in os.walk(path):
        for name in files:
            if (suffix is None or name.endswith(suffix)) and (without is None or not name.endswith(without)):
                try:
                    total += os.path.getsize(os.path.join(directory, name))
                except OSError:
                    pass
    return total


class Sampler(threading.Thread):
    def __init__(self, pid, end):
        super().__init__(daemon=True)
        self.pid, self.end = pid, end
        self.rss, self.fds = 0, 0

    def run(self):
        while time.time() < self.end:
            self.rss = max(self.rss, rss_kib(self.pid))
            self.fds = max(self.fds, descriptors(self.pid))
            time.sleep(0.25)


class NodeWatch(threading.Thread):
    """From the moment the real node starts, asks network/live once a second over a WebSocket of its own
    (opened again when the server closes it) until the node's address is listed under "devices"."""

    def __init__(self, port, node_ip, end):
        super().__init__(daemon=True)
        self.port, self.node_ip, self.end = port, node_ip, end
        self.started, self.listed_after, self.last = None, None, "not asked"

    def listed(self, message):
        data = (message.get("payload") or {}).get("data") or {}
        return any(device.get("ipAddress") == self.node_ip for device in data.get("devices") or [])

    def run(self):
        while self.started is None and time.time() < self.end:
            time.sleep(0.1)
        client, asked = None, 0
        while time.time() < self.end:
            pause = max(0, 1 - (time.monotonic() - asked))
            time.sleep(pause)
            asked = time.monotonic()
            try:
                if client is None:
                    client = WsClient(self.port, timeout=10)
                client.send_json({"id": "watch", "type": "request", "op": "network/live"})
                reply = client.read_op("network/live", "watch")
                self.last = "answered" if reply.get("payload") else json.dumps(reply)[:60]
                if self.listed(reply):
                    self.listed_after = time.monotonic() - self.started
                    break
            except (OSError, ValueError) as e:
                self.last = f"failed ({str(e)[:40] or e.__class__.__name__})"
                if client:
                    client.close()
                client = None
        if client:
            client.close()


def devices_listed(port):
    """How many devices network/live lists (and how many as disconnected) at the end of the load."""
    try:
        client = WsClient(port, timeout=20)
        client.send_json({"id": "count", "type": "request", "op": "network/live"})
        data = (client.read_op("network/live", "count").get("payload") or {}).get("data") or {}
        client.close()
        return f"{len(data.get('devices') or [])} (+{len(data.get('disconnected') or [])} disconnected)"
    except (OSError, ValueError) as e:
        return f"failed ({str(e)[:40] or e.__class__.__name__})"


def run_case(name, cfg):
    raise_descriptor_limit()
    port, pid, root = cfg["port"], cfg["pid"], cfg["root"]
    duration = CASES[name]["seconds"]
    node_at = CASES[name]["node_at"]
    start_wall, start = time.time(), time.monotonic()
    extra = {"started": time.strftime("%H:%M:%S", time.gmtime(start_wall)) + f".{int(start_wall * 1000) % 1000:03d} UTC"}
    end = start_wall + duration
    logs_before = tree_bytes(os.path.join(root, "logs"), without=".pcap")
    captures_before = tree_bytes(root, ".pcap")
    sampler = Sampler(pid, end + 2)
    sampler.start()
    watch = NodeWatch(port, cfg["node_ip"], end)
    watch.start()
    peers, crowds, threads = [], [], []

    def peer(kind, settings):
        settings = dict(settings, server=cfg["server_ip"], end=end)
        command = ["ip", "netns", "exec", cfg["peer_ns"], sys.executable, os.path.abspath(__file__), "peer", kind,
                   json.dumps(settings)]
        peers.append(subprocess.Popen(command))

    hosts = cfg["peer_hosts"]
    if name == "flood":
        peer("flood", {"hosts": hosts[:6], "uids": 6000})
    elif name == "tod":
        peer("tod", {"host": hosts[0], "rate": 4000})
    elif name == "llrp":
        command = ["ip", "netns", "exec", cfg["peer_ns"], "prlimit", "--nofile=20000:20000", cfg["llrp_responder"],
                   "--interface", cfg["peer_interface"], "--count", "10000", "--base-id", "1",
                   "--seconds", str(int(duration))]
        peers.append(subprocess.Popen(command, stdout=subprocess.DEVNULL))
    elif name == "signet":
        command = ["ip", "netns", "exec", cfg["peer_ns"], cfg["signet_node"], "--interface", cfg["peer_interface"],
                   "--tuid", "7FF7000C0001", "--universes", "1", "--open", "--count", "300",
                   "--state-dir", os.path.join(os.path.dirname(root), "signet-nodes")]
        peers.append(subprocess.Popen(command, stdout=subprocess.DEVNULL))
    elif name == "malformed":
        peer("malformed", {"host": hosts[0], "rate": 4000, "broadcast": cfg["broadcast"]})
    elif name == "readers":
        crowds.append(Crowd(port, "reader", 520, end))
    elif name == "websockets":
        crowds.append(Crowd(port, "chatty", 520, end))
    # The flood's viewer tells whether the live push keeps its second while the flood's devices arrive
    # (BENCH_FLOOD_VIEWER=0 leaves it out: then no subscriber keeps the live text written).
    viewer = None
    if name == "websockets" or (name == "flood" and os.environ.get("BENCH_FLOOD_VIEWER", "1") != "0"):
        viewer = Viewer(port, start, end)
        threads.append(viewer)
    elif name == "upload":
        crowds.append(Crowd(port, "body", 520, end))
        upload = {}
        threads.append(threading.Thread(target=lambda: (time.sleep(3), fair_upload(port, 3 << 20, 64 << 10, upload)),
                                        daemon=True))
    for crowd in crowds:
        crowd.thread.start()
    for thread in threads:
        thread.start()

    node = None
    probes = []
    next_probe = start + 1
    while time.time() < end:
        now = time.monotonic()
        if node is None and now - start >= node_at:
            if name == "signet":  # the table the made-up nodes fill is Sig-Net's: a real Sig-Net node
                real = [cfg["signet_node"], "--interface", cfg["node_interface"], "--tuid", "7FF7000D0001",
                        "--universes", "1", "--open", "--state-dir", os.path.join(os.path.dirname(root), "signet-real")]
            else:
                real = [cfg["artnet_node"], "--interface", cfg["node_interface"], "--universes", "1",
                        "--responders", "2", "--log-level", "warning"]
            node = subprocess.Popen(["ip", "netns", "exec", cfg["node_ns"]] + real,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            watch.started = time.monotonic()
        if now >= next_probe:
            served, total, steps = normal_client(port, f"probe {name} {int(now * 1000) % 100000}")
            probes.append((now - start, served, total, steps))
            next_probe = time.monotonic() + 2
        time.sleep(0.05)
    listed = devices_listed(port)
    for p in peers + ([node] if node else []):
        p.send_signal(signal.SIGTERM)
    for p in peers + ([node] if node else []):
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    for crowd in crowds:
        crowd.thread.join(timeout=5)
    for thread in threads:
        thread.join(timeout=60 if name == "upload" else 5)
    sampler.join(timeout=5)
    watch.join(timeout=12)

    worst = max((p for p in probes), key=lambda p: p[2]) if probes else None
    failed = [p for p in probes if not p[1]]
    if crowds:
        extra["crowd"] = {"opened": crowds[0].opened, "closed by server": crowds[0].closed,
                          "refused": crowds[0].refused}
    if viewer:
        extra["viewer"] = {"pushes": viewer.pushes, "dropped at s": viewer.dropped_at and round(viewer.dropped_at, 1),
                           "error": viewer.error, "longest gap s": round(viewer.longest_gap, 2),
                           "longest gap ended at s": viewer.longest_gap_at and round(viewer.longest_gap_at, 1),
                           "gaps over 1.5 s (end s, length s)": viewer.long_gaps}
    if name == "upload":
        extra["upload"] = {k: (round(v, 1) if isinstance(v, float) else v) for k, v in upload.items()}
    row = {
        "case": name,
        "node listed s": None if watch.listed_after is None else round(watch.listed_after, 1),
        "node last answer": watch.last,
        "probes": len(probes),
        "served": len(probes) - len(failed),
        "worst ms": worst and round(worst[2]),
        "worst steps": worst and [(s[0], s[1], round(s[2])) for s in worst[3]],
        "first failure": failed and [round(failed[0][0], 1)] + [(s[0], s[1], round(s[2])) for s in failed[0][3]],
        "devices listed": listed,
        "rss MiB": round(sampler.rss / 1024),
        "rss end MiB": round(rss_kib(pid) / 1024),
        "fds": sampler.fds,
        "log bytes": tree_bytes(os.path.join(root, "logs"), without=".pcap") - logs_before,
        "capture bytes": tree_bytes(root, ".pcap") - captures_before,
    }
    row.update(extra)
    print(json.dumps(row), flush=True)


# Each case: its duration and when into it the real node starts (seconds).
CASES = {
    "flood": {"seconds": 75, "node_at": 25},
    "tod": {"seconds": 50, "node_at": 10},
    "llrp": {"seconds": 60, "node_at": 20},
    "signet": {"seconds": 50, "node_at": 10},
    "malformed": {"seconds": 60, "node_at": 10},
    "readers": {"seconds": 60, "node_at": 10},
    "websockets": {"seconds": 50, "node_at": 10},
    "upload": {"seconds": 60, "node_at": 10},
}

if __name__ == "__main__":
    mode, what, settings_text = sys.argv[1], sys.argv[2], sys.argv[3]
    settings = json.loads(settings_text)
    if mode == "peer":
        raise_descriptor_limit()
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        PEERS[what](settings)
    else:
        run_case(what, settings)
