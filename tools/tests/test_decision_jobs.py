"""Return decisions against the simulator's shared ledger, over real HTTP."""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_gateway_sim import SimulatorCase  # noqa: E402
from test_refund_jobs import NOW, google_request, submit  # noqa: E402


def identity(text):
    return "mac_" + hashlib.sha256(text.encode("utf-8")).hexdigest()


def decision(action="resolve", request_id="rq-1", expected="", tag="1", **members):
    job = dict({"action": action, "requestId": request_id, "operator": " Ана ", "note": "",
                "originalStudent": "Мила Петрова", "originalClassName": "1А",
                "originalCoupons": "Понеделник – 14.09.2026 → Обяд + Закуска", "expectedDecisionId": expected},
               **members)
    if action == "resolve":
        job.setdefault("student", "Мила Петрова-Иванова")
        job.setdefault("className", "1А")
    return submit(job, identity(action + tag))


class DecisionJobs(SimulatorCase):
    def setUp(self):
        super().setUp()
        self.control("clock", {"exportedAt": NOW})
        self.control("ledger", {"requests": [google_request("rq-1"), google_request("rq-2", processed=True)]})

    def send(self, request):
        status, _, raw = self.run_action(request)
        self.assertEqual(200, status, raw)
        return self.reply_of(raw)

    def row(self, request_id="rq-1"):
        rows = self.send({"key": "k", "action": "list"})["requests"]
        return next(r for r in rows if r["requestId"] == request_id)

    def test_a_decision_is_written_once_into_the_shared_row(self):
        first = decision(saleIds=["g-1"])
        receipt = self.send(first)
        self.assertEqual(("applied", ""), (receipt["state"], receipt["error"]))
        self.assertEqual(receipt, self.send(first), "a repeat gets the first receipt")
        row = self.row()
        self.assertEqual({"action": "resolve", "note": "", "operator": "Ана", "createdAt": NOW,
                          "operationId": first["operationId"], "student": "Мила Петрова-Иванова",
                          "className": "1А", "saleIds": ["g-1"]}, row["decision"])
        self.assertEqual(("Мила Петрова", "1А"), (row["originalStudent"], row["originalClassName"]))
        entry = self.control("applications")["applications"][first["operationId"]]
        self.assertEqual((2, 1, None), (entry["attempts"], entry["applied"], entry["problem"]))

        # The next decision names the one it was made on; a stale one changes nothing.
        stale = self.send(decision("reject", note="дубликат", tag="2"))
        self.assertEqual("conflict", stale["state"])
        self.assertEqual(first["operationId"], self.row()["decision"]["operationId"])
        second = decision("reject", note="дубликат", expected=first["operationId"], tag="3")
        self.assertEqual("applied", self.send(second)["state"])
        self.assertEqual("reject", self.row()["decision"]["action"])
        self.assertNotIn("student", self.row()["decision"])

    def test_refusals_leave_the_row_as_it_was(self):
        cases = [("a rejection without a reason", decision("reject", note=" ")),
                 ("a resolution without a pupil", decision(student="")),
                 ("an unknown request", decision(request_id="rq-9")),
                 ("a processed request", decision(request_id="rq-2")),
                 ("repeated purchases", decision(saleIds=["g-1", "g-1"]))]
        for name, request in cases:
            with self.subTest(name):
                before = self.row(request["job"]["requestId"]) if request["job"]["requestId"] != "rq-9" else None
                reply = self.send(request)
                self.assertEqual("conflict", reply["state"])
                self.assertTrue(reply["error"])
                if before is not None:
                    self.assertEqual(before, self.row(request["job"]["requestId"]))

    def test_configured_outcomes_and_the_till_form(self):
        self.control("outcome", {"action": "reject", "state": "conflict", "error": "Отказано."})
        reply = self.send(decision("reject", note="дубликат"))
        self.assertEqual(("conflict", "Отказано."), (reply["state"], reply["error"]))
        self.assertNotIn("decision", self.row())
        self.control("outcome", {"action": "resolve", "state": "pending"})
        self.assertEqual("pending", self.send(decision())["state"])
        self.assertEqual("applied", self.send(decision())["state"], "a pending reply is decided again")
        bad = decision(tag="x")
        bad["operationId"] = "op-1"
        del bad["job"]["originalCoupons"]
        self.send(bad)
        problem = self.control("applications")["applications"]["op-1"]["problem"]
        self.assertIn("operationId is not mac_", problem)
        self.assertIn("the job has no originalCoupons", problem)


if __name__ == "__main__":
    unittest.main()
