"""Retirements through `multiTill` against the simulator, over real HTTP: a retirement
fences its targets so that a late `submit` of them is refused and never applied."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_gateway_sim import SimulatorCase  # noqa: E402
from test_sale_jobs import local_sale, transfer  # noqa: E402
from test_refund_jobs import process  # noqa: E402

FENCED = "Операцията е приключена и не може да бъде приложена."


def retire(operation, *requests, sale_id=None):
    transfers = [r["job"] for r in requests]
    job = {"kind": "retire", "operationId": operation, "saleId": sale_id or transfers[0]["sale"]["id"],
           "operator": "Ана", "note": "Не е приета", "deviceId": "till-a", "tillName": "Каса 1",
           "transfers": transfers}
    return {"key": "k", "action": "multiTill", "job": job}


def refund_retire(operation, target, request_id="rq-1"):
    job = {"kind": "refundRetire", "operationId": operation, "operator": "Ана", "note": "Отказан",
           "requestId": request_id, "targetOperationId": target, "deviceId": "till-a", "tillName": "Каса 1"}
    return {"key": "k", "action": "multiTill", "job": job}


class RetireJobs(SimulatorCase):
    def send(self, request):
        status, _, raw = self.run_action(request)
        self.assertEqual(200, status, raw)
        return self.reply_of(raw)

    def receipt(self, request):
        """The reply's own members, without those every reply carries."""
        return {k: v for k, v in self.send(request).items() if k not in ("ok", "gatewayVersion", "protocol")}

    def applications(self):
        return self.control("applications")["applications"]

    def test_a_retired_transfer_is_fenced_and_never_applied(self):
        first, second = transfer(local_sale("s-1")), transfer(local_sale("s-2"))
        self.control("outcome", {"action": "importReserve", "state": "conflict", "times": 0})
        self.assertEqual("conflict", self.send(first)["state"])
        self.call("DELETE", "/_control/outcomes")

        reply = self.receipt(retire("retire-op-0001", first, second))
        self.assertEqual({"operationId": "retire-op-0001", "state": "retired", "error": "",
                          "saleIds": ["s-1", "s-2"]}, reply)
        self.assertEqual(reply, self.receipt(retire("retire-op-0001", first, second)))  # a repeat: the first answer

        # The old jobs still in a queue somewhere are refused and leave the shared ledger as it was.
        for old in (first, second):
            answer = self.send(old)
            self.assertEqual(("conflict", FENCED), (answer["state"], answer["error"]))
        shared = {row["id"] for row in self.send({"key": "k", "action": "list"})["sales"]}
        self.assertFalse({"s-1", "s-2"} & shared)
        apps = self.applications()
        self.assertEqual(0, apps[second["operationId"]]["applied"])
        self.assertEqual(1, apps[second["operationId"]]["fencedRefusals"])
        self.assertEqual("retire-op-0001", apps[second["operationId"]]["fencedBy"])
        self.assertEqual(2, apps["retire-op-0001"]["attempts"])

    def test_an_applied_target_answers_applied_and_fences_nothing(self):
        sale = transfer(local_sale("s-1"))
        self.assertEqual("applied", self.send(sale)["state"])
        reply = self.send(retire("retire-op-0002", sale))
        self.assertEqual(("applied", ["s-1"]), (reply["state"], reply["saleIds"]))
        self.assertEqual("applied", self.send(sale)["state"])  # the first outcome, unchanged

    def test_refund_attempt_retirement_fences_the_processing(self):
        attempt = process()
        self.control("outcome", {"action": "process", "state": "conflict"})
        self.assertEqual("conflict", self.send(attempt)["state"])
        target = attempt["operationId"]
        reply = self.receipt(refund_retire("refund-retire-01", target))
        self.assertEqual({"operationId": "refund-retire-01", "state": "retired", "error": "",
                          "requestId": "rq-1", "targetOperationId": target}, reply)
        # A pending attempt fenced before its outcome: the late repeat is refused too.
        late = process(request_id="rq-2")
        self.control("outcome", {"action": "process", "state": "pending"})
        self.assertEqual("pending", self.send(late)["state"])
        self.send(refund_retire("refund-retire-02", late["operationId"], "rq-2"))
        self.assertEqual(FENCED, self.send(late)["error"])
        self.assertEqual(0, self.applications()[late["operationId"]]["applied"])

    def test_configured_outcomes_and_malformed_jobs(self):
        sale = transfer(local_sale("s-1"))
        self.control("outcome", {"action": "retire", "state": "conflict", "error": "Отказ"})
        self.assertEqual(("conflict", "Отказ"), (lambda r: (r["state"], r["error"]))(
            self.send(retire("retire-op-0003", sale))))
        self.assertEqual("applied", self.send(sale)["state"])  # a refused retirement fences nothing
        self.control("outcome", {"action": "refundRetire", "state": "applied"})
        self.assertEqual("applied", self.send(refund_retire("refund-retire-03", "mac_x"))["state"])
        self.assertIn("retirement", self.refused("outcome", {"action": "process", "state": "retired"}))
        for job in ({"kind": "retire", "operationId": "retire-op-0004", "saleId": "s-1", "transfers": []},
                    {"kind": "refundRetire", "operationId": "refund-retire-04", "requestId": "rq-1",
                     "targetOperationId": "mac_x", "localRequestId": "google:rq-1"},
                    {"kind": "unknown", "operationId": "x"}):
            status, _, raw = self.run_action({"key": "k", "action": "multiTill", "job": job})
            self.assertFalse(self.reply_of(raw).get("ok", True) if status == 200 else False, raw)


if __name__ == "__main__":
    unittest.main()
