"""Loopback HTTP scaffolding shared by the test servers in tools/.

A server built on it records every request it receives (except its own control routes),
applies faults queued by the tests, and answers the control routes under /_control/.
The application on top (the gateway simulator, the fake OAuth provider) only turns one
request into one reply.
"""

import argparse
import base64
import json
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_REQUEST_BODY = 64 * 1024 * 1024
CONTROL = "/_control/"

# Faults that only shape the HTTP answer; the application handles its own kinds.
TRANSPORT_FAULTS = ("status", "timeout", "drop", "raw")


class ControlError(Exception):
    """A malformed control request; answered with 400."""


class Request:
    def __init__(self, method, target, version, headers, body):
        self.method = method
        self.target = target
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path
        self.query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
        self.version = version
        self.headers = headers  # list of (name, value) exactly as received
        self.body = body

    def header(self, name):
        name = name.lower()
        for key, value in self.headers:
            if key.lower() == name:
                return value
        return None

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8")) if self.body else None
        except (UnicodeDecodeError, ValueError) as error:
            raise ControlError("body is not JSON: %s" % error)


class Reply:
    """One HTTP answer. `framing` is "length" (Content-Length), "chunked" or "close"
    (no length; the closed connection ends the body)."""

    def __init__(self, status=200, body=b"", content_type="application/json; charset=utf-8",
                 headers=None, framing="length", cut=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = [("Content-Type", content_type)] if content_type else []
        self.headers += list(headers or [])
        self.framing = framing
        self.cut = cut  # send only this many bytes of the body, then close

    @classmethod
    def json(cls, value, status=200, **kwargs):
        return cls(status, json.dumps(value, ensure_ascii=False).encode("utf-8"), **kwargs)

    @classmethod
    def text(cls, text, status=200, **kwargs):
        return cls(status, text.encode("utf-8"), content_type="text/plain; charset=utf-8", **kwargs)


class Entry(dict):
    """One recorded request; its handler thread fills it in while a test may read the record."""

    def __init__(self, lock, members):
        super().__init__(members)
        self._lock = lock

    def __setitem__(self, name, value):
        with self._lock:
            super().__setitem__(name, value)


class Fault:
    """A queued fault: applies to the next `times` matching requests (0: until reset).
    `action`, `job` (the job action a gateway request carries) and `path` narrow the
    match; `apply` says whether the request's effect happens before the fault takes the
    answer away."""

    def __init__(self, spec):
        if not isinstance(spec, dict) or not isinstance(spec.get("kind"), str):
            raise ControlError("a fault is an object with a text `kind`")
        self.spec = spec
        self.kind = spec["kind"]
        self.times = int(spec.get("times", 1))
        self.hits = 0
        self.apply = bool(spec.get("apply", self.kind == "drop"))

    def matches(self, path, action, job=None):
        if "action" in self.spec and self.spec["action"] != action:
            return False
        if "job" in self.spec and self.spec["job"] != job:
            return False
        if "path" in self.spec and not path.startswith(self.spec["path"]):
            return False
        return True

    def describe(self):
        return dict(self.spec, hits=self.hits)


def pad_json(body, size):
    """Pads a JSON text with blanks before its closing bracket to exactly `size` bytes;
    a text already as long stays as it is."""
    missing = size - len(body)
    if missing <= 0:
        return body
    end = body.rstrip().rfind(b"}")
    if end < 0:
        end = body.rstrip().rfind(b"]")
    if end < 0:
        return body + b" " * missing
    return body[:end] + b" " * missing + body[end:]


class LoopbackServer:
    """The record, the fault queue and the control routes; `app` answers the rest.

    The app provides `name`, `fault_kinds` (its own fault kinds), `reset()`, `handle(server, request, entry)` -> Reply or None
    (None: close the connection without an answer) and `control(server, request)` ->
    Reply or None (None: not one of its routes); optionally `prepare_fault(spec)`, which
    may refuse a queued fault with ControlError or fill in its defaults."""

    def __init__(self, app, host="127.0.0.1", port=0, verbose=False):
        self.app = app
        self.lock = threading.RLock()
        self.verbose = verbose
        self.requests = []
        self.faults = []
        self.release = threading.Event()
        server_class = _Server6 if ":" in host else _Server
        self.httpd = server_class((host, port), _Handler)
        self.httpd.loopback = self
        self.host = host
        self.port = self.httpd.server_address[1]
        self.thread = None

    @property
    def base_url(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "http://%s:%d" % (host, self.port)

    # --- life

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def reset(self):
        with self.lock:
            self.requests = []
            self.faults = []
            self.release.set()  # wake every answer held by a time-out
            self.release = threading.Event()
            self.app.reset()

    # --- faults

    def add_faults(self, specs):
        specs = specs if isinstance(specs, list) else [specs]
        faults = [Fault(spec) for spec in specs]
        kinds = TRANSPORT_FAULTS + tuple(self.app.fault_kinds)
        for fault in faults:
            if fault.kind not in kinds:
                raise ControlError("fault kind %r is not one of %s" % (fault.kind, ", ".join(kinds)))
            if hasattr(self.app, "prepare_fault"):
                self.app.prepare_fault(fault.spec)  # the app checks and completes its own kinds
        with self.lock:
            self.faults.extend(faults)
            return len(self.faults)

    def take_fault(self, path, action=None, job=None):
        with self.lock:
            for fault in self.faults:
                if fault.matches(path, action, job):
                    fault.hits += 1
                    if fault.times and fault.hits >= fault.times:
                        self.faults.remove(fault)
                    return fault
        return None

    def transport_reply(self, fault, request, normal=None):
        """The answer of a transport fault, or None for no answer at all. `normal` is
        the answer the request would have had (used by `raw` without a body)."""
        spec = fault.spec
        if fault.kind == "status":
            status = int(spec.get("status", 503))
            headers = [tuple(pair) for pair in spec.get("headers", [])]
            if 300 <= status < 400 and not any(k.lower() == "location" for k, _ in headers):
                # Back to the same address: a client that follows it sends the request twice.
                headers.append(("Location", self.base_url + request.target))
            body = spec.get("body", "HTTP %d from the simulator" % status)
            return Reply(status, body, content_type=spec.get("contentType", "text/plain; charset=utf-8"),
                         headers=headers)
        if fault.kind == "timeout":
            self.release.wait(float(spec.get("seconds", 3600)))
            return None
        if fault.kind == "drop":
            return None
        if fault.kind == "raw":
            if "bodyBase64" in spec:
                body = base64.b64decode(spec["bodyBase64"])
            elif "body" in spec:
                body = spec["body"]
            else:
                body = normal.body if normal else b""
            return Reply(int(spec.get("status", 200)), body,
                         content_type=spec.get("contentType", "application/json; charset=utf-8"),
                         headers=[tuple(pair) for pair in spec.get("headers", [])])
        raise ControlError("unknown fault kind %r" % fault.kind)

    @staticmethod
    def shape(reply, fault):
        """Options that any fault may carry besides its kind: `size` pads a JSON body to
        that many bytes, `framing` changes how the body is delimited, `cut` closes the
        connection after that many bytes of the body, `delay` waits."""
        if fault is None or reply is None:
            return reply
        if "size" in fault.spec:
            reply.body = pad_json(reply.body, int(fault.spec["size"]))
        if "framing" in fault.spec:
            reply.framing = fault.spec["framing"]
        if "cut" in fault.spec:
            reply.cut = int(fault.spec["cut"])
        if "delay" in fault.spec:
            time.sleep(float(fault.spec["delay"]))
        return reply

    # --- record

    def record(self, request):
        try:
            text = request.body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        entry = Entry(self.lock, {
            "seq": 0,
            "time": time.time(),
            "method": request.method,
            "target": request.target,
            "path": request.path,
            "version": request.version,
            "headers": [list(pair) for pair in request.headers],
            "body": text,
            "bodyBase64": base64.b64encode(request.body).decode("ascii"),
            "fault": None,
            "status": None,
        })
        with self.lock:
            dict.__setitem__(entry, "seq", len(self.requests) + 1)
            self.requests.append(entry)
        return entry

    def snapshot_requests(self, since=0):
        with self.lock:
            return json.loads(json.dumps([e for e in self.requests if e["seq"] > since]))

    # --- dispatch

    def dispatch(self, request):
        if request.path.startswith(CONTROL):
            try:
                return self.control(request)
            except ControlError as error:
                return Reply.json({"error": str(error)}, 400)
        entry = self.record(request)
        try:
            reply = self.app.handle(self, request, entry)
        except ControlError as error:
            reply = Reply.json({"error": str(error)}, 500)
        entry["status"] = reply.status if reply else None
        return reply

    def control(self, request):
        route = request.path[len(CONTROL):]
        if route == "health" and request.method == "GET":
            return Reply.json({"ok": True, "name": self.app.name, "port": self.port})
        if route == "requests" and request.method == "GET":
            since = int(dict(request.query).get("since", "0"))
            return Reply.json({"requests": self.snapshot_requests(since)})
        if route == "fault" and request.method == "POST":
            return Reply.json({"ok": True, "queued": self.add_faults(request.json())})
        if route == "faults" and request.method == "GET":
            with self.lock:
                return Reply.json({"faults": [f.describe() for f in self.faults]})
        if route == "faults" and request.method == "DELETE":
            with self.lock:
                self.faults = []
            return Reply.json({"ok": True})
        if route == "reset" and request.method == "POST":
            self.reset()
            return Reply.json({"ok": True})
        if route == "shutdown" and request.method == "POST":
            threading.Thread(target=self.stop, daemon=True).start()
            return Reply.json({"ok": True})
        reply = self.app.control(self, request)
        if reply is None:
            return Reply.json({"error": "no control route %s %s" % (request.method, request.path)}, 404)
        return reply


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class _Server6(_Server):
    address_family = socket.AF_INET6


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline or len(self.raw_requestline) > 65536:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.close_connection = True  # one request per connection keeps the record exact
            body = self._read_body()
            if body is None:
                return
            loopback = self.server.loopback
            request = Request(self.command, self.path, self.request_version, list(self.headers.items()), body)
            reply = loopback.dispatch(request)
            if reply is not None:
                self._write(reply)
            self.wfile.flush()
        except (ConnectionError, socket.timeout):
            self.close_connection = True

    def _read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            chunks, total = [], 0
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                total += size
                if total > MAX_REQUEST_BODY:
                    self.send_error(413)
                    return None
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_REQUEST_BODY:
            self.send_error(413)
            return None
        return self.rfile.read(length) if length else b""

    def _write(self, reply):
        self.send_response_only(reply.status)
        self.send_header("Date", self.date_time_string())
        for name, value in reply.headers:
            self.send_header(name, value)
        if reply.framing == "length":
            self.send_header("Content-Length", str(len(reply.body)))
        elif reply.framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if reply.cut is not None:
            self.wfile.write(reply.body[:reply.cut])
        elif reply.framing == "chunked":
            step = 65536
            for start in range(0, len(reply.body), step):
                piece = reply.body[start:start + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(reply.body)

    def log_message(self, format, *args):
        if self.server.loopback.verbose:
            sys.stderr.write("%s %s\n" % (self.server.loopback.app.name, format % args))


def run_main(app, description, argv=None):
    """The command line shared by the tools: --host, --port, --port-file, --verbose."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--host", default="127.0.0.1", help="loopback address (127.0.0.1 or ::1)")
    parser.add_argument("--port", type=int, default=0, help="port; 0 lets the system choose")
    parser.add_argument("--port-file", help="write the chosen port to this file once listening")
    parser.add_argument("--verbose", action="store_true", help="log each request line to stderr")
    if hasattr(app, "add_arguments"):
        app.add_arguments(parser)
    args = parser.parse_args(argv)
    if args.host not in ("127.0.0.1", "::1"):
        parser.error("only loopback addresses are served")
    if hasattr(app, "configure"):
        app.configure(args)
    server = LoopbackServer(app, args.host, args.port, args.verbose)
    if hasattr(app, "started"):
        app.started(server)
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w", encoding="ascii") as handle:
            handle.write("%d\n" % server.port)
        os.replace(temporary, args.port_file)
    print("%s listening on %s" % (app.name, server.base_url), flush=True)
    # A plain flag: the handler runs on the main thread between its bytecodes, and an
    # Event set there can deadlock on the lock that the main thread's own wait holds.
    stopped = []

    def on_signal(signum, frame):
        stopped.append(signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    server.start()
    while not stopped and server.thread.is_alive():
        time.sleep(0.2)
    server.stop()
    return 0
