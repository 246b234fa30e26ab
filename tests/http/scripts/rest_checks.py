#!/usr/bin/python3
"""The device, network, server, upload and session routes of http-harness over its fake services.

rest_checks.py HARNESS [SECTION...]

Starts the harness (no rig gate) with a script of fake answers and a record file of what the fakes
received, then checks replies and records with Python's http.client, raw sockets (truncated, chunked and
Expect: 100-continue bodies) and curl (-F uploads, -D - headers). Sections: device, gateway, rdm,
network, server, session, offload, errors, budget, memory-budget (all by default). Prints one line per failed check; exits 1 when any failed.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HARNESS = sys.argv[1]
SECTIONS = sys.argv[2:] or ["device", "gateway", "rdm", "network", "server", "session", "offload", "errors",
                            "budget", "memory-budget"]
FIXED = ("The KorvSet server could not complete the request. Please retry. If the problem continues, "
         "restart KorvSet.")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def eq(got, want, what):
    check(got == want, f"{what}: got {got!r}, expected {want!r}")


# Waits for events, never for a fixed time; bounds sit far from what they expect (see tests/README.md).
AT_ONCE = 5.0  # seconds: the bound on what must not wait for a deadline (or a held call)
RELEASES = tempfile.mkdtemp(prefix="rest-checks-release-")


def wait_until(condition, timeout=30.0):
    """True as soon as condition() holds; False if it still fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def hold(name):
    """A fake's script entry that holds the call until release(name)."""
    return {"holdFile": os.path.join(RELEASES, name)}


def release(name):
    open(os.path.join(RELEASES, name), "w").close()


