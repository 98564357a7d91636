"""The gateway simulator over real loopback HTTP."""

import base64
import datetime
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
import shared_ledger  # noqa: E402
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


class SimulatorCase(unittest.TestCase):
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

    def run_action(self, request, token="synthetic-local", path=RUN):
        headers = {"Content-Type": "application/json; charset=utf-8"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        return self.call("POST", path, run_body(request), headers)

    def reply_of(self, raw):
        answer = json.loads(raw)
        self.assertIs(True, answer["done"])
        return json.loads(answer["response"]["result"])

    def refused(self, route, value):
        status, _, raw = self.call("POST", "/_control/" + route, json.dumps(value).encode("utf-8"))
        self.assertEqual(400, status, raw)
        return json.loads(raw)["error"]


class Simulator(SimulatorCase):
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
        self.assertEqual(400, self.call("POST", "/_control/fault", b'{"kind": "stauts"}')[0])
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
        self.control("ledger", {"sales": [{"id": "x"}]})
        self.control("snapshot", {"noManifest": True})
        self.control("clock", {"exportedAt": "2030-01-01T00:00:00+02:00"})
        self.control("fault", {"kind": "status", "status": 500, "times": 0})
        self.run_action({"action": "list"})
        self.control("reset", {})
        self.assertEqual([], self.control("requests")["requests"])
        snapshot = self.reply_of(self.run_action({"action": "list"})[2])
        self.assertEqual([], snapshot["sales"])
        self.assertIn("salesManifest", snapshot)
        self.assertLess(snapshot["exportedAt"], "2030")


def monday_sale(sale_id, **members):
    row = {"id": sale_id, "name": "Мила Петрова", "className": "3А", "status": "active",
           "created": "2026-09-14T08:00:00+03:00", "employee": "Ана", "week": "2026-09-14",
           "days": [{"lunch": "Обяд", "snack": False}] + [{"lunch": "", "snack": False}] * 4, "total": 360}
    row.update(members)
    return row


class Snapshot(SimulatorCase):
    """`list` built from the shared ledger, and the switches that spoil one snapshot."""

    def list(self, compressed=True, path=RUN):
        request = {"key": "k", "action": "list"}
        if compressed:
            request["responseEncoding"] = "gzip-base64-v1"
        status, _, raw = self.run_action(request, path=path)
        self.assertEqual(200, status, raw)
        reply = self.reply_of(raw)
        if compressed:
            self.assertEqual(["encoding", "data"], list(reply))
            reply = json.loads(inflate_strict(reply["data"]).decode("utf-8"))
        return reply

    def test_list_carries_the_shared_ledger_plain_and_compressed(self):
        request = {"requestId": "R1", "student": "Мила Петрова", "processed": False}
        record = {"requestId": "R0", "cents": 0, "coupons": []}
        self.control("ledger", {"sales": [monday_sale("s1")], "requests": [request], "records": [record],
                                "googleWeekStart": "2026-09-14"})
        self.control("clock", {"exportedAt": "2026-09-14T10:00:00+03:00"})
        plain = self.list(compressed=False)
        self.assertEqual(plain, self.list())
        self.assertEqual(plain, dict(OK, **self.control("snapshot")))
        self.assertEqual(dict(OK, exportedAt="2026-09-14T10:00:00+03:00"),
                         {name: plain[name] for name in ("ok", "gatewayVersion", "protocol", "exportedAt")})
        self.assertEqual(([request], [record], [], [dict(monday_sale("s1"), googleRevision="r1")]),
                         (plain["requests"], plain["records"], plain["requestArchives"], plain["sales"]))
        self.assertEqual("2026-09-14", plain["googleWeekStart"])
        # Defaults a till can work with: every feature on, the synthetic sales spreadsheet.
        self.assertEqual((1, 1, 2), (plain["reserveSalesImportVersion"], plain["requestArchiveVersion"],
                                     plain["localMonthlyProofVersion"]))
        with open(os.path.join(TOOLS, "..", "resources", "resource-environments.json"), encoding="utf-8") as handle:
            sheet = json.load(handle)["environments"]["test"]["salesSheetId"]
        self.assertEqual(sheet, plain["salesSpreadsheetId"])
        self.assertNotIn("registryRevision", plain)

        # Another till, another deployment: the same ledger.
        other = "/v1/scripts/AKfycbOtherTill_9876543210abcdef:run"
        self.assertEqual(plain, self.list(path=other))

        self.control("ledger", {"requestArchiveVersion": 0, "remove": ["reserveSalesImportVersion"],
                                "registryRevision": 4, "environment": "common-test"})
        changed = self.list()
        self.assertNotIn("requestArchives", changed)
        self.assertNotIn("reserveSalesImportVersion", changed)
        self.assertEqual((4, "common-test"), (changed["registryRevision"], changed["environment"]))

    def test_manifest_follows_the_documented_digest_and_counts_purchases(self):
        self.assertEqual("1c7f711bf0e1e4365e2bcb461ded0f0f24e3f060e91fbce1d32866641c6f1e2d",
                         shared_ledger.sales_digest([{"id": "b", "googleRevision": "r2"},
                                                   {"id": "a", "googleRevision": "r1"}]))
        # Above the Basic Multilingual Plane, UTF-16 code units order U+FF5E after U+1F600.
        self.assertEqual(shared_ledger.sales_digest([{"id": "\uFF5E"}, {"id": "\U0001F600"}]),
                         hashlib.sha256("4:\U0001F6000:3:\uFF5E0:".encode("utf-8")).hexdigest())

        self.control("ledger", {"sales": [{"id": "b", "googleRevision": "r2"}, {"id": "a", "googleRevision": "r1"}],
                                "salesSpreadsheetId": "sheet"})
        self.assertEqual({"version": 1, "scope": "entire-exported-journal", "sourceId": "sheet", "count": 2,
                          "logicalCount": 2,
                          "digest": "1c7f711bf0e1e4365e2bcb461ded0f0f24e3f060e91fbce1d32866641c6f1e2d"},
                         self.list()["salesManifest"])
        # The two weeks of one monthly purchase are one purchase.
        self.control("ledger", {"upsertSales": [monday_sale("m-1", monthlyId="M1"), monday_sale("m-2", monthlyId="M1"),
                                                monday_sale("M1")]})
        manifest = self.list()["salesManifest"]
        self.assertEqual((5, 4), (manifest["count"], manifest["logicalCount"]))

    def test_google_revisions_follow_changes_of_a_row(self):
        def revisions():
            return {row["id"]: row.get("googleRevision") for row in self.list()["sales"]}

        self.control("ledger", {"sales": [monday_sale("a"), monday_sale("b", googleRevision="own")]})
        self.assertEqual({"a": "r1", "b": "own"}, revisions())
        self.control("ledger", {"upsertSales": [monday_sale("a")]})
        self.assertEqual("r1", revisions()["a"], "an unchanged row keeps its revision")
        self.control("ledger", {"sales": [monday_sale("a", status="cancelled"), monday_sale("c", googleRevision=None)]})
        self.assertEqual({"a": "r2", "c": None}, revisions())
        self.control("ledger", {"removeSales": ["c"]})
        self.assertEqual({"a": "r2"}, revisions())

        for change in ({"sales": [monday_sale("x"), monday_sale("x")]}, {"upsertSales": [{"name": "no id"}]},
                       {"sales": [monday_sale("y")], "reserveSaleImportVersion": 1}, {"requests": {}},
                       {"remove": ["sales"]}):
            with self.subTest(change=change):
                self.refused("ledger", change)
        self.assertEqual(["a"], [row["id"] for row in self.control("ledger")["sales"]], "a refusal changes nothing")

    def test_exported_at_never_goes_back(self):
        live = datetime.datetime.fromisoformat(self.list()["exportedAt"])
        self.assertIsNotNone(live.tzinfo)

        self.control("clock", {"exportedAt": "2030-03-02T09:00:00+02:00"})
        self.assertEqual(["2030-03-02T09:00:00+02:00"] * 2, [self.list()["exportedAt"] for _ in range(2)])
        self.control("clock", {"advance": 1})
        self.assertEqual("2030-03-02T09:00:01+02:00", self.list()["exportedAt"])
        self.refused("clock", {"exportedAt": "2030-03-02T09:00:00+02:00"})
        self.refused("clock", {"exportedAt": "2030-03-02T09:00:05"})  # no offset
        # Back on the computer's clock, which is earlier: the last time answered stays.
        self.control("clock", {"exportedAt": None})
        self.assertEqual("2030-03-02T09:00:01+02:00", self.list()["exportedAt"])

        self.control("snapshot", {"olderExportedAt": True})
        older = datetime.datetime.fromisoformat(self.list()["exportedAt"])
        self.assertEqual(datetime.datetime.fromisoformat("2030-03-02T09:00:00+02:00"), older)
        self.control("snapshot", {})
        self.assertEqual("2030-03-02T09:00:01+02:00", self.list()["exportedAt"])

    def test_switches_spoil_the_snapshot_they_name(self):
        self.control("ledger", {"sales": [monday_sale("a"), monday_sale("b")], "salesSpreadsheetId": "sheet"})
        honest = self.list()
        digest = honest["salesManifest"]["digest"]
        only_b = [row for row in honest["sales"] if row["id"] == "b"]

        def manifest(snapshot):
            return snapshot.get("salesManifest")

        cases = [
            ({"dropSale": "a"}, lambda s: (s["sales"], manifest(s)["count"], manifest(s)["digest"]),
             (only_b, 1, shared_ledger.sales_digest(only_b))),
            ({"dropSale": True, "manifestOver": "ledger"}, lambda s: ([r["id"] for r in s["sales"]], manifest(s)),
             (["a"], honest["salesManifest"])),
            ({"wrongDigest": True}, lambda s: (len(manifest(s)["digest"]), manifest(s)["digest"] == digest),
             (64, False)),
            ({"wrongDigest": "00"}, lambda s: manifest(s)["digest"], "00"),
            ({"salesSpreadsheetId": "another"}, lambda s: (s["salesSpreadsheetId"], manifest(s)["sourceId"]),
             ("another", "another")),
            ({"sourceId": "another"}, lambda s: (s["salesSpreadsheetId"], manifest(s)["sourceId"]),
             ("sheet", "another")),
            ({"noManifest": True}, lambda s: "salesManifest" in s, False),
            ({"manifest": {"logicalCount": 1, "scope": "week"}},
             lambda s: (manifest(s)["count"], manifest(s)["logicalCount"], manifest(s)["scope"]), (2, 1, "week")),
            ({"exportedAt": None}, lambda s: "exportedAt" in s, False),
            ({"exportedAt": "yesterday"}, lambda s: s["exportedAt"], "yesterday"),
        ]
        for switches, read, expected in cases:
            with self.subTest(switches=switches):
                self.control("snapshot", switches)
                self.assertEqual(expected, read(self.list()))
        self.control("snapshot", {})
        self.assertEqual(honest["salesManifest"], manifest(self.list()))

        # As a fault the switches spoil one `list` only, whatever other actions come between.
        self.control("fault", {"kind": "snapshot", "dropSale": "b"})
        self.run_action(ECHO)
        self.assertEqual(["a"], [row["id"] for row in self.list()["sales"]])
        self.assertEqual(["a", "b"], [row["id"] for row in self.list()["sales"]])

        for switches in ({"dropSales": "a"}, {"dropSale": 5}, {"oversize": ["paperRecords"]},
                         {"olderExportedAt": -1}, {"manifestOver": "all"}):
            with self.subTest(refused=switches):
                self.refused("snapshot", switches)
                self.refused("fault", dict(switches, kind="snapshot"))

    def test_oversized_lists_fail_only_on_their_bound(self):
        self.control("ledger", {"sales": [monday_sale("a")]})
        self.control("snapshot", {"oversize": ["requests", "records", "requestArchives", "sales"]})
        status, _, raw = self.run_action({"action": "list", "responseEncoding": "gzip-base64-v1"})
        # Inside the transport's limits, so the till sees the lists, not a broken reply.
        self.assertLessEqual(len(raw), 3000000)
        inflated = inflate_strict(self.reply_of(raw)["data"])
        self.assertLessEqual(len(inflated), 12000000)
        snapshot = json.loads(inflated)
        self.assertEqual((10001, 10001, 10001, 50001),
                         tuple(len(snapshot[name]) for name in ("requests", "records", "requestArchives", "sales")))
        self.assertEqual(monday_sale("a", googleRevision="r1"), snapshot["sales"][0])
        self.assertEqual(50001, len({row["id"] for row in snapshot["sales"]}))
        self.assertEqual(50001, snapshot["salesManifest"]["count"])
        self.control("snapshot", {"oversize": {"sales": 3}})
        self.assertEqual(3, len(self.list()["sales"]))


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
