#!/usr/bin/env python3
"""Stand-in for the model hub on loopback, for the model store's tests.

Serves ROOT/<owner>/<repo>/<file> at /<owner>/<repo>/resolve/main/<file> the way the hub
does: small files directly with their git blob id as ETag; *.safetensors files as a 302 to
a second "storage" port, announcing X-Linked-Size and X-Linked-Etag (SHA-256). The storage
port honours "Range: bytes=N-". A missing repository answers 401, a missing file 404.

Faults, each --fault "file=NAME,action=ACTION[,after=BYTES][,code=N][,seconds=S][,until=PATH]
[,times=N]":
  status       the hub answers `code` for NAME (HEAD and GET)
  storage-status  the storage port answers `code` for NAME
  drop         the body stops after `after` bytes and the connection closes
  stall        the body stops after `after` bytes; the connection stays silent `seconds`
  delay        the body starts after `seconds`, or once the file `until` exists if given
               (`seconds` then bounds the wait)
  corrupt      one byte of the body is changed (the announced digest stays right)
  pad          the body carries 1000 bytes more than the announced size
  insecure-redirect  the hub redirects NAME to plain http even when it speaks HTTPS
  badsha       the announced digest is wrong
  html         the hub answers NAME with an HTML page, 200, no ETag
  bare         the hub answers NAME without Content-Length or ETag (the body ends when the
               connection closes), cut after `after` bytes when given
  nosize       the same with the SHA-256 as ETag, `extra` bytes (default 0) past the file
  dribble      the body comes `bytes` (default 1500) at a time, `seconds` (default 0.5) apart
  ignore-range the body is always the whole file, status 200
`times` (default: always) counts the requests the fault applies to.

With --tls-cert and --tls-key both ports speak HTTPS.
Prints "PORTS <hub> <storage>" once listening. With --log FILE, appends one line per request:
server, method, path, Range header, Authorization header, tab-separated ("-" when absent).
"""

import argparse
import hashlib
import http.server
import os
import socket
import ssl
import sys
import threading
import time

CHUNK = 64 * 1024


class Faults:
    def __init__(self, specs):
        self.lock = threading.Lock()
        self.faults = []
        for spec in specs:
            fault = dict(item.split("=", 1) for item in spec.split(","))
            fault["times"] = int(fault.get("times", "-1"))
            self.faults.append(fault)

    def take(self, name, actions):
        """The first fault for `name` among `actions` still armed, spending one use."""
        with self.lock:
            for fault in self.faults:
                if fault["file"] == name and fault["action"] in actions and fault["times"] != 0:
                    if fault["times"] > 0:
                        fault["times"] -= 1
                    return fault
        return None


class Hub:
    def __init__(self, root, faults, log_path):
        self.root = root
        self.faults = faults
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.meta_lock = threading.Lock()
        self.meta = {}
        self.storage_port = 0
        self.storage_scheme = "http"

    def log(self, server, handler):
        if not self.log_path:
            return
        fields = [server, handler.command, handler.path,
                  handler.headers.get("Range", "-"), handler.headers.get("Authorization", "-")]
        with self.log_lock, open(self.log_path, "a") as out:
            out.write("\t".join(fields) + "\n")

    def describe(self, path):
        with self.meta_lock:
            if path not in self.meta:
                with open(path, "rb") as f:
                    data = f.read()
                blob = hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()
                self.meta[path] = (data, hashlib.sha256(data).hexdigest(), blob)
            return self.meta[path]


