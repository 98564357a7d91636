"""Processing, cancelling and paying out refunds against the simulator's shared ledger, over real HTTP."""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_gateway_sim import RUN, SimulatorCase  # noqa: E402
from test_sale_jobs import NO_ANSWER, OTHER_RUN  # noqa: E402

NOW = "2026-09-15T09:30:00+03:00"


def plan(request_id):
    """A plan of one lunch and one snack of a sale of its own."""
    sale = "g-" + request_id
    day = {"saleId": sale, "date": "2026-09-14", "dayIndex": 0}
    return {"cents": 560, "coupons": [dict(day, type="Обяд", cents=360), dict(day, type="Закуска", cents=200)]}



def identity(*parts):
    return "mac_" + hashlib.sha256("|".join(parts).encode("utf-8")).hexdigest()


def google_request(request_id, **members):
    return dict({"requestId": request_id, "student": "Мила Петрова", "className": "1А",
                 "coupons": "Понеделник – 14.09.2026 → Обяд + Закуска", "status": "ВАЛИДНО", "totalCoupons": "2",
                 "refundAmount": "5,60 €", "submittedAt": "14.09.2026 07:00:00", "processed": False}, **members)


def submit(job, operation):
    return {"key": "k", "action": "submit", "operationId": operation, "job": job}


def process(request_id="rq-1", preview=None, device="till-a", attempt="1", **members):
    job = dict({"action": "process", "requestId": request_id, "operator": "Ана",
                "preview": preview or plan(request_id)}, **members)
    return submit(job, identity(device, "process", request_id, attempt))


def cancel(request_id="rq-1", preview=None, device="till-a"):
    job = {"action": "cancel", "requestId": request_id, "operator": "Бойка", "reason": " Грешка ",
           "preview": preview or plan(request_id)}
    return submit(job, identity(device, "cancel", request_id))


def settlement(total, paper):
    return {"version": 1, "totalCents": total, "paperCents": paper, "cashCents": total - paper}


def paid(request_id="rq-1", device="till-a", attempt="1", cents=560, split=None):
    operation = identity(device, "paid", request_id, attempt)
    expected = {"cents": cents, "student": "Мила Петрова", "className": "1А", "paymentOperationId": operation,
                "deviceId": device}
    if split is not None:
        expected["settlement"] = split
    return submit({"action": "paid", "requestId": request_id, "operator": "Ана", "expectedPayment": expected},
                  operation)


def record_problem(record):
    """Why the till would refuse a snapshot carrying this refund record (None: it takes it)."""
    def whole(value, low=0, high=100000000):
        return isinstance(value, int) and not isinstance(value, bool) and low <= value <= high

    def split_ok(value, cents):
        return (value is None and whole(cents, 0, 1000000)) or (
            isinstance(value, dict) and whole(cents, 0, 1000000) and whole(value.get("paperCents"), 0, 1000000)
            and value == settlement(cents, value["paperCents"]))

    coupons = record.get("coupons")
    if not isinstance(record.get("requestId"), str) or not whole(record.get("cents")) or not coupons:
        return "plan"
    if not all(isinstance(c.get(n), str) and c[n] for c in coupons for n in ("saleId", "date", "type")) or not all(
            whole(c.get("cents")) and whole(c.get("dayIndex"), 0, 4) for c in coupons):
        return "coupons"
    if sum(c["cents"] for c in coupons) != record["cents"]:
        return "sum"
    if "settlement" in record and record["settlement"] is not None and not split_ok(record["settlement"],
                                                                                   record["cents"]):
        return "settlement"
    receipt = record.get("paymentReceipt")
    if isinstance(receipt, dict) and "settlement" in receipt and not split_ok(receipt["settlement"], record["cents"]):
        return "receipt settlement"
    if not all(isinstance(record.get(n, ""), str) for n in ("student", "className", "paidAt", "paidBy")):
        return "texts"
    if record.get("cancelled", False) not in (True, False):
        return "cancelled"
    cancellation = record.get("cancellation")
    if record.get("cancelled") is True and not (isinstance(cancellation, dict) and all(
            isinstance(cancellation.get(n), str) for n in ("reason", "operator", "cancelledAt"))):
        return "cancellation"
    return None