class Harness:
    def __init__(self, script, root=None, args=()):
        self.dir = root or tempfile.mkdtemp(prefix="rest-checks-")
        self.spool = os.path.join(self.dir, "spool")
        self.images = os.path.join(self.dir, "images")
        self.record_file = os.path.join(self.dir, "record.jsonl")
        os.makedirs(self.spool, exist_ok=True)
        with open(os.path.join(self.dir, "script.json"), "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen(
            [HARNESS, "--port", "0", "--script", os.path.join(self.dir, "script.json"), "--record-file",
             self.record_file, "--spool-dir", self.spool, "--image-dir", self.images,
             "--log-file", os.path.join(self.dir, "log.jsonl"), *args],
            stdout=subprocess.PIPE, stderr=open(os.path.join(self.dir, "stderr.txt"), "wb"))
        self.port = int(self.proc.stdout.readline())
        self.seen = 0

    def stop(self, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout)
            # Sanitizer builds: a report on the harness's standard error fails the checks.
            with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
                err = f.read()
            for marker in (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:"):
                check(marker not in err, f"harness reported {marker.decode()}: {err[-3000:].decode(errors='replace')}")
        return self.proc.returncode

    def records(self):
        """The fakes' calls since the last call of this method (a fake writes its line before it answers)."""
        lines = []
        if os.path.exists(self.record_file):
            with open(self.record_file) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        new, self.seen = lines[self.seen:], len(lines)
        return new

    def req(self, method, path, body=None, headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data

    def jreq(self, method, path, value=None, raw=None, ctype="application/json"):
        body = raw if raw is not None else (None if value is None else json.dumps(value))
        headers = {"Content-Type": ctype} if body is not None else {}
        status, _, data = self.req(method, path, body, headers)
        try:
            return status, json.loads(data) if data else None
        except ValueError:
            return status, data

    def raw(self, data, read_timeout=30, shut=False):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.settimeout(read_timeout)
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
                if b"\r\n\r\n" in out and not shut:
                    head, _, rest = out.partition(b"\r\n\r\n")
                    m = re.search(rb"content-length: *(\d+)", head, re.I)
                    if m and len(rest) >= int(m.group(1)):
                        break
        except socket.timeout:
            pass
        s.close()
        return out

    def curl(self, *args):
        r = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", *args], capture_output=True, text=True)
        body, _, code = r.stdout.rpartition("\n")
        return int(code or 0), body


def multipart(parts, boundary="XyZBoundary42", close=True):
    out = b""
    for name, filename, data in parts:
        disp = f'form-data; name="{name}"'
        if filename is not None and filename.startswith("*"):
            # RFC 5987 form: any byte, percent-encoded.
            disp += "; filename*=UTF-8''" + "".join(c if c.isalnum() or c in ".-_" else f"%{ord(c):02X}" for c in filename[1:])
        elif filename is not None:
            escaped = filename.replace("\\", "\\\\").replace('"', '\\"')
            disp += f'; filename="{escaped}"'
        out += f"--{boundary}\r\nContent-Disposition: {disp}\r\n\r\n".encode() + data + b"\r\n"
    if close:
        out += f"--{boundary}--\r\n".encode()
    return out, f"multipart/form-data; boundary={boundary}"


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def send_chunked(h, path, ctype, prefix, total, suffix=b""):
    """Streams prefix + total zero bytes + suffix chunked; returns the status line and body."""
    s = socket.create_connection(("127.0.0.1", h.port))
    s.settimeout(30)
    s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {ctype}\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode())

    def chunk(data):
        s.sendall(f"{len(data):x}\r\n".encode() + data + b"\r\n")

    try:
        if prefix:
            chunk(prefix)
        sent, block = 0, b"\0" * (1 << 16)
        while sent < total:
            n = min(len(block), total - sent)
            chunk(block[:n])
            sent += n
        if suffix:
            chunk(suffix)
        s.sendall(b"0\r\n\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass
    out = b""
    try:
        while True:
            c = s.recv(65536)
            if not c:
                break
            out += c
    except (socket.timeout, ConnectionResetError):
        pass
    s.close()
    head, _, body = out.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
    return status, body


# ---- device routes -----------------------------------------------------------------------------------

def device_checks():
    script = {
        "deviceDeviceIdRebootPost@paused": {"value": {"type": "error", "status": "409", "requestId": "",
                                                      "message": "Device communication is paused for a firmware update"}},
        "deviceDeviceIdRebootPost@bad": {"value": {"type": "error", "status": "2x", "requestId": "", "message": "odd"}},
        "deviceDeviceIdCuesGet@missing": {"throw": "Device not found", "error": "notFound"},
        "deviceDeviceIdCuesGet@nouuid": {"throw": "Invalid uuid", "error": "invalid"},
        "deviceDeviceIdCuesGet@boom": {"throw": "disk on fire", "error": "runtime"},
        "deviceDeviceIdActivityLogsGet@missing": {"throw": "Device not found", "error": "notFound"},
        "deviceDeviceIdActivityLogsGet@nouuid": {"throw": "Invalid uuid", "error": "invalid"},
        "deviceDeviceIdFactoryResetPost@boom": {"throw": "db locked", "error": "runtime"},
    }
    h = Harness(script)
    try:
        # Every command route hands over its parameters and bound body and answers the record's status.
        cases = [
            ("artnet-port", "deviceDeviceIdArtnetPortPost", {"index": 2, "universe": 5, "portName": "A", "protocol": "artnet"}),
            ("device-name", "deviceDeviceIdDeviceNamePost", {"deviceName": "Spot 1", "protocol": "rdm"}),
            ("dmx-personality", "deviceDeviceIdDmxPersonalityPost", {"dmxPersonality": 3}),
            ("dmx-start-address", "deviceDeviceIdDmxStartAddressPost", {"dmxStartAddress": 101}),
            ("ip-config", "deviceDeviceIdIpConfigPost", {"ipMode": "static", "ipAddress": "10.0.0.9"}),
            ("kaldor", "deviceDeviceIdKaldorPost", {"runCue": {"cueNumber": 2}}),
            ("factoryReset", "deviceDeviceIdFactoryResetPost", None),
            ("firmware-update", "deviceDeviceIdFirmwareUpdatePost", None),
            ("reboot", "deviceDeviceIdRebootPost", None),
        ]
        for segment, op, body in cases:
            status, reply = h.jreq("POST", f"/api/device/dev-1/{segment}", body)
            eq(status, 200, f"POST {segment}")
            eq(reply, {"message": "Command executed successfully", "requestId": "", "status": "200", "type": "success"},
               f"POST {segment} body")
            rec = h.records()
            eq(len(rec), 1, f"{segment}: one call")
            if rec:
                eq(rec[0]["op"], op, f"{segment}: operation")
                eq(rec[0]["deviceId"], "dev-1", f"{segment}: device id")
                if body is not None and segment != "kaldor":
                    eq(rec[0]["body"], body, f"{segment}: bound record")
        status, reply = h.jreq("POST", "/api/device/paused/reboot")
        eq((status, reply["message"]), (409, "Device communication is paused for a firmware update"), "refusal status")
        status, reply = h.jreq("POST", "/api/device/bad/reboot")
        eq((status, reply["type"], reply["message"]), (500, "error", "odd"), "invalid record status gives 500, record kept")
        status, reply = h.jreq("POST", "/api/device/boom/factoryReset")
        eq((status, reply["code"]), (500, "server_error"), "service exception reaches the error handler")
        h.records()

        # Bindings: a JSON body is read whatever its content type says (curl's default form type, text);
        # a body that is not JSON, not an object, or has a member of the wrong type or range is refused
        # with a text that names it, and reaches no service.
        for ctype in ["text/plain", "application/x-www-form-urlencoded", ""]:
            status, _ = h.jreq("POST", "/api/device/dev-1/device-name", raw='{"deviceName": "Spot 2"}', ctype=ctype)
            eq((status, h.records()[0]["body"]), (200, {"deviceName": "Spot 2"}), f"JSON body sent as {ctype!r}")
        status, _ = h.jreq("POST", "/api/device/dev-1/dmx-start-address", {"dmxStartAddress": 7.0})
        eq((status, h.records()[0]["body"]), (200, {"dmxStartAddress": 7}), "7.0 is a whole number")
        for segment, raw, message in [
                ("dmx-start-address", "deviceName=x", "The request body must be JSON"),
                ("dmx-start-address", "[" * 100 + "]" * 100, "The request body must be JSON"),
                ("dmx-start-address", '[{"dmxStartAddress": 5}]', "The request body must be a JSON object"),
                ("dmx-start-address", '{"dmxStartAddress": "7"}', "dmxStartAddress must be number, but is string"),
                ("dmx-start-address", '{"dmxStartAddress": 7.5}', "dmxStartAddress must be a whole number, but is 7.5"),
                ("dmx-start-address", '{"dmxStartAddress": true}', "dmxStartAddress must be number, but is boolean"),
                ("dmx-start-address", '{"dmxStartAddress": 4294967297}',
                 "Invalid dmxStartAddress: number 4294967297 is out of range for a 32-bit integer member"),
                ("dmx-personality", '{"dmxPersonality": 2.5}', "dmxPersonality must be a whole number, but is 2.5"),
                ("artnet-port", '{"index": 4, "universe": "7", "portName": "p", "protocol": "sacn"}',
                 "universe must be number, but is string"),
                ("artnet-port", '{"index": 4.2, "universe": 7, "portName": "p", "protocol": "sacn"}',
                 "index must be a whole number, but is 4.2"),
                ("device-name", '{"deviceName": 5}', "deviceName must be string, but is number"),
                ("device-name", '{"deviceName": "x", "protocol": "dmx"}', 'Invalid protocol: "dmx"')]:
            status, reply = h.jreq("POST", f"/api/device/dev-1/{segment}", raw=raw)
            eq((status, reply), (400, {"message": message, "requestId": "", "status": "400", "type": "error"}),
               f"{segment} {raw[:40]}")
        eq(h.records(), [], "refused bodies reach no service")

        # The identify segment reaches the service unchanged.
        for segment in ["on", "On", "off", "blink"]:
            status, _ = h.jreq("POST", f"/api/device/dev-1/identify/{segment}")
            rec = h.records()
            eq((status, rec[0]["body"]), (200, segment), f"identify/{segment}")

        # Reads.
        status, reply = h.jreq("GET", "/api/device/dev-1/cues")
        eq(status, 200, "cues")
        for dev, want_status, want_msg in [("missing", 404, "Device not found"), ("nouuid", 400, "Invalid uuid"),
                                           ("boom", 500, FIXED)]:
            status, reply = h.jreq("GET", f"/api/device/{dev}/cues")
            eq((status, reply), (want_status, {"message": want_msg, "status": want_status}), f"cues {dev}")
        status, reply = h.jreq("GET", "/api/device/dev-1/activity-logs")
        eq((status, reply), (200, []), "activity logs, none")
        for dev, want_status, want_msg in [("missing", 404, "Device not found"), ("nouuid", 500, FIXED)]:
            status, reply = h.jreq("GET", f"/api/device/{dev}/activity-logs")
            eq((status, reply), (want_status, {"message": want_msg, "status": want_status}), f"activity logs {dev}")
        for path in ["/api/device/dev-1", "/api/device/dev-1/details"]:
            status, _, data = h.req("GET", path)
            eq((status, data), (501, b""), f"GET {path}")
        h.records()
    finally:
        h.stop()


# ---- gateway uploads ---------------------------------------------------------------------------------

def gateway_checks():
    root = tempfile.mkdtemp(prefix="rest-checks-")
    os.makedirs(os.path.join(root, "spool"))
    leftover = os.path.join(root, "spool", "0000-left_over.bin")
    with open(leftover, "wb") as f:
        f.write(b"x" * 10)
    h = Harness({"uploadKaldorFirmwareFile@hold": {"keepFile": os.path.join(RELEASES, "uploads")},
                 "uploadKaldorWebInterfaceFile@gone": {"throw": "Device not found", "error": "notFound"}}, root)
    fw = "/api/device/{}/kaldor/firmware-upload"
    try:
        # Cleared by a task the loop runs once it serves.
        check(wait_until(lambda: not os.path.exists(leftover)), "a spool file of an earlier run is removed at start")
        # A second instance that cannot bind the port leaves the spool directory alone.
        with open(leftover, "wb") as f:
            f.write(b"in use")
        second = subprocess.run([HARNESS, "--port", str(h.port), "--spool-dir", h.spool], capture_output=True, timeout=20)
        check(second.returncode != 0, "a second instance on the same port fails")
        check(os.path.exists(leftover), "a second instance that cannot bind removes no spool file")
        os.remove(leftover)

        def upload(device, parts, path=fw):
            body, ctype = multipart(parts)
            status, _, data = h.req("POST", path.format(device), body, {"Content-Type": ctype})
            return status, json.loads(data) if data else None

        # Names.
        for name, want in [("fw.bin", "fw.bin"), ("a\\b\\fw.bin", "fw.bin"), ("dir/", "upload.bin"),
                           ("dir\\", "upload.bin"), ("x" * 200, "x" * 200)]:
            status, _ = upload("dev-1", [("file", name, b"abc")])
            rec = h.records()
            eq(status, 202, f"name {name[:20]!r}")
            if rec:
                eq(rec[0]["filename"], want, f"name {name[:20]!r} stored as")
                eq((rec[0]["size"], rec[0]["fileSize"], rec[0]["exists"]), (3, 3, True), "file handed over")
        for name in ["..", "a/../b", "..\\x", "*a\x01b", "*a\nb", "x" * 201]:
            status, reply = upload("dev-1", [("file", name, b"abc")])
            eq((status, reply["message"]), (400, "Invalid upload filename"), f"name {name[:20]!r} refused")
        eq(h.records(), [], "refused names reach no service")

        # Parts: a plain field, then the file; a third part is ignored. Only fields: missing file.
        status, _ = upload("dev-1", [("note", None, b"hello"), ("image", "first.bin", b"12345"), ("file", "second.bin", b"9")])
        rec = h.records()
        eq((status, rec[0]["filename"], rec[0]["size"]), (202, "first.bin", 5), "field, file, ignored third part")
        status, reply = upload("dev-1", [("note", None, b"hello")])
        eq((status, reply["message"]), (400, "Missing multipart file field 'file'"), "only fields")

        # Truncated (no closing boundary) and not multipart.
        body, ctype = multipart([("file", "t.bin", b"abc" * 1000)], close=False)
        status, _, data = h.req("POST", fw.format("dev-1"), body, {"Content-Type": ctype})
        eq((status, json.loads(data)["message"]), (400, "Invalid multipart upload request"), "truncated body")
        status, _, data = h.req("POST", fw.format("dev-1"), b"abc", {"Content-Type": "application/octet-stream"})
        eq(status, 400, "not multipart")
        eq(h.records(), [], "failed uploads reach no service")
        eq(os.listdir(h.spool), [], "no spool file after failed uploads")

        # Service refusals.
        status, reply = upload("gone", [("file", "w.bin", b"abc")], "/api/device/{}/kaldor/web-interface-upload")
        eq((status, reply["message"]), (404, "Device not found"), "device not found")
        h.records()
        wait_until(lambda: os.listdir(h.spool) == [])
        eq(os.listdir(h.spool), [], "spool file released after a refusal")

        # Two uploads of the same name at once get their own spool paths; the file goes on release.
        results = []
        threads = [threading.Thread(target=lambda: results.append(upload("hold", [("file", "same.bin", b"z" * 100000)])))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rec = h.records()
        eq(len(rec), 2, "two concurrent uploads")
        if len(rec) == 2:
            check(rec[0]["path"] != rec[1]["path"], "concurrent uploads of one name: different spool paths")
            check(all(os.path.exists(os.path.join(h.dir, r["path"]) if not os.path.isabs(r["path"]) else r["path"])
                      for r in rec), "spool files exist while the service holds them")
        release("uploads")
        wait_until(lambda: os.listdir(h.spool) == [])
        eq(os.listdir(h.spool), [], "spool files gone once released")

        # Exactly 1 GiB is handed over (RSS stays flat); one byte more is refused and leaves nothing.
        big = os.path.join(h.dir, "big.bin")
        subprocess.run(["truncate", "-s", str(1 << 30), big], check=True)
        try:
            with open(f"/proc/{h.proc.pid}/clear_refs", "w") as f:
                f.write("5")  # resets the peak (VmHWM) to the current size
        except OSError:
            pass
        before = rss_kib(h.proc.pid, "VmRSS")
        code, body = h.curl("-F", f"file=@{big};filename=big.bin", f"http://127.0.0.1:{h.port}" + fw.format("dev-1"))
        peak = rss_kib(h.proc.pid, "VmHWM")
        rec = h.records()
        eq(code, 202, "1 GiB upload")
        if rec:
            eq(rec[0]["size"], 1 << 30, "1 GiB handed over")
        check(peak - before < 10 * 1024, f"RSS growth during 1 GiB upload {peak - before} KiB < 10 MiB")
        print(f"INFO: 1 GiB upload RSS growth {peak - before} KiB", flush=True)
        wait_until(lambda: os.listdir(h.spool) == [])
        eq(os.listdir(h.spool), [], "1 GiB spool file removed once released")
        subprocess.run(["truncate", "-s", str((1 << 30) + 1), big], check=True)
        code, body = h.curl("-F", f"file=@{big};filename=big.bin", f"http://127.0.0.1:{h.port}" + fw.format("dev-1"))
        eq(code, 413, "1 GiB + 1 byte")
        eq(h.records(), [], "too large reaches no service")
        eq(os.listdir(h.spool), [], "no spool file after 1 GiB + 1")
        os.remove(big)
        # Chunked and far over: our own 413, never the stream error's 400.
        head = b'--B\r\nContent-Disposition: form-data; name="file"; filename="c.bin"\r\n\r\n'
        status, data = send_chunked(h, fw.format("dev-1"), "multipart/form-data; boundary=B", head, (1 << 30) + (4 << 20))
        eq(status, 413, "chunked upload far over the limit")
        check(b"Upload file exceeds the 1 GB limit" in data, "chunked upload far over the limit: message")
        eq(os.listdir(h.spool), [], "no spool file after a chunked oversize upload")
    finally:
        h.stop()
        shutil.rmtree(root, ignore_errors=True)


# ---- RDM file transfer -------------------------------------------------------------------------------

def rdm_checks():
    script = {
        "rdmFtcRequireAccess@outside": {"throw": "This device is outside the universes this Rig was opened on", "error": "forbidden"},
        "rdmFtcRequireAccess@unknown": {"throw": "Device not found: unknown", "error": "notFound"},
        "rdmFtcUpload@forbidden": {"throw": "Device is in read-only mode", "error": "forbidden"},
        "rdmFtcUpload@missing": {"throw": "Device not found", "error": "notFound"},
        "rdmFtcUpload@nouid": {"throw": "Device does not expose an RDM UID", "error": "invalid"},
        "rdmFtcUpload@cancelled": {"error": "cancelled", "throw": "x"},
        "rdmFtcUpload@reported": {"error": "reported", "throw": "x"},
        "rdmFtcUpload@nofiles": {"error": "refused", "throw": "FTC request NACK from device for FTC_INITIATE: Unknown PID"},
        "rdmFtcUpload@boom": {"throw": "RDM FTC is unavailable"},
        "rdmFtcDownload@nouid": {"throw": "Device does not expose an RDM UID", "error": "invalid"},
        "rdmFtcDownload@missing": {"throw": "Device not found", "error": "notFound"},
        "rdmFtcDownload@cancelled": {"error": "cancelled", "throw": "x"},
        "rdmFtcDownload@quoted": {"filename": 'my "log"\nfile.txt', "value": "abc"},
        "rdmFtcDownload@slow": hold("transfers"),
        "rdmFtcDownload@veryslow": hold("never"),
    }
    h = Harness(script)
    up = "/api/device/{}/rdm-ftc/upload"
    down = "/api/device/{}/rdm-ftc/download"
    try:
        def upload(device, parts, query=""):
            body, ctype = multipart(parts)
            status, _, data = h.req("POST", up.format(device) + query, body, {"Content-Type": ctype})
            return status, json.loads(data) if data else None

        def download(device, value=None, query="", raw=None):
            body = raw if raw is not None else (None if value is None else json.dumps(value))
            headers = {"Content-Type": "application/json"} if body is not None else {}
            return h.req("POST", down.format(device) + query, body, headers)

        # fileId precedence and range.
        for query, part, want in [("?fileId=300", b"7", 7), ("?fileId=5", b"7", 5), ("", b" 12", 12), ("", b"254", 254)]:
            status, reply = upload("dev-1", [("fileId", None, part), ("file", "f.bin", b"data")], query)
            rec = h.records()
            eq((status, rec[0]["fileId"] if rec else None), (200, want), f"fileId {query} part {part}")
        for part in [b"255", b"-1", b"7a", b"3.0", b""]:
            status, reply = upload("dev-1", [("fileId", None, part), ("file", "f.bin", b"data")])
            eq((status, reply["message"]), (400, "fileId must be in range 0..254"), f"fileId part {part}")
        status, reply = upload("dev-1", [])
        eq((status, reply["message"]), (400, "fileId must be in range 0..254"), "no fileId, no file: fileId first")
        for parts in [[("fileId", None, b"3"), ("file", "f.bin", b"")], [("fileId", None, b"3"), ("file", "", b"abc")]]:
            status, reply = upload("dev-1", parts)
            eq((status, reply["message"]), (400, "Missing multipart file field 'file'"), "empty file part")
        eq(h.records(), [], "refused uploads reach no transfer")

        # Access check before the body; transfer errors with their statuses.
        for dev, want in [("outside", 403), ("unknown", 404)]:
            status, _ = upload(dev, [("fileId", None, b"1"), ("file", "f.bin", b"x")])
            eq(status, want, f"access check {dev}")
        for dev, want in [("forbidden", 403), ("missing", 404), ("nouid", 500), ("cancelled", 409), ("reported", 422),
                          ("nofiles", 422), ("boom", 500)]:
            status, reply = upload(dev, [("fileId", None, b"1"), ("file", "f.bin", b"x")])
            eq(status, want, f"upload error {dev}")
            if want == 500:
                eq(reply["message"], FIXED, f"upload error {dev}: fixed sentence")
            if dev == "nofiles":  # a device without file transfer: its refusal, with its reason
                eq(reply["message"], "FTC request NACK from device for FTC_INITIATE: Unknown PID", "device refusal reason")
        for dev, want in [("nouid", 400), ("missing", 404), ("cancelled", 409)]:
            status, _, _ = download(dev, query="?fileId=1")
            eq(status, want, f"download error {dev}")
        h.records()

        # Too large: declared length → the framework's 413; chunked → ours, with its message.
        out = h.raw((f"POST {up.format('dev-1')} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     f"Content-Type: multipart/form-data; boundary=B\r\nContent-Length: {(33 << 20) + 200}\r\n\r\n").encode(),
                    read_timeout=3)
        check(out.startswith(b"HTTP/1.1 413"), f"33 MiB RDM upload: {out[:30]!r}")
        head = b'--B\r\nContent-Disposition: form-data; name="fileId"\r\n\r\n1\r\n--B\r\nContent-Disposition: form-data; name="file"; filename="b.bin"\r\n\r\n'
        status, data = send_chunked(h, up.format("dev-1"), "multipart/form-data; boundary=B", head, 33 << 20, b"\r\n--B--\r\n")
        eq(status, 413, "33 MiB RDM upload, chunked")
        check(b"Upload file exceeds the 32 MB limit" in data, "chunked RDM upload: its message")
        eq(h.records(), [], "oversized RDM uploads reach no transfer")

        # Downloads: keys and file ids.
        status, _, data = download("dev-1", query="?fileId=3")
        rec = h.records()
        eq((status, data, rec[0]["fileId"], rec[0]["keyHex"]), (200, b"file-bytes", 3, ""), "empty body, ?fileId=3")
        status, _, data = download("dev-1", {"fileId": 3.0})
        eq((status, json.loads(data)["message"]), (400, "fileId must be in range 0..254"), "fileId 3.0")
        status, _, _ = download("dev-1", {"fileId": "9"})
        eq((status, h.records()[0]["fileId"]), (200, 9), "fileId as text")
        status, _, data = download("dev-1", raw="{nope")
        eq((status, json.loads(data)["message"]), (400, "Invalid RDM FTC download request"), "bad JSON")
        key = ":".join(f"{i:02X}" for i in range(16))
        status, _, _ = download("dev-1", {"fileId": 1, "downloadKeyHex": key})
        eq((status, h.records()[0]["keyHex"]), (200, "000102030405060708090a0b0c0d0e0f"), "16 colon-separated pairs")
        for bad in ["0" * 33, "abc", "0g"]:
            status, _, data = download("dev-1", {"fileId": 1, "downloadKeyHex": bad})
            eq((status, json.loads(data)["message"]), (400, "downloadKeyHex must contain at most 16 hexadecimal bytes"),
               f"downloadKeyHex {bad}")
        status, _, data = download("dev-1", {"fileId": 1, "downloadKey": "k" * 17})
        eq((status, json.loads(data)["message"]), (400, "downloadKey must be at most 16 bytes"), "17-byte downloadKey")
        status, _, _ = download("dev-1", {"fileId": 1, "downloadKey": "k" * 17, "downloadKeyHex": "ab cd"})
        eq((status, h.records()[0]["keyHex"]), (200, "abcd"), "valid hex key beats a 17-byte downloadKey")
        status, _, _ = download("dev-1", {"fileId": 1, "downloadKey": "secret"})
        eq((status, h.records()[0]["keyHex"]), (200, b"secret".hex()), "downloadKey bytes")
        code = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "-X", "POST",
                               f"http://127.0.0.1:{h.port}" + down.format("quoted") + "?fileId=2"],
                              capture_output=True, text=True).stdout
        check('Content-Disposition: attachment; filename="my \\"log\\"file.txt"' in code,
              f"download name escaped: {code!r}")
        check("application/octet-stream" in code, "download content type")
        h.records()

        # One transfer runs and four wait; more are answered 503 at once.
        results = []
        lock = threading.Lock()

        def slow():
            status, _, _ = download("slow", query="?fileId=1")
            with lock:
                results.append(status)

        threads = [threading.Thread(target=slow) for _ in range(7)]
        for t in threads:
            t.start()
        # The held one and four behind it wait; the other two are refused at once.
        check(wait_until(lambda: len(results) == 2), f"two refused while the queue is full: {results}")
        release("transfers")
        for t in threads:
            t.join()
        eq(sorted(results), [200] * 5 + [503] * 2, "full transfer queue answers 503")
        h.records()

        # Stopping during a transfer: the transfer is cancelled, waiting ones get 503, each request one reply.
        replies = []

        def hanging():
            try:
                conn = http.client.HTTPConnection("127.0.0.1", h.port, timeout=30)
                conn.request("POST", down.format("veryslow") + "?fileId=1")
                r = conn.getresponse()
                r.read()
                replies.append(r.status)
                extra = b""
                try:
                    conn.sock.settimeout(0.5)
                    extra = conn.sock.recv(100)
                except Exception:
                    pass
                check(extra == b"", "no second reply on the connection")
            except Exception as e:
                replies.append(repr(e))

        threads = [threading.Thread(target=hanging) for _ in range(3)]
        for t in threads:
            t.start()
        # One transfer runs (held until cancelled); a moment for the other two to reach the queue.
        check(wait_until(lambda: any(r["op"] == "rdmFtcDownload" for r in h.records())), "a transfer runs")
        time.sleep(0.5)
        # Within the quit's grace (5 s) and far from a stop that waits for the held transfer (never).
        code = h.stop(timeout=25)
        for t in threads:
            t.join()
        eq(code, 0, "harness exit status after stop during a transfer")
        eq(sorted(replies), [409, 503, 503], "each request one reply (cancelled, 503 for the waiting)")
        ops = [r["op"] for r in h.records()]
        check("rdmFtcCancel" in ops, "the running transfer was cancelled through the service")
    finally:
        h.stop()


# ---- network routes ----------------------------------------------------------------------------------

def network_checks():
    colour = "Group color must be empty or a #RRGGBB hex value"
    script = {
        "networkGroupsPost@badcolour": {"throw": colour, "error": "invalid"},
        "networkGroupsPost@norig": {"throw": "No active Rig to create a group in", "error": "networkNotFound"},
        "networkGroupsPost@boom": {"throw": "sqlite busy"},
        "networkGroupsPost@full": {"throw": "A rig holds at most 1000 groups", "error": "networkLimit"},
        "networkGroupsGroupIdPost@full": {"throw": "A rig's groups name at most 50000 devices together",
                                          "error": "networkLimit"},
        "networkGroupsGroupIdPost@missing": {"throw": "Group not found", "error": "networkNotFound"},
        "networkGroupsGroupIdPost@badcolour": {"throw": colour, "error": "invalid"},
        "networkGroupsGroupIdDelete@missing": {"throw": "Group not found", "error": "networkNotFound"},
        "networkGroupsGroupIdDelete@boom": {"throw": "sqlite busy"},
    }
    h = Harness(script)
    try:
        status, reply = h.jreq("POST", "/api/network/groups", {"name": "Truss"})
        eq((status, reply["stableDeviceIds"], reply["presentCount"], reply["missingCount"]), (201, [], 0, 0), "create group")
        eq(h.records()[0]["body"], {"name": "Truss"}, "create group: bound record")
        for name, want, msg in [("badcolour", 400, colour), ("norig", 404, "No active Rig to create a group in"),
                                ("full", 409, "A rig holds at most 1000 groups"), ("boom", 500, FIXED)]:
            status, reply = h.jreq("POST", "/api/network/groups", {"name": name, "color": "red"})
            eq((status, reply), (want, {"message": msg, "status": want}), f"create group {name}")
        for gid, want, msg in [("missing", 404, "Group not found"), ("badcolour", 400, colour),
                               ("full", 409, "A rig's groups name at most 50000 devices together")]:
            status, reply = h.jreq("POST", f"/api/network/groups/{gid}", {"color": "#12"})
            eq((status, reply), (want, {"message": msg, "status": want}), f"update group {gid}")
        status, reply = h.jreq("POST", "/api/network/groups/g1", {"name": "n", "deviceIds": ["a"]})
        eq((status, reply), (200, {"message": "Group updated", "status": "ok"}), "update group")
        for gid, want, msg in [("missing", 404, "Group not found"), ("boom", 500, FIXED)]:
            status, reply = h.jreq("DELETE", f"/api/network/groups/{gid}")
            eq((status, reply), (want, {"message": msg, "status": want}), f"delete group {gid}")
        h.records()
        status, reply = h.jreq("GET", "/api/network/live")
        eq((status, reply), (426, {"message": "network/live is available over WebSocket only", "status": 426}), "live")
        status, reply = h.jreq("POST", "/api/network/rediscover")
        eq((status, reply["message"]), (200, "Faster discovery started"), "rediscover without body")
        eq(h.records()[0]["body"], {}, "rediscover without body: both flags unset")
        status, reply = h.jreq("POST", "/api/network/rediscover", {"clearDevices": True})
        eq((status, h.records()[0]["body"]), (200, {"clearDevices": True}), "rediscover clearing devices (worker)")
        status, reply = h.jreq("POST", "/api/network/reorder", {"nothing": 1})
        eq((status, h.records()[0]["body"]), (200, {"data": []}), "reorder without data")
        for path, body, message in [
                ("reorder", {"data": "x"}, "data must be array, but is string"),
                ("reorder", [1], "The request body must be a JSON object"),
                ("rediscover", {"clearDevices": "yes"}, "clearDevices must be boolean, but is string"),
                ("groups", {"name": 5}, "name must be string, but is number"),
                ("groups/g1", {"deviceIds": "a"}, "deviceIds must be array, but is string")]:
            status, reply = h.jreq("POST", f"/api/network/{path}", body)
            eq((status, reply), (400, {"message": message, "status": 400}), f"{path} {body}")
        eq(h.records(), [], "refused network bodies call nothing")
        status, reply = h.jreq("POST", "/api/network/stop-discovery")
        eq((status, reply["message"]), (200, "Faster discovery interrupted"), "stop discovery")
        status, reply = h.jreq("GET", "/api/network/kaldor-enums")
        eq((status, reply), (200, {"cueModes": ["a", "b"]}), "kaldor enums")
    finally:
        h.stop()


# ---- server routes -----------------------------------------------------------------------------------

def server_checks():
    script = {
        "serverAuthOfflineLoginPost@locked@x": {"error": "locked", "throw": "x"},
        "serverAuthOfflineLoginPost@many@x": {"error": "rateLimited", "code": "too_many_attempts",
                                              "throw": "Too many failed attempts. Please wait and try again."},
        "serverAuthOfflineLoginPost@wrong@x": {"error": "auth", "code": "invalid_credentials", "throw": "Invalid email or password"},
        "serverAuthOfflineLoginPost@off@x": {"throw": "User accounts are not available in this build"},
        "serverAuthOfflineLoginPost@slow@x": hold("sign-in"),
        "serverSettingsPost@slow": hold("settings"),
        "serverSettingsPost@keys": {"throw": "KorvSet could not securely save the Sig-Net keys. Please try again.",
                                    "error": "settingsRefused"},
        "serverSettingsPost@full": {"throw": "Failed to save settings"},
        "serverInterfacesIndexEnabledPut@424242": {"throw": "Network interface not found", "error": "interfaceNotFound"},
    }
    h = Harness(script)
    try:
        def login(email):
            return h.jreq("POST", "/api/server/auth/offline-login", {"email": email, "password": "pw"})

        status, reply = login("a@example.com")
        eq((status, reply["uid"]), (200, "u1"), "sign-in")
        eq(h.records()[0]["body"], {"email": "a@example.com", "password": "pw"}, "sign-in: bound record")
        status, reply = h.jreq("POST", "/api/server/auth/offline-login")
        eq((status, reply), (400, {"code": "invalid_request", "message": "email and password are required"}), "empty sign-in")
        for email, want, code in [("locked@x", 409, "session_locked"), ("many@x", 429, "too_many_attempts"),
                                  ("wrong@x", 401, "invalid_credentials"), ("off@x", 500, "auth_request_failed")]:
            status, reply = login(email)
            eq((status, reply["code"]), (want, code), f"sign-in {email}")
        status, reply = login("off@x")
        eq(reply, {"code": "auth_request_failed", "message": "Request failed"}, "sign-in failure body")
        for path, body in [("offline-account", {"registrationProof": "p"}), ("offline-resume", {"offlineTicket": "t"})]:
            status, reply = h.jreq("POST", f"/api/server/auth/{path}", body)
            eq((status, reply["status"]), (200, "ok"), path)
        status, reply = h.jreq("GET", "/api/server/auth/state")
        eq((status, reply["userAccountsEnabled"]), (200, True), "auth state")

        # A slow call (held until released) runs on a worker: a GET meanwhile is not held up.
        def not_held_up(slow_call, op, name, what):
            t = threading.Thread(target=slow_call)
            t.start()
            check(wait_until(lambda: any(r["op"] == op for r in h.records())), f"{what} runs")
            started = time.monotonic()
            status, _ = h.jreq("GET", "/api/server/config")
            took = time.monotonic() - started
            release(name)
            t.join()
            eq(status, 200, f"config during {what}")
            check(took < AT_ONCE, f"GET during {what} took {took:.2f} s")
            h.records()

        not_held_up(lambda: login("slow@x"), "serverAuthOfflineLoginPost", "sign-in", "a slow sign-in")

        # Settings map.
        for raw, ctype, want in [(None, None, {}),
                                 ('{"a": 1, "b": {"c": [1, {"d": null}]}}', "application/json", {"a": 1, "b": {"c": [1, {"d": None}]}}),
                                 ('{"a": 1}', "text/plain", {"a": 1})]:
            headers = {"Content-Type": ctype} if ctype else {}
            status, _, data = h.req("POST", "/api/server/settings", raw, headers)
            eq((status, h.records()[0]["patch"]), (200, want), f"settings {raw}")
        for raw, message in [("[1,2]", "The request body must be a JSON object"), ('"str"', "The request body must be a JSON object"),
                             ("a=1", "The request body must be JSON")]:
            status, reply = h.jreq("POST", "/api/server/settings", raw=raw)
            eq((status, reply), (400, {"message": message, "status": 400}), f"settings {raw}")
        eq(h.records(), [], "refused settings save nothing")
        # Only a refused patch answers 400 with its reason; a fault of the store or of applying the settings is
        # the server's: 500 with the fixed sentence.
        failed = "The KorvSet server could not complete the request. Please retry. If the problem continues, restart KorvSet."
        for case, want in [("keys", (400, "KorvSet could not securely save the Sig-Net keys. Please try again.")),
                           ("full", (500, failed))]:
            status, reply = h.jreq("POST", "/api/server/settings", {"case": case})
            eq((status, reply), (want[0], {"message": want[1], "status": want[0]}), f"settings {case}")
        # A slow patch (a passphrase's PBKDF2) runs on a worker.
        not_held_up(lambda: h.jreq("POST", "/api/server/settings", {"case": "slow"}), "serverSettingsPost", "settings",
                    "a slow settings patch")
        status, _, data = h.req("POST", "/api/server/kaldor/firmware-update-batch", '{"deviceIds":["a"]}',
                                {"Content-Type": "application/json"})
        eq((status, json.loads(data)), (501, {"code": "not_implemented", "message": "Firmware update batches are started "
                                              "with the WebSocket operation server/kaldor/firmware-update-batch"}),
           "firmware batch")

        # Interface switch.
        status, reply = h.jreq("PUT", "/api/server/interfaces/7/enabled", {"enabled": False})
        rec = h.records()
        eq((status, reply["message"]), (200, "Network interface change applied."), "interface 7 off")
        eq([(r["index"], r["body"]) for r in rec], [(7, {"enabled": False})], "interface 7 off: one call")
        for path, body, msg in [("7", {}, "enabled is required"),
                                ("7", {"enabled": "false"}, "enabled must be boolean, but is string"),
                                ("7", {"enabled": "yes"}, "enabled must be boolean, but is string"),
                                ("7x", {"enabled": True}, "Network interface index must be an integer"),
                                ("x7", {"enabled": True}, "Network interface index must be an integer"),
                                ("99999999999", {"enabled": True}, "Network interface index must be an integer"),
                                ("-1", {"enabled": True}, "Network interface index must be >= 0")]:
            status, reply = h.jreq("PUT", f"/api/server/interfaces/{path}/enabled", body)
            eq((status, reply), (400, {"message": msg, "status": 400}), f"interface {path} {body}")
        eq(h.records(), [], "refused interface switches call nothing")
        # An index that names no interface is the client's mistake: 404, never a server failure.
        status, reply = h.jreq("PUT", "/api/server/interfaces/424242/enabled", {"enabled": True})
        eq((status, reply), (404, {"message": "Network interface not found", "status": 404}), "interface 424242")
    finally:
        h.stop()


# ---- session, dashboard images, telemetry ------------------------------------------------------------

def session_checks():
    root = tempfile.mkdtemp(prefix="rest-checks-")
    log = os.path.join(root, "korvset-server-x.log")
    with open(log, "w") as f:
        f.write("line 1\n")
    script = {"sessionLogsGet": {"value": log},
              "sessionUserPost@locked@example.com": {"error": "locked", "throw": "x"}}
    h = Harness(script, root)
    img = "/api/server/dashboard/images"
    try:
        # Refused type before the body: no "100 Continue", no file.
        out = h.raw((f"POST {img} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpg\r\n"
                     "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n").encode(), read_timeout=3)
        check(out.startswith(b"HTTP/1.1 415"), f"415 before the body: {out[:40]!r}")
        check(b"100 Continue" not in out, "no 100 Continue for a refused type")
        for ctype in ["image/png; charset=x", "IMAGE/PNG", "text/plain"]:
            status, _, _ = h.req("POST", img, b"abc", {"Content-Type": ctype})
            eq(status, 415, f"type {ctype}")
        check(not os.path.exists(h.images) or os.listdir(h.images) == [], "no image file after 415")

        data = os.urandom(10485760)
        status, _, body = h.req("POST", img, data, {"Content-Type": "image/jpeg"})
        url = json.loads(body).get("url", "")
        eq(status, 201, "image of exactly 10 MiB")
        check(re.fullmatch(r"/api/server/dashboard/images/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.jpg", url),
              f"image URL shape {url}")
        status, headers, got = h.req("GET", url)
        eq((status, got == data, headers.get("x-content-type-options"), headers.get("content-type")),
           (200, True, "nosniff", "image/jpeg"), "image download")
        before = sorted(os.listdir(h.images))
        status, _, body = h.req("POST", img, data + b"x", {"Content-Type": "image/png"})
        eq((status, json.loads(body)["message"]), (413, "Image exceeds the 10 MB limit"), "image one byte over")
        status, body = send_chunked(h, img, "image/webp", b"", 30 << 20)
        eq(status, 413, "chunked image far over the limit")
        check(b"Image exceeds the 10 MB limit" in body, "chunked image far over the limit: message")
        status, _, body = h.req("POST", img, b"", {"Content-Type": "image/gif"})
        eq((status, json.loads(body)["message"]), (400, "Image file is empty"), "empty image")
        eq(sorted(os.listdir(h.images)), before, "no file left by refused images")
        # A full image folder (256 images) refuses an upload before its body.
        fillers = [os.path.join(h.images, "%08x-0000-4000-8000-000000000000.png" % i) for i in range(256)]
        for filler in fillers:
            with open(filler, "wb") as f:
                f.write(b"x")
        status, _, body = h.req("POST", img, b"abc", {"Content-Type": "image/png"})
        eq((status, json.loads(body)["message"].startswith("Dashboard image storage is full")), (409, True),
           "upload into a full image folder")
        for filler in fillers:
            os.remove(filler)
        eq(sorted(os.listdir(h.images)), before, "no file left by the refused upload")
        for name in [".", "..", "nothing.png"]:
            status, _, body = h.req("GET", f"{img}/{name}")
            eq(status, 404, f"image {name}")

        # Session log and user. The download is the whole session: the rolled files oldest first (the
        # numbers end at the first gap), then the active file.
        for name, text in [("korvset-server-x.2.log", "line A\n"), ("korvset-server-x.1.log", "line B\n"),
                           ("korvset-server-x.4.log", "not this session's\n")]:
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        status, headers, body = h.req("GET", "/api/server/session/logs")
        eq((status, body, headers.get("content-disposition")),
           (200, b"line A\nline B\nline 1\n", 'attachment; filename="korvset-server-x.log"'), "session log")
        os.remove(log)
        status, _, body = h.req("GET", "/api/server/session/logs")
        eq((status, json.loads(body)), (404, {"message": "Log file not found", "status": 404}), "deleted session log")
        status, reply = h.jreq("GET", "/api/server/session/user")
        eq((status, reply), (200, {"guest": False, "id": "u1"}), "session user")
        status, reply = h.jreq("POST", "/api/server/session/user", {"id": "u2", "email": "b@example.com"})
        eq((status, reply), (200, {"message": "User updated", "status": "ok"}), "set session user")
        status, reply = h.jreq("POST", "/api/server/session/user", {"id": "u3", "email": "locked@example.com"})
        eq((status, reply["code"]), (409, "session_locked"), "session locked")
        for raw, want in [("", "Invalid JSON body"), ('{"id": 5}', None), ("{bad", None)]:
            status, reply = h.jreq("POST", "/api/server/session/user", raw=raw)
            eq(status, 400, f"session user {raw!r}")
            if want:
                eq(reply["message"], want, f"session user {raw!r} message")

        # Consent.
        status, reply = h.jreq("POST", "/api/server/telemetry/consent", {"granted": True})
        eq((status, reply["message"]), (200, "Telemetry enabled"), "consent granted")
        for raw, want in [('{"granted": "true"}', "Missing boolean field 'granted'"),
                          ("[true]", "Missing boolean field 'granted'"), ("", "Invalid JSON body"), ("yes", None)]:
            status, reply = h.jreq("POST", "/api/server/telemetry/consent", raw=raw)
            eq(status, 400, f"consent {raw!r}")
            if want:
                eq(reply["message"], want, f"consent {raw!r} message")

        # Feedback without an uploader: 502 with the fixed sentence.
        status, reply = h.jreq("POST", "/api/server/telemetry/feedback-artifacts?filename=shot.png", raw="PNG", ctype="image/png")
        eq((status, reply), (502, {"message": FIXED, "status": 502}), "feedback without an uploader")
        status, reply = h.jreq("POST", "/api/server/telemetry/feedback-artifacts", raw="")
        eq((status, reply["message"]), (400, "Empty artifact body"), "empty feedback")
        out = h.raw((f"POST /api/server/telemetry/feedback-artifacts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     f"Content-Length: {(32 << 20) + 1}\r\n\r\n").encode(), read_timeout=3)
        check(out.startswith(b"HTTP/1.1 413"), f"feedback over 32 MiB: {out[:30]!r}")
    finally:
        h.stop()
        shutil.rmtree(root, ignore_errors=True)
    # With an uploader: names are made safe.
    h = Harness({"uploadArtifact": {"value": "https://crash.example/a/1"}})
    try:
        status, reply = h.jreq("POST", "/api/server/telemetry/feedback-artifacts?filename=dir%2Fmy%20shot.png",
                               raw="PNG", ctype="image/png")
        rec = h.records()
        eq(status, 200, "feedback uploaded")
        check(re.fullmatch(r"feedback-[0-9a-f-]{36}-my_shot\.png", reply.get("filename", "")), f"safe name {reply}")
        eq(reply.get("url"), "https://crash.example/a/1", "feedback url")
        if rec:
            eq((rec[0]["kind"], rec[0]["contentType"], rec[0]["size"], rec[0]["installId"]),
               ("screenshot", "image/png", 3, "install-1"), "feedback upload call")
        status, reply = h.jreq("POST", "/api/server/telemetry/feedback-artifacts", raw="x", ctype="")
        check(reply.get("filename", "").endswith("-feedback-artifact.bin"), f"default feedback name {reply}")
        eq(h.records()[0]["contentType"], "application/octet-stream", "default feedback content type")
    finally:
        h.stop()


# ---- the framework's own replies ------------------------------------------------------------------------

def error_checks():
    """Each status says what happened with its own code; nothing asks for a restart but a server fault."""
    h = Harness({})
    try:
        for method, path, headers, status, code, message, allow in [
                ("GET", "/api/nope", {}, 404, "not_found", "There is no API route for GET /api/nope.", None),
                ("GET", "/api/alerts/rules", {}, 404, "not_found", "There is no API route for GET /api/alerts/rules.", None),
                ("DELETE", "/api/network/live", {}, 405, "method_not_allowed",
                 "DELETE is not allowed on /api/network/live; it accepts GET.", "GET"),
                ("PATCH", "/api/device/d/reboot", {}, 405, "method_not_allowed",
                 "PATCH is not allowed on /api/device/d/reboot; it accepts POST.", "POST"),
                ("GET", "/api/network/live", {"Origin": "http://evil.example"}, 403, "origin_not_allowed",
                 'This server does not accept requests from the origin "http://evil.example" '
                 "(add it to server.http.allowed_origins to allow it).", None),
                ("GET", "/api/network/live", {"Host": "evil.example"}, 403, "host_not_allowed",
                 'This server does not answer requests for the host "evil.example" '
                 "(add it to server.http.allowed_hosts to allow it).", None)]:
            got, got_headers, data = h.req(method, path, headers=headers)
            reply = json.loads(data) if data else None
            eq((got, reply), (status, {"code": code, "message": message}), f"{method} {path} {headers}")
            eq(got_headers.get("allow"), allow, f"{method} {path}: Allow")
        # Two Host headers (RFC 9112 section 3.2), on a route and on the WebSocket upgrade.
        for target, extra in [("/api/network/live", ""),
                              ("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")]:
            out = h.raw((f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n{extra}"
                         "Connection: close\r\n\r\n").encode(), shut=False)
            check(out.startswith(b"HTTP/1.1 400"), f"two Host headers on {target}: {out[:40]!r}")
        # Over the 8 MiB body limit, declared up front.
        out = h.raw((f"POST /api/network/groups HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     f"Content-Length: {(8 << 20) + 1}\r\n\r\n").encode(), read_timeout=5)
        head, _, body = out.partition(b"\r\n\r\n")
        check(head.startswith(b"HTTP/1.1 413"), f"8 MiB + 1: {out[:40]!r}")
        eq(json.loads(body or b"null"), {"code": "body_too_large",
                                         "message": "The request body is larger than this route's limit of 8 MiB."},
           "8 MiB + 1: body")
    finally:
        h.stop()


# ---- routes that wait, off the I/O thread ---------------------------------------------------------------

def offload_checks():
    """Routes whose service can wait (the store lock, the network-operation mutex, the tick lock) run on the
    worker pool: while one is held in its service, the I/O thread answers other requests; released, it
    answers."""
    root = tempfile.mkdtemp(prefix="rest-checks-")
    release = os.path.join(root, "release")
    hold = {"holdFile": release}
    h = Harness({"networkReorderDevices": hold, "deviceDeviceIdActivityLogsGet@held": hold,
                 "networkGroupsPost@held": hold, "networkGroupsGroupIdPost@held": hold,
                 "networkGroupsGroupIdDelete@held": hold, "serverSettingsPost": hold,
                 "serverInterfacesIndexEnabledPut": hold, "serverConfigGet": hold, "serverAuthStateGet": hold,
                 "networkRediscoverPost": hold, "networkStopDiscoveryPost": hold}, root)
    try:
        for method, path, body, op, want in [
                ("POST", "/api/network/reorder", {"data": []}, "networkReorderDevices", 200),
                ("GET", "/api/device/held/activity-logs", None, "deviceDeviceIdActivityLogsGet", 200),
                ("POST", "/api/network/groups", {"name": "held"}, "networkGroupsPost", 201),
                ("POST", "/api/network/groups/held", {"name": "n"}, "networkGroupsGroupIdPost", 200),
                ("DELETE", "/api/network/groups/held", None, "networkGroupsGroupIdDelete", 200),
                ("POST", "/api/server/settings", {"a": 1}, "serverSettingsPost", 200),
                ("PUT", "/api/server/interfaces/2/enabled", {"enabled": True}, "serverInterfacesIndexEnabledPut", 200),
                ("GET", "/api/server/config", None, "serverConfigGet", 200),
                ("GET", "/api/server/auth/state", None, "serverAuthStateGet", 200),
                # Both take the tick lock, which a refresh pass holds: a rediscovery that keeps the devices too.
                ("POST", "/api/network/rediscover", {"clearDevices": False}, "networkRediscoverPost", 200),
                ("POST", "/api/network/stop-discovery", None, "networkStopDiscoveryPost", 200)]:
            what = f"{method} {path}"
            if os.path.exists(release):
                os.remove(release)
            h.records()
            result = {}
            t = threading.Thread(target=lambda m=method, p=path, b=body: result.update(reply=h.jreq(m, p, b)))
            t.start()
            calls, deadline = [], time.monotonic() + 30
            while not any(c["op"] == op for c in calls) and time.monotonic() < deadline:
                calls += h.records()
            check(any(c["op"] == op for c in calls), f"{what}: its service was called")
            # Answered on the I/O thread itself.
            status, _ = h.jreq("GET", "/api/network/live")
            eq(status, 426, f"live network while {what} is held")
            check(t.is_alive(), f"{what} answered while its service was held")
            open(release, "w").close()
            t.join(60)
            eq(result.get("reply", (0, None))[0], want, f"{what} once released")
    finally:
        open(release, "w").close()
        h.stop()
        shutil.rmtree(root, ignore_errors=True)

# ---- request bodies: refused before they are read ------------------------------------------------------

def head_only(h, method, path, length, extra=""):
    """A request whose header declares `length` body bytes and sends none: the reply, or b"" if none came
    (the connection is closed either way)."""
    return h.raw((f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {length}\r\n{extra}\r\n").encode(),
                 read_timeout=AT_ONCE)


def reply_of(out):
    head, _, body = out.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
    try:
        return status, json.loads(body) if body else None
    except ValueError:
        return status, body


BUSY = {"code": "server_busy", "message": "The KorvSet server is busy with other requests. Please retry in a moment."}


def budget_checks():
    """A gateway upload the service refuses whatever its file is answered before its body is read; request
    bodies in flight (buffered and streamed) stay within the server's budget, a request beyond it answered
    503 server_busy before its body is read."""
    fw = "/api/device/{}/kaldor/firmware-upload"
    web = "/api/device/{}/kaldor/web-interface-upload"
    boundary = "XyZBoundary42"
    mp = f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
    refusals = {"gone": ("404", "Device not found"), "ro": ("403", "This device is read-only"),
                "quiet": ("409", "Updates are in progress")}
    h = Harness({f"kaldorUploadRefusal@{device}": {"value": {"type": "error", "status": status, "message": message,
                                                                "requestId": ""}}
                 for device, (status, message) in refusals.items()})
    try:
        for device, (status, message) in refusals.items():
            for path in (fw, web):
                what = f"{path.format(device)} refused"
                # 900 MiB declared, none sent: the refusal comes at once.
                got = reply_of(head_only(h, "POST", path.format(device), 900 << 20, mp))
                eq((got[0], (got[1] or {}).get("message")), (int(status), message), what)
                eq([r["op"] for r in h.records()], ["kaldorUploadRefusal"], f"{what}: no upload call")
                eq(os.listdir(h.spool), [], f"{what}: nothing spooled")
        # A device the service takes still gets its file.
        body, ctype = multipart([("file", "fw.bin", b"abc")])
        status, _, _ = h.req("POST", fw.format("dev-1"), body, {"Content-Type": ctype})
        eq((status, [r["op"] for r in h.records()]), (202, ["uploadKaldorFirmwareFile"]), "an accepted device")
    finally:
        h.stop()

    budget = 1 << 20
    h = Harness({}, args=("--body-budget", str(budget)))
    feedback = "/api/server/telemetry/feedback-artifacts?filename=a.bin"
    octets = "Content-Type: application/octet-stream\r\n"
    try:
        # Bodies count the bytes that arrived, not the ones declared: eight slow bodies declaring 800 KiB
        # each, one byte sent, leave a body of 900 KiB served.
        slow = []
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", h.port))
            s.sendall((f"POST {feedback} HTTP/1.1\r\nHost: 127.0.0.1\r\n{octets}"
                       f"Content-Length: {800 << 10}\r\n\r\n").encode() + b"x")
            slow.append(s)
        status, _ = h.jreq("POST", "/api/network/groups", {"name": "g" * (900 << 10)})
        check(status != 503, f"900 KiB beside eight slow bodies: got {status}")
        for s in slow:
            s.close()
        h.records()
        # 800 KiB in flight (all but ten bytes of a body sent, the connection held open).
        held = socket.create_connection(("127.0.0.1", h.port))
        held.sendall((f"POST {feedback} HTTP/1.1\r\nHost: 127.0.0.1\r\n{octets}"
                      f"Content-Length: {800 << 10}\r\n\r\n").encode() + b"x" * ((800 << 10) - 10))
        status, _ = h.jreq("GET", "/api/server/config")
        eq(status, 200, "a request without a body while 800 KiB are in flight")
        ask = "Expect: 100-continue\r\n" + octets
        check(wait_until(lambda: reply_of(head_only(h, "POST", feedback, 300 << 10, ask)) == (503, BUSY)),
              "the held bytes are counted")
        h.records()
        # 300 KiB more do not fit: refused on every kind of route before the body is read.
        for method, path, extra in [("POST", feedback, "Content-Type: application/octet-stream\r\n"),
                                    ("POST", "/api/network/groups", "Content-Type: application/json\r\n"),
                                    ("POST", fw.format("dev-1"), mp),
                                    ("POST", "/api/device/dev-1/rdm-ftc/upload", mp)]:
            eq(reply_of(head_only(h, method, path, 300 << 10, extra)), (503, BUSY), f"{path} over the budget")
        eq(h.records(), [], "requests over the budget reach no service")
        eq(os.listdir(h.spool), [], "requests over the budget spool nothing")
        # 200 KiB still fit.
        status, _ = h.jreq("POST", "/api/network/groups", {"name": "g" * (200 << 10)})
        check(status != 503, f"200 KiB beside 800 KiB: got {status}")
        h.records()
        # A chunked body counts as it arrives: past the budget it is answered 503 and read no further.
        chunk = b"y" * (64 << 10)
        data = (f"POST {feedback} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode()
        data += (f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n") * 8
        s = socket.create_connection(("127.0.0.1", h.port))
        s.settimeout(30)
        try:
            s.sendall(data)
        except OSError:
            pass
        out = b""
        try:
            while b"\r\n\r\n" not in out or len(out.partition(b"\r\n\r\n")[2]) < len(json.dumps(BUSY)) - 5:
                piece = s.recv(65536)
                if not piece:
                    break
                out += piece
        except OSError:
            pass
        s.close()
        eq(reply_of(out), (503, BUSY), "a chunked body growing past the budget")
        eq(h.records(), [], "the chunked body over the budget reaches no service")
        # The held request ends: its bytes go back, and a large body fits again.
        held.close()
        body = json.dumps({"name": "n" * (900 << 10)})

        def fits():
            try:
                return h.jreq("POST", "/api/network/groups", raw=body)[0] != 503
            except OSError:  # refused before the body was read: the send may break off
                return False
        check(wait_until(fits), "900 KiB fit once the held body is gone")
    finally:
        h.stop()


def hold_body(h, method, path, length, extra="", boundary=None):
    """A request that declares `length` body bytes and asks to be told to send them: the connection, open,
    once the server has answered 100 Continue and all but the last bytes of the body are sent (a
    multipart body's first part when `boundary` is given). None when another reply came."""
    s = socket.create_connection(("127.0.0.1", h.port))
    s.settimeout(AT_ONCE * 6)
    s.sendall((f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {length}\r\n"
               f"Expect: 100-continue\r\n{extra}\r\n").encode())
    out = b""
    try:
        while b"\r\n\r\n" not in out:
            piece = s.recv(4096)
            if not piece:
                break
            out += piece
    except OSError:
        pass
    if not out.startswith(b"HTTP/1.1 100"):
        check(False, f"{method} {path} held: got {out[:60]!r}")
        s.close()
        return None
    prefix = b""
    if boundary:
        prefix = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n").encode()
    s.sendall(prefix + b"z" * (length - len(prefix) - 100))
    return s


def memory_budget_checks():
    """Bodies held in memory (buffered bodies, and the RDM upload kept in memory for its transfer) have a
    smaller budget of their own beside the one of all bodies in flight; a spooled upload counts against
    the second only. A request beyond the memory budget is answered 503 server_busy before its body is
    read; its bytes go back when the reply is written or the connection closes."""
    fw = "/api/device/{}/kaldor/firmware-upload"
    rdm = "/api/device/dev-1/rdm-ftc/upload"
    feedback = "/api/server/telemetry/feedback-artifacts?filename=a.bin"
    groups = "/api/network/groups"
    boundary = "XyZBoundary42"
    mp = f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
    octets = "Content-Type: application/octet-stream\r\n"
    h = Harness({}, args=("--body-budget", str(8 << 20), "--memory-body-budget", str(1 << 20)))
    held = []
    try:
        # In memory: a feedback artifact and an RDM file of 400 KiB each; spooled: a 2 MiB gateway image.
        held = [hold_body(h, "POST", feedback, 400 << 10, octets), hold_body(h, "POST", rdm, 400 << 10, mp, boundary),
                hold_body(h, "POST", fw.format("dev-1"), 2 << 20, mp, boundary)]
        ask = "Expect: 100-continue\r\n" + octets
        check(wait_until(lambda: reply_of(head_only(h, "POST", feedback, 300 << 10, ask)) == (503, BUSY)),
              "the held bytes are counted")
        h.records()
        # 300 KiB more in memory do not fit: refused on every route that keeps its body in memory.
        for method, path, extra in [("POST", feedback, octets), ("POST", groups, "Content-Type: application/json\r\n"),
                                    ("POST", rdm, mp)]:
            eq(reply_of(head_only(h, method, path, 300 << 10, extra)), (503, BUSY), f"{path} over the memory budget")
        eq(h.records(), [], "requests over the memory budget reach no service")
        # A spooled upload of the same size is taken.
        body, ctype = multipart([("file", "fw.bin", b"f" * ((300 << 10) - 200))])
        status, _, _ = h.req("POST", fw.format("dev-1"), body, {"Content-Type": ctype})
        eq((status, [r["op"] for r in h.records()]), (202, ["uploadKaldorFirmwareFile"]),
           "a spooled upload beside full memory")
        # 200 KiB still fit in memory: the held 2 MiB image does not count there.
        status, _ = h.jreq("POST", groups, {"name": "g" * ((200 << 10) - 20)})
        check(status != 503, f"200 KiB in memory beside 800 KiB: got {status}")
        h.records()
        # The held feedback ends: its bytes and those of the answered 200 KiB go back, so 600 KiB fit
        # beside the held RDM file.
        held[0].close()
        body = json.dumps({"name": "n" * ((600 << 10) - 20)})

        def fits():
            try:
                return h.jreq("POST", groups, raw=body)[0] != 503
            except OSError:  # refused before the body was read: the send may break off
                return False
        check(wait_until(fits), "600 KiB fit in memory once the held feedback is gone")
    finally:
        for s in held:
            if s is not None:
                s.close()
        h.stop()


SECTION_CHECKS = {"device": device_checks, "gateway": gateway_checks, "rdm": rdm_checks, "network": network_checks,
                  "server": server_checks, "session": session_checks, "offload": offload_checks, "errors": error_checks,
                  "budget": budget_checks, "memory-budget": memory_budget_checks}

for section in SECTIONS:
    try:
        SECTION_CHECKS[section]()
    except Exception as e:  # a broken section must fail, not stop the others
        check(False, f"section {section} raised {e!r}")
shutil.rmtree(RELEASES, ignore_errors=True)
sys.exit(1 if failures else 0)