def make_handler(hub, server_name):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_HEAD(self):
            self.serve()

        def do_GET(self):
            self.serve()

        def answer(self, code, headers=(), body=b""):
            self.send_response(code)
            for key, value in headers:
                self.send_header(key, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def serve(self):
            hub.log(server_name, self)
            parts = self.path.split("?")[0].strip("/").split("/")
            try:
                if server_name == "hub":
                    self.serve_hub(parts)
                else:
                    self.serve_storage(parts)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

        def serve_hub(self, parts):
            if len(parts) < 5 or parts[2:4] != ["resolve", "main"]:
                return self.answer(404, body=b"no such route")
            owner, repo, name = parts[0], parts[1], "/".join(parts[4:])
            repo_dir = os.path.join(hub.root, owner, repo)
            if not os.path.isdir(repo_dir):
                return self.answer(401, [("X-Error-Code", "RepoNotFound")],
                                   b'{"error":"Repository not found"}')
            fault = hub.faults.take(name, ("status",))
            if fault:
                return self.answer(int(fault["code"]), body=b'{"error":"injected"}')
            path = os.path.join(repo_dir, name)
            if not os.path.isfile(path):
                return self.answer(404, [("X-Error-Code", "EntryNotFound")],
                                   b'{"error":"Entry not found"}')
            if hub.faults.take(name, ("html",)):
                return self.answer(200, [("Content-Type", "text/html")],
                                   b"<!DOCTYPE html><html><body>Please log in</body></html>")
            data, sha256, blob = hub.describe(path)
            bad = hub.faults.take(name, ("badsha",)) is not None
            if name.endswith(".safetensors"):
                digest = ("0" * 64) if bad else sha256
                scheme = hub.storage_scheme
                if hub.faults.take(name, ("insecure-redirect",)):
                    scheme = "http"
                location = "%s://127.0.0.1:%d/storage/%s/%s/%s?signature=x" % (
                    scheme, hub.storage_port, owner, repo, name)
                return self.answer(302, [("Location", location),
                                         ("X-Linked-Size", str(len(data))),
                                         ("X-Linked-Etag", '"%s"' % digest),
                                         ("ETag", '"%s"' % digest)])
            fault = hub.faults.take(name, ("bare", "nosize"))
            if fault:
                return self.send_unsized(data, sha256, fault)
            etag = ("0" * 40) if bad else blob
            self.send_body(name, data, [("ETag", '"%s"' % etag)])

        def serve_storage(self, parts):
            if len(parts) < 4 or parts[0] != "storage":
                return self.answer(404, body=b"no such object")
            name = "/".join(parts[3:])
            path = os.path.join(hub.root, parts[1], parts[2], name)
            if not os.path.isfile(path):
                return self.answer(404, body=b"no such object")
            fault = hub.faults.take(name, ("storage-status",))
            if fault:
                return self.answer(int(fault["code"]), body=b"injected")
            data, sha256, _ = hub.describe(path)
            self.send_body(name, data, [("ETag", '"%s"' % sha256)])

        def send_unsized(self, data, sha256, fault):
            body = data + b"x" * int(fault.get("extra", "0"))
            if "after" in fault:
                body = body[:int(fault["after"])]
            self.send_response(200)
            if fault["action"] == "nosize":
                self.send_header("ETag", '"%s"' % sha256)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            if self.command != "HEAD":
                self.wfile.write(body)

        def send_body(self, name, data, headers):
            start = 0
            requested = self.headers.get("Range", "")
            if requested.startswith("bytes=") and requested.endswith("-"):
                start = int(requested[6:-1])
            if self.command == "GET" and hub.faults.take(name, ("ignore-range",)):
                start = 0
                requested = ""
            if start >= len(data) and requested:
                return self.answer(416, [("Content-Range", "bytes */%d" % len(data))])
            body = data[start:]
            if self.command == "GET" and hub.faults.take(name, ("corrupt",)) and body:
                middle = len(body) // 2
                body = body[:middle] + bytes([body[middle] ^ 0xFF]) + body[middle + 1:]
            if self.command == "GET" and hub.faults.take(name, ("pad",)):
                body = body + b"x" * 1000
            self.send_response(206 if requested else 200)
            for key, value in headers:
                self.send_header(key, value)
            if requested:
                self.send_header("Content-Range",
                                 "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command == "HEAD":
                return
            fault = hub.faults.take(name, ("drop", "stall", "delay", "dribble"))
            if fault and fault["action"] == "delay":
                self.wfile.flush()
                deadline = time.monotonic() + float(fault["seconds"])
                until = fault.get("until")
                while time.monotonic() < deadline and not (until and os.path.exists(until)):
                    time.sleep(0.02)
            if fault and fault["action"] == "dribble":
                step, pause = int(fault.get("bytes", "1500")), float(fault.get("seconds", "0.5"))
                for offset in range(0, len(body), step):
                    self.wfile.write(body[offset:offset + step])
                    self.wfile.flush()
                    time.sleep(pause)
                return
            if fault and fault["action"] in ("drop", "stall"):
                self.wfile.write(body[:int(fault["after"])])
                self.wfile.flush()
                if fault["action"] == "stall":
                    time.sleep(float(fault.get("seconds", "30")))
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            for offset in range(0, len(body), CHUNK):
                self.wfile.write(body[offset:offset + CHUNK])

    return Handler


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--log")
    parser.add_argument("--fault", action="append", default=[])
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    hub = Hub(args.root, Faults(args.fault), args.log)
    servers = []
    for name in ("hub", "storage"):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(hub, name))
        server.daemon_threads = True
        servers.append(server)
    hub.storage_port = servers[1].server_address[1]
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        for server in servers:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        hub.storage_scheme = "https"
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (servers[0].server_address[1], hub.storage_port), flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