class RefundJobs(SimulatorCase):
    def setUp(self):
        super().setUp()
        self.control("clock", {"exportedAt": NOW})
        self.control("ledger", {"requests": [google_request("rq-1"), google_request("rq-2")]})

    def send(self, request, path=RUN):
        status, _, raw = self.run_action(request, path=path)
        self.assertEqual(200, status, raw)
        return self.reply_of(raw)

    def outcome(self, request, path=RUN):
        reply = self.send(request, path)
        return reply["state"], reply["error"]

    def snapshot(self):
        snapshot = self.send({"key": "k", "action": "list"})
        for record in snapshot["records"]:
            self.assertIsNone(record_problem(record), record)
        return snapshot

    def records(self):
        return {record["requestId"]: record for record in self.snapshot()["records"]}

    def applications(self):
        return self.control("applications")["applications"]

    def test_processing_writes_the_record_once_and_marks_the_request(self):
        manual = {"requestId": "manual-1", "student": "Иво Колев", "className": "2Б", "operatorName": "Ана",
                  "allowLate": False, "days": [{"date": "2026-09-16", "lunch": "Специално меню", "snack": False},
                                               {"date": "2026-09-14", "lunch": "Обяд", "snack": True}]}
        cases = [("a shared request", process(), "Мила Петрова", "1А"),
                 ("a till's own request", process("manual-1", manual=manual), "Иво Колев", "2Б")]
        for name, request, student, class_name in cases:
            with self.subTest(name):
                request_id = request["job"]["requestId"]
                receipt = self.send(request)
                self.assertEqual({"ok": True, "gatewayVersion": 1, "protocol": 3, "operationId": request["operationId"],
                                  "state": "applied", "error": "", "requestId": request_id}, receipt)
                self.assertEqual(receipt, self.send(request), "a repeat gets the first receipt")
                self.assertEqual({"requestId": request_id, "student": student, "className": class_name,
                                  "coupons": plan(request_id)["coupons"], "cents": 560, "operator": "Ана",
                                  "createdAt": NOW},
                                 self.records()[request_id])
                entry = self.applications()[request["operationId"]]
                self.assertEqual(("submit", "process", request_id, 2, 1, None),
                                 (entry["action"], entry["kind"], entry["requestId"], entry["attempts"],
                                  entry["applied"], entry["problem"]))
        rows = {row["requestId"]: row for row in self.snapshot()["requests"]}
        self.assertEqual((True, False), (rows["rq-1"]["processed"], rows["rq-2"]["processed"]))
        own = rows["manual-1"]
        self.assertEqual(("Понеделник – 14.09.2026 → Обяд + Закуска | Сряда – 16.09.2026 → Специално меню", "3",
                          "5,60 €", True, "ВАЛИДНО", "Иво Колев", "2Б"),
                         tuple(own[name] for name in ("coupons", "totalCoupons", "refundAmount", "processed",
                                                      "status", "student", "className")))

        # Refusals leave the shared ledger as it was.
        before = self.control("ledger")
        self.control("ledger", {"requests": before["requests"] + [google_request("rq-3", processed=True)]})
        before = self.control("ledger")
        taken = {"cents": 360, "coupons": plan("rq-1")["coupons"][:1]}
        refusals = [(process(attempt="2"), "Връщането вече е обработено в Google под друга операция."),
                    (process("rq-9"), "Заявлението не е намерено в Google."),
                    (process("rq-3"), "Заявлението вече е обработено в Google."),
                    (process("rq-2", taken), "Купон от плана вече е върнат в Google."),
                    (process("rq-2", {"cents": 561, "coupons": plan("rq-2")["coupons"]}, attempt="2"),
                     "Невалидни данни за връщане."),
                    (process("manual-2", manual=dict(manual, requestId="manual-2", days=[])),
                     "Невалидно местно заявление.")]
        for request, error in refusals:
            with self.subTest(error=error):
                self.assertEqual(("conflict", error), self.outcome(request))
        self.assertEqual(before, self.control("ledger"))
        self.assertIs(False, self.send(process(""))["ok"], "a job without its request id is no job")

    def test_cancellation_of_an_unpaid_refund(self):
        self.send(process())
        self.send(process("rq-2"))
        self.send(paid("rq-2"))
        reordered = {"cents": 560, "coupons": plan("rq-1")["coupons"][::-1]}
        for request, error in [(cancel("rq-9"), "Връщането не е намерено в Google."),
                               (cancel(preview=reordered, device="till-c"),
                                "Връщането е променено в Google. Нужно е сверяване."),
                               (cancel("rq-2"), "Връщането е изплатено в Google и не може да се анулира.")]:
            with self.subTest(error=error):
                self.assertEqual(("conflict", error), self.outcome(request))
        self.assertNotIn("cancelled", self.records()["rq-1"])

        request = cancel()
        receipt = self.send(request)
        self.assertEqual(("applied", receipt), (receipt["state"], self.send(request)))
        record = self.records()["rq-1"]
        self.assertEqual((True, {"reason": "Грешка", "operator": "Бойка", "cancelledAt": NOW}),
                         (record["cancelled"], record["cancellation"]))
        # Another till's cancellation of the cancelled refund changes nothing.
        late = cancel(device="till-b")
        self.assertIs(True, self.send(late, OTHER_RUN)["alreadyCancelled"])
        self.assertEqual(record, self.records()["rq-1"])
        self.assertEqual(("conflict", "Връщането е анулирано в Google. Не изплащай сума."), self.outcome(paid()))

    def test_payout_leaves_a_receipt_naming_its_operation_once(self):
        self.send(process())
        self.send(process("rq-2"))
        split = settlement(560, 200)
        for request, error in [(paid("rq-9"), "Връщането не е намерено в Google."),
                               (paid(attempt="2", cents=500), "Сумата за изплащане се различава от Google."),
                               (paid(attempt="3", split=settlement(560, 200) | {"cashCents": 0}),
                                "Невалидно прихващане."),
                               (paid(attempt="4", split={"paperCents": "200"}), "Невалидно прихващане.")]:
            with self.subTest(error=error):
                self.assertEqual(("conflict", error), self.outcome(request))
        self.assertNotIn("paidAt", self.records()["rq-1"])

        cases = [("with a paper part", "rq-1", split), ("cash only", "rq-2", None)]
        for name, request_id, given in cases:
            with self.subTest(name):
                request = paid(request_id, split=given)
                receipt = self.send(request)
                self.assertEqual(receipt, self.send(request))
                expected = {"operationId": request["operationId"], "cents": 560}
                if given is not None:
                    expected["settlement"] = given
                self.assertEqual(("applied", NOW, expected), (receipt["state"], receipt["paidAt"],
                                                              receipt["paymentReceipt"]))
                record = self.records()[request_id]
                self.assertEqual((NOW, "Ана", expected, given),
                                 (record["paidAt"], record["paidBy"], record["paymentReceipt"],
                                  record.get("settlement")))
                self.assertEqual(1, self.applications()[request["operationId"]]["applied"])

        # A second till paying the same refund is refused; the first payout stands.
        second = paid(device="till-b")
        self.assertEqual(("conflict", "Връщането вече е изплатено в Google под друга операция."),
                         self.outcome(second, OTHER_RUN))
        entry = self.applications()[second["operationId"]]
        self.assertEqual((0, [OTHER_RUN.split("/")[3][:-4]]), (entry["applied"], entry["deployments"]))
        self.assertEqual(paid()["operationId"], self.records()["rq-1"]["paymentReceipt"]["operationId"])

    def test_switches_spoil_the_record_or_receipt_they_name(self):
        other_split = settlement(560, 100)
        cases = [("a plan with other cents", {"action": "process", "otherCents": 40},
                  lambda r: (r["cents"], r["coupons"][0]["cents"]), (600, 400)),
                 ("an unconfirmed receipt", {"action": "paid", "record": {"paymentReceiptUnconfirmed": True}},
                  lambda r: r["paymentReceiptUnconfirmed"], True),
                 ("a receipt for another amount", {"action": "paid", "receipt": {"cents": 1}},
                  lambda r: (r["paymentReceipt"]["cents"], r["cents"]), (1, 560)),
                 ("a receipt for another split", {"action": "paid", "receipt": {"settlement": other_split}},
                  lambda r: (r["paymentReceipt"]["settlement"], "settlement" in r), (other_split, False)),
                 ("a receipt of another operation", {"action": "paid", "receipt": {"operationId": "mac_other"}},
                  lambda r: r["paymentReceipt"]["operationId"], "mac_other")]
        for name, rule, seen, expected in cases:
            with self.subTest(name):
                self.control("reset", {})
                self.control("clock", {"exportedAt": NOW})
                self.control("ledger", {"requests": [google_request("rq-1")]})
                self.control("outcome", dict(rule, state="applied", requestId="rq-1"))
                self.assertEqual("applied", self.send(process())["state"])
                if rule["action"] == "paid":
                    self.assertEqual("applied", self.send(paid())["state"])
                self.assertEqual(expected, seen(self.records()["rq-1"]))
                self.assertEqual([], self.control("outcomes")["outcomes"], "the switch was used up")

        # A refusal or a pending answer writes nothing; pending is decided again on repeat.
        self.control("reset", {})
        self.control("ledger", {"requests": [google_request("rq-1")]})
        self.control("outcome", [{"action": "process", "requestId": "rq-1", "state": "pending"},
                                 {"action": "paid", "state": "conflict", "error": "Отказ за проба."}])
        request = process()
        self.assertEqual(("pending", ""), self.outcome(request))
        self.assertEqual({}, self.records())
        self.assertEqual(("applied", ""), self.outcome(request))
        self.assertEqual(("conflict", "Отказ за проба."), self.outcome(paid()))
        self.assertNotIn("paidAt", self.records()["rq-1"])
        self.assertEqual((2, 1), (self.applications()[request["operationId"]]["attempts"],
                                  self.applications()[request["operationId"]]["applied"]))

        for bad in ({"action": "process", "state": "applied", "receipt": {}},
                    {"action": "paid", "state": "conflict", "record": {}},
                    {"state": "applied", "otherCents": 1}, {"action": "cancel", "state": "applied", "record": []}):
            with self.subTest(bad=bad):
                self.refused("outcome", bad)

    def test_faults_apply_each_refund_job_exactly_once(self):
        faults = [({"kind": "drop"}, True), ({"kind": "status", "status": 503}, False),
                  ({"kind": "timeout", "seconds": 0.2}, False), ({"kind": "refuse", "error": "Lock timeout"}, False),
                  ({"kind": "status", "status": 503, "apply": True}, True)]
        steps = [("process", process), ("cancel", cancel), ("paid", paid)]
        for job, make in steps:
            for fault, applied_first in faults:
                with self.subTest(job=job, fault=fault):
                    self.control("reset", {})
                    self.control("ledger", {"requests": [google_request("rq-1")]})
                    if job != "process":
                        self.send(process())
                    request = make()
                    # Narrowed to this job, the fault leaves the earlier process alone.
                    self.control("fault", dict(fault, action="submit", job=job))
                    try:
                        status, _, raw = self.run_action(request)
                        failed = status != 200 or self.reply_of(raw)["ok"] is not True
                    except NO_ANSWER:
                        failed = True
                    self.assertTrue(failed, "the fault took the receipt away")
                    applications = self.applications()
                    self.assertEqual(1 if applied_first else 0,
                                     applications.get(request["operationId"], {}).get("applied", 0))
                    self.assertEqual("applied", self.send(request)["state"])
                    self.assertEqual("applied", self.send(request)["state"])
                    self.assertEqual(1, self.applications()[request["operationId"]]["applied"])
                    self.assertEqual(1, len(self.snapshot()["records"]))

    def test_feature_versions_follow_the_ledger_control(self):
        self.control("ledger", {"refundPaymentVersion": 0, "manualRequestsVersion": 2,
                                "remove": ["settlementVersion"]})
        snapshot = self.snapshot()
        self.assertEqual((0, 2, 1, False),
                         (snapshot["refundPaymentVersion"], snapshot["manualRequestsVersion"],
                          snapshot["refundCancellationVersion"], "settlementVersion" in snapshot))


if __name__ == "__main__":
    unittest.main()
