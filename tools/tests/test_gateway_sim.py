"""The gateway simulator over real loopback HTTP."""

import base64
import hashlib
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TOOLS)
sys.dont_write_bytecode = True

import gateway_sim  # noqa: E402
from loopback import LoopbackServer  # noqa: E402

RUN = "/v1/scripts/AKfycbTestDeployment_0123456789:run"
OK = {"ok": True, "gatewayVersion": 1, "protocol": 3}
ECHO = {"action": "readRecovery", "job": {"action": "status"}}


def run_body(request):
    inner = json.dumps(request, ensure_ascii=False, separators=(",", ":"))
    outer = {"function": "desktopApiExchange", "parameters": [inner], "devMode": False}
    return json.dumps(outer, ensure_ascii=False, separators=(", ", ": ")).encode("utf-8")


def inflate_strict(data):
    """Base64 and one gzip member with nothing after it, as the till must decode them."""
    raw = base64.b64decode(data, validate=True)
    inflater = zlib.decompressobj(wbits=31)
    out = inflater.decompress(raw)
    if not inflater.eof or inflater.unused_data:
        raise ValueError("not exactly one gzip member")
    return out


class Simulator(unittest.TestCase):
    def setUp(self):
        self.server = LoopbackServer(gateway_sim.Gateway()).start()
        self.addCleanup(self.server.stop)

    def call(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def control(self, route, value=None):
        body = None if value is None else json.dumps(value).encode("utf-8")
        status, _, raw = self.call("POST" if body is not None else "GET", "/_control/" + route, body)
        self.assertEqual(200, status, raw)
        return json.loads(raw)

    def run_action(self, request, token="synthetic-local"):
        headers = {"Content-Type": "application/json; charset=utf-8"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        return self.call("POST", RUN, run_body(request), headers)

    def reply_of(self, raw):
        answer = json.loads(raw)
        self.assertIs(True, answer["done"])
        return json.loads(answer["response"]["result"])

    def test_list_plain_and_compressed_carry_the_configured_snapshot(self):
        snapshot = {"protocol": 3, "exportedAt": "2026-12-18T10:00:00Z", "requests": [],
                    "records": [], "sales": [{"id": "s1", "student": "Иван"}]}
        self.control("snapshot", snapshot)
        status, _, raw = self.run_action({"key": "k", "action": "list"})
        self.assertEqual(200, status)
        plain = self.reply_of(raw)
        self.assertEqual(dict({"ok": True, "gatewayVersion": 1}, **snapshot), plain)

        status, _, raw = self.run_action({"key": "k", "action": "list", "responseEncoding": "gzip-base64-v1"})
        wrapper = self.reply_of(raw)
        self.assertEqual(["encoding", "data"], list(wrapper))
        self.assertEqual("gzip-base64-v1", wrapper["encoding"])
        self.assertEqual(plain, json.loads(inflate_strict(wrapper["data"]).decode("utf-8")))

        self.control("config", {"compressList": False})
        _, _, raw = self.run_action({"key": "k", "action": "list", "responseEncoding": "gzip-base64-v1"})
        self.assertEqual(plain, self.reply_of(raw))

    def test_manifest_digest_follows_the_documented_example(self):
        rows = [{"id": "b", "googleRevision": "r2"}, {"id": "a", "googleRevision": "r1", "monthlyId": "m"},
                {"id": "c", "googleRevision": "r3", "monthlyId": "m"}]
        self.assertEqual("1c7f711bf0e1e4365e2bcb461ded0f0f24e3f060e91fbce1d32866641c6f1e2d",
                         gateway_sim.sales_digest(rows[:2]))
        # Above the Basic Multilingual Plane, UTF-16 code units order U+FF5E after U+1F600.
        self.assertEqual(gateway_sim.sales_digest([{"id": "\U0001F600"}, {"id": "\uFF5E"}]),
                         hashlib.sha256("4:\U0001F6000:3:\uFF5E0:".encode("utf-8")).hexdigest())
        self.control("snapshot", {"protocol": 3, "salesSpreadsheetId": "sheet", "sales": rows})
        self.control("config", {"manifest": True})
        manifest = self.reply_of(self.run_action({"action": "list"})[2])["salesManifest"]
        self.assertEqual({"version": 1, "scope": "entire-exported-journal", "sourceId": "sheet", "count": 3,
                          "logicalCount": 2}, {k: v for k, v in manifest.items() if k != "digest"})

    def test_recovery_actions_echo_what_was_sent(self):
        job = {"action": "resume", "data": {"operationId": "op-1234567890", "name": "Ана"}}
        _, _, raw = self.run_action({"key": "k", "action": "readRecovery", "job": job})
        self.assertEqual({"ok": True, "gatewayVersion": 1, "protocol": 3,
                          "echo": {"action": "readRecovery", "job": job}}, self.reply_of(raw))
        self.control("reply", {"action": "formRecovery", "members": {"state": "requested"}})
        _, _, raw = self.run_action({"key": "k", "action": "formRecovery", "data": {"x": 1}})
        reply = self.reply_of(raw)
        self.assertEqual({"action": "formRecovery", "data": {"x": 1}}, reply["echo"])
        self.assertEqual("requested", reply["state"])

    def test_record_holds_each_request_exactly_and_flags_a_wrong_body_form(self):
        self.run_action({"key": "k", "action": "list", "name": "Мая"})
        loose = json.dumps({"function": "desktopApiExchange", "devMode": False,
                            "parameters": [json.dumps({"action": "list"})]}).encode("utf-8")
        self.call("POST", RUN, loose, {"Authorization": "Bearer t"})
        first, second = self.control("requests")["requests"]
        self.assertEqual(("POST", RUN, 200), (first["method"], first["path"], first["status"]))
        self.assertIn(["Authorization", "Bearer synthetic-local"], first["headers"])
        self.assertIn(["Content-Type", "application/json; charset=utf-8"], first["headers"])
        self.assertEqual(run_body({"key": "k", "action": "list", "name": "Мая"}),
                         base64.b64decode(first["bodyBase64"]))
        self.assertEqual("list", first["action"])
        self.assertIsNone(first["problem"])
        self.assertIn("body members", second["problem"])
        self.assertIn("compact JSON", second["problem"])
        self.assertEqual([second], self.control("requests?since=1")["requests"])

    def test_bodies_that_are_no_run_call_are_refused(self):
        inner = '{"action":"list"}'
        for body in [b"not json", b"\xff{}", '{"function": "other", "parameters": ["{}"], "devMode": false}',
                     json.dumps({"function": "desktopApiExchange", "parameters": [inner, inner], "devMode": False}),
                     json.dumps({"function": "desktopApiExchange", "parameters": ['{"n":NaN}'], "devMode": False}),
                     json.dumps({"function": "desktopApiExchange", "parameters": ['{"a":1,"a":2}'],
                                 "devMode": False})]:
            with self.subTest(body=body):
                body = body if isinstance(body, bytes) else body.encode("utf-8")
                status, _, raw = self.call("POST", RUN, body, {"Authorization": "Bearer t"})
                self.assertEqual(400, status)
                self.assertEqual(400, json.loads(raw)["error"]["code"])

    def test_bearer_token_is_required(self):
        self.assertEqual(401, self.run_action({"action": "list"}, token=None)[0])
        self.control("config", {"token": "synthetic-local"})
        self.assertEqual(401, self.run_action({"action": "list"}, token="other")[0])
        self.assertEqual(200, self.run_action({"action": "list"})[0])

    def test_http_faults(self):
        for fault, status in [({"kind": "status", "status": 503}, 503),
                              ({"kind": "status", "status": 401}, 401),
                              ({"kind": "status", "status": 403}, 403),
                              ({"kind": "status", "status": 302}, 302),
                              ({"kind": "raw", "body": "{\"done\": tr"}, 200)]:
            with self.subTest(fault=fault):
                self.control("fault", fault)
                got, headers, raw = self.run_action({"action": "list"})
                self.assertEqual(status, got)
                if status == 302:
                    self.assertEqual("http://127.0.0.1:%d%s" % (self.server.port, RUN), headers["Location"])
                if fault["kind"] == "raw":
                    self.assertEqual(b"{\"done\": tr", raw)
        # Each fault took exactly one request; the next one is answered normally.
        self.assertEqual(200, self.run_action({"action": "list"})[0])
        self.assertEqual([503, 401, 403, 302, 200, 200],
                         [e["status"] for e in self.control("requests")["requests"]])

    def test_gateway_reply_faults(self):
        business = "Заявлението вече е обработено."
        cases = [({"kind": "refuse", "error": "Lock timeout"}, {"ok": False, "error": "Lock timeout"}),
                 ({"kind": "refuse", "error": business}, {"ok": False, "error": business}),
                 ({"kind": "reply", "merge": {"protocol": 2}}, dict(OK, protocol=2, echo=ECHO)),
                 ({"kind": "reply", "merge": {"ok": "true"}, "remove": ["gatewayVersion"]},
                  {"ok": "true", "protocol": 3, "echo": ECHO}),
                 ({"kind": "reply", "replace": [1, 2]}, [1, 2])]
        for fault, expected in cases:
            with self.subTest(fault=fault):
                self.control("fault", dict(fault, action="readRecovery"))
                self.run_action({"action": "list"})  # another action leaves the fault queued
                _, _, raw = self.run_action(dict(ECHO, action="readRecovery"))
                self.assertEqual(expected, self.reply_of(raw))
        self.control("fault", {"kind": "api", "answer": {"done": False}})
        self.assertEqual({"done": False}, json.loads(self.run_action({"action": "list"})[2]))
        self.control("fault", {"kind": "api", "result": 5})
        self.assertEqual(5, json.loads(self.run_action({"action": "list"})[2])["response"]["result"])

    def test_sizes_and_framing(self):
        for framing in ("length", "chunked", "close"):
            with self.subTest(framing=framing):
                self.control("fault", {"kind": "reply", "size": 3000000, "framing": framing})
                status, headers, raw = self.run_action({"action": "list"})
                self.assertEqual(3000000, len(raw))
                self.assertEqual(framing == "chunked", headers.get("Transfer-Encoding") == "chunked")
                self.assertTrue(self.reply_of(raw)["ok"])
        self.control("fault", {"kind": "reply", "cut": 10})
        with self.assertRaises(http.client.IncompleteRead):
            self.run_action({"action": "list"})

        self.control("fault", {"kind": "gzip", "inflatedBytes": 12000000})
        inflated = inflate_strict(self.reply_of(self.run_action({"action": "list"})[2])["data"])
        self.assertEqual(12000000, len(inflated))
        self.assertIs(True, json.loads(inflated)["ok"])

        for spec in ({"extraBytes": 1}, {"secondMember": True}, {"truncate": 4}, {"data": "H4sI*AAA"}):
            with self.subTest(spec=spec):
                self.control("fault", dict(spec, kind="gzip"))
                wrapper = self.reply_of(self.run_action({"action": "list"})[2])
                with self.assertRaises(Exception):
                    inflate_strict(wrapper["data"])

    def test_no_answer_faults(self):
        for fault in ({"kind": "drop"}, {"kind": "timeout", "seconds": 0.2}):
            with self.subTest(fault=fault):
                self.control("fault", fault)
                with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
                    self.run_action({"action": "list"})
        self.assertEqual([None, None], [e["status"] for e in self.control("requests")["requests"]])

    def test_a_reply_dropped_after_applying_gives_the_first_outcome_on_repeat(self):
        applied = []

        def submit(gateway, request):
            def apply():
                applied.append(request["operationId"])
                return {"operationId": request["operationId"], "state": "applied", "n": len(applied)}
            return gateway.once(request["operationId"], request, apply)

        gateway_sim.ACTIONS["testSubmit"] = submit
        self.addCleanup(gateway_sim.ACTIONS.pop, "testSubmit")
        self.control("fault", {"kind": "drop", "action": "testSubmit"})
        request = {"action": "testSubmit", "operationId": "op-0000000001"}
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.run_action(request)
        reply = self.reply_of(self.run_action(request)[2])
        self.assertEqual(("applied", 1), (reply["state"], reply["n"]))
        self.assertEqual(["op-0000000001"], applied)
        self.assertIn("op-0000000001", self.control("operations")["operations"])

    def test_reset_forgets_everything(self):
        self.control("snapshot", {"protocol": 3, "sales": [{"id": "x"}]})
        self.control("fault", {"kind": "status", "status": 500, "times": 0})
        self.run_action({"action": "list"})
        self.control("reset", {})
        self.assertEqual([], self.control("requests")["requests"])
        self.assertEqual([], self.reply_of(self.run_action({"action": "list"})[2])["sales"])


class CommandLine(unittest.TestCase):
    def test_port_zero_writes_the_port_file_and_stops_on_sigterm(self):
        with tempfile.TemporaryDirectory() as folder:
            port_file = os.path.join(folder, "port")
            process = subprocess.Popen([os.path.join(TOOLS, "gateway-sim"), "--port", "0", "--port-file", port_file],
                                       stdout=subprocess.PIPE, text=True)
            try:
                line = process.stdout.readline()
                with open(port_file, encoding="ascii") as handle:
                    port = int(handle.read())
                self.assertIn("http://127.0.0.1:%d" % port, line)
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                connection.request("GET", "/_control/health")
                self.assertEqual("gateway-sim", json.loads(connection.getresponse().read())["name"])
                connection.close()
            finally:
                process.send_signal(signal.SIGTERM)
                self.assertEqual(0, process.wait(timeout=5))
                process.stdout.close()


if __name__ == "__main__":
    unittest.main()
