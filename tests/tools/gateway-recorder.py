#!/usr/bin/env python3
"""A recording gateway on 127.0.0.1 for the gateway device tests (python3 standard library only).

    gateway-recorder.py --log FILE --port-file FILE [--fixtures DIR] [--base-path /web-api] [--scenario FILE]

Serves the JSON fixtures of DIR by path (under the base path when one is given), answers every other
request 200 "OK", and appends one JSON line per request to the log: method, path, content type, the form
pairs in order (urllib.parse.parse_qsl with keep_blank_values) and the multipart parts (read with the
email package: name, file name, content type, size, SHA-256). It binds port 0 and writes the port it got
to the port file once it listens, so that tests never guess a free port.

The scenario file (JSON) maps a path to a list of answers taken in turn (the last one repeats): each
{"status": 200, "body": "...", "delay_ms": 0, "close_after_bytes": null, "close_after_body_bytes": null};
"close_after_bytes" sends that many bytes of the reply and closes the connection; "close_after_body_bytes"
reads only that many bytes of the request body and closes without an answer, through a small receive
buffer so that the client still sends when the close comes (a larger rest of the body than the client's
send buffer holds) rather than having handed all of it to the kernels. A path ending in "*"
answers every request whose path (with its query) begins with the rest, for pages whose names carry a
changing part (the upload status page "/upload_info<milliseconds>"); an exact path is preferred.
"""
import argparse
import email.parser
import email.policy
import hashlib
import http.server
import json
import os
import socket
import sys
import threading
import time
import urllib.parse


def read_parts(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    parts = []
    if not message.is_multipart():
        return parts
    for part in message.iter_parts():
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "filename": part.get_filename(),
            "content_type": part.get("Content-Type"),
            "size": len(payload),
            "sha256": hashlib.sha256(payload).hexdigest(),
        })
    return parts


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the JSON log is the record
        pass

    def answer_for(self, path):
        with self.server.lock:
            answers = self.server.scenario.get(path)
            if not answers:
                for key, candidates in self.server.scenario.items():
                    if key.endswith("*") and path.startswith(key[:-1]):
                        path, answers = key, candidates
                        break
            if not answers:
                return None
            count = self.server.counts.get(path, 0)
            self.server.counts[path] = count + 1
            return answers[min(count, len(answers) - 1)]

    def record(self, body):
        content_type = self.headers.get("Content-Type", "")
        entry = {"method": self.command, "path": self.path, "content_type": content_type.split(";")[0]}
        if content_type.startswith("application/x-www-form-urlencoded"):
            entry["form"] = urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
        elif content_type.startswith("multipart/"):
            entry["parts"] = read_parts(content_type, body)
        with self.server.lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def reply(self, status, body):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if self.path.endswith(".json") else "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        answer = self.answer_for(self.path)
        self.close_connection = True
        cut_body = answer.get("close_after_body_bytes") if answer is not None else None
        if cut_body is not None and cut_body < length:
            # The peer goes away in the middle of the request body: nothing is answered. Without a small
            # buffer, loopback's receive buffer (grown on demand) may take the whole rest of the body before
            # the close, and the client would see a peer that took every byte and then went silent.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            self.rfile.read(cut_body)
            self.record(b"")
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        body = self.rfile.read(length) if length > 0 else b""
        self.record(body)
        if answer is not None:
            time.sleep(answer.get("delay_ms", 0) / 1000.0)
            status = answer.get("status", 200)
            text = answer.get("body", "")
            cut = answer.get("close_after_bytes")
            if cut is not None:
                head = (f"HTTP/1.1 {status} X\r\nContent-Length: {len(text.encode())}\r\n"
                        f"Connection: close\r\n\r\n{text}").encode()
                self.wfile.write(head[:cut])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.reply(status, text)
            return
        path = urllib.parse.urlsplit(self.path).path
        base = self.server.base_path
        if self.command == "GET" and self.server.fixtures and (not base or path.startswith(base + "/")):
            name = path[len(base):].lstrip("/")
            candidate = os.path.join(self.server.fixtures, os.path.basename(name))
            if name and "/" not in name and os.path.isfile(candidate):
                with open(candidate, "rb") as fixture:
                    self.reply(200, fixture.read())
                return
            self.reply(404, "")
            return
        self.reply(200, "OK")

    do_GET = handle_any
    do_POST = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--fixtures")
    parser.add_argument("--base-path", default="")
    parser.add_argument("--scenario")
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.log_path = args.log
    server.fixtures = args.fixtures
    server.base_path = args.base_path.rstrip("/")
    server.counts = {}
    server.scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            server.scenario = json.load(f)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(temporary, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
