"""Client pieces of the python benches that drive korvset-server over its HTTP port and WebSocket (imported,
not run): the server's memory and descriptors, WebSocket frames, a minimal blocking WebSocket client and
the normal client (sign-in, a POST with a body, a GET and network/live with its first push).

Python's standard library only. Every wait is bounded by the socket time-out given.
"""
import http.client
import json
import os
import socket
import struct
import time


def rss_kib(pid):
    """The process's resident memory in KiB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descriptors(pid):
    """The process's open descriptors (0 once it is gone)."""
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def ws_upgrade(host="127.0.0.1"):
    """The bytes of a WebSocket upgrade request for /ws with a fresh key."""
    import base64
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def masked_frame(payload, opcode=0x1):
    """One final client frame (masked, as a client must send it)."""
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        header = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        header = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
    else:
        header = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def header_size(data):
    n = data[1] & 0x7F
    return 2 + (2 if n == 126 else 8 if n == 127 else 0)


def frame_end(data):
    """The end of the first (unmasked) server frame in data, or len + 1 while its header is incomplete."""
    if len(data) < 2:
        return len(data) + 1
    n = data[1] & 0x7F
    if n == 126:
        return 4 + int.from_bytes(data[2:4], "big") if len(data) >= 4 else len(data) + 1
    if n == 127:
        return 10 + int.from_bytes(data[2:10], "big") if len(data) >= 10 else len(data) + 1
    return 2 + n


def split_frames(buffer):
    """The whole server frames at the start of buffer as (fin, opcode, payload), and what is left."""
    frames = []
    while len(buffer) >= 2 and frame_end(buffer) <= len(buffer):
        end = frame_end(buffer)
        frames.append((bool(buffer[0] & 0x80), buffer[0] & 0x0F, bytes(buffer[header_size(buffer):end])))
        buffer = buffer[end:]
    return frames, buffer


class WsClient:
    """A blocking WebSocket client of /ws that answers pings while it reads."""

    def __init__(self, port, source="127.0.0.1", timeout=10.0, receive_buffer=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(ws_upgrade())
        data = b""
        while b"\r\n\r\n" not in data:
            piece = self.sock.recv(65536)
            if not piece:
                raise ConnectionError("closed during the upgrade")
            data += piece
        head, _, self.buffer = data.partition(b"\r\n\r\n")
        # Read frames are consumed by position and a message's fragments joined once: the server sends a
        # large push as a thousand small frames, and copying the rest at each would cost seconds.
        self.pos, self.fragments = 0, []
        self.status = head.split(b"\r\n")[0].decode(errors="replace")
        if not head.startswith(b"HTTP/1.1 101"):
            self.sock.close()
            raise ConnectionError(self.status)

    def send_json(self, message):
        self.sock.sendall(masked_frame(json.dumps(message).encode()))

    def read_message(self):
        """The next text message as JSON (its fragments joined); raises ConnectionError on a close frame or
        the end of stream."""
        return json.loads(self.read_text())

    def read_text(self):
        """The next text message (its fragments joined), as read_message."""
        while True:
            while len(self.buffer) - self.pos >= 2:
                head = self.buffer[self.pos:self.pos + 10]
                end = self.pos + frame_end(head)
                if end > len(self.buffer):
                    break
                fin, opcode = bool(head[0] & 0x80), head[0] & 0x0F
                payload = self.buffer[self.pos + header_size(head):end]
                self.pos = end
                if opcode == 0x9:
                    self.sock.sendall(masked_frame(payload, 0xA))
                elif opcode == 0x8:
                    raise ConnectionError("close frame")
                elif opcode in (0x0, 0x1):
                    if opcode == 0x1:
                        self.fragments = []
                    self.fragments.append(payload)
                    if fin:
                        text, self.fragments = b"".join(self.fragments), []
                        return text.decode()
            piece = self.sock.recv(1 << 20)
            if not piece:
                raise ConnectionError("end of stream")
            self.buffer, self.pos = self.buffer[self.pos:] + piece, 0

    def read_op(self, op, message_id=None):
        while True:
            message = self.read_message()
            if message.get("op") == op and (message_id is None or message.get("id") == message_id):
                return message

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def timed_request(conn, method, path, body=None):
    """(status or failure text, ms) of one request on an http.client connection."""
    start = time.monotonic()
    try:
        conn.request(method, path, body=json.dumps(body) if body is not None else None,
                     headers={"Content-Type": "application/json"} if body is not None else {})
        reply = conn.getresponse()
        reply.read()
        status = reply.status
    except (OSError, http.client.HTTPException) as e:
        status = f"failed ({e.__class__.__name__})"
    return status, (time.monotonic() - start) * 1000


def live_first_push(port, timeout=10.0):
    """Subscribes to network/live over a WebSocket of its own: ("pushed" or the failure, ms from the connect
    to the first push after the acknowledgement)."""
    start = time.monotonic()
    client = None
    try:
        client = WsClient(port, timeout=timeout)
        client.send_json({"id": "probe", "type": "subscribe", "op": "network/live"})
        reply = client.read_op("network/live", "probe")
        error = reply.get("error") or (reply.get("payload") or {}).get("code")
        if error:
            return f"refused ({json.dumps(error)[:60]})", (time.monotonic() - start) * 1000
        while True:
            push = client.read_op("network/live")
            if push.get("type") == "response":
                return "pushed", (time.monotonic() - start) * 1000
    except (OSError, ValueError) as e:
        return f"failed ({str(e)[:40] or e.__class__.__name__})", (time.monotonic() - start) * 1000
    finally:
        if client:
            client.close()


def normal_client(port, name, timeout=10.0):
    """A normal client from 127.0.0.1 of a server whose rig runtime runs: sign-in, POST /api/network/groups
    (a body; the rig's group list), GET /api/rigs, then network/live with its first push. Returns (served,
    total ms, [(step, status, ms)...])."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=("127.0.0.1", 0))
    start = time.monotonic()
    steps = [("sign-in",) + timed_request(conn, "POST", "/api/server/session/user", {"guest": True}),
             ("POST /api/network/groups",) + timed_request(conn, "POST", "/api/network/groups", {"name": name}),
             ("GET /api/rigs",) + timed_request(conn, "GET", "/api/rigs")]
    conn.close()
    steps.append(("network/live",) + live_first_push(port, timeout))
    served = [s[1] for s in steps] == [200, 201, 200, "pushed"]
    return served, (time.monotonic() - start) * 1000, steps
