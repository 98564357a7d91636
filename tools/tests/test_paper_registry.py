"""The shared paper-return registry behind `commonTest`, over real HTTP."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_gateway_sim import SimulatorCase  # noqa: E402


def request(request_id, coupons="Понеделник – 14.09.2026 → Обяд + Закуска", **members):
    return dict({"requestId": request_id, "student": "Мила Петрова", "className": "1А", "coupons": coupons,
                 "status": "ВАЛИДНО", "processed": False}, **members)


class PaperRegistry(SimulatorCase):
    def setUp(self):
        super().setUp()
        self.control("ledger", {"requests": [request("rq-1"), request("rq-2"),
                                             request("rq-3", "Вторник – 15.09.2026 → Обяд")]})
        self.count = 0

    def common(self, method, *args):
        job = {"method": method, "args": list(args), "deviceId": "dev-1", "tillName": "Каса 1"}
        _, _, raw = self.run_action({"key": "k", "action": "commonTest", "job": job})
        return self.reply_of(raw)

    def op(self):
        self.count += 1
        return "paper-op-%04d" % self.count

    def process(self, request_id, references, operation=None):
        seen = self.common("getPaperReturnPreview", request_id)
        coupons = [dict(c, reference=r, cents=300) for c, r in zip(seen["coupons"], references)]
        data = {"operationId": operation or self.op(), "requestId": request_id, "revision": seen["revision"],
                "operator": "Ана", "reason": "Хартия", "confirmedPaper": True, "coupons": coupons}
        return data, self.common("processPaperReturn", data)

    def test_process_pay_and_repeat_answer_once_with_the_revision_moving_on(self):
        seen = self.common("getPaperReturnPreview", "google:rq-1")
        self.assertEqual("common-test", seen["environment"])
        self.assertEqual([{"date": "2026-09-14", "type": "Обяд"}, {"date": "2026-09-14", "type": "Закуска"}],
                         seen["coupons"])
        data, done = self.process("rq-1", ["A-1", "A-2"])
        self.assertTrue(done["applied"])
        self.assertEqual(1, done["registryRevision"])
        self.assertEqual(600, done["record"]["cents"])
        self.assertEqual(done, self.common("processPaperReturn", data))  # a repeat: the first answer

        pay = {"operationId": self.op(), "requestId": "rq-1", "revision": 1, "cents": 600, "operator": "Ана",
               "reason": "Изплатено", "cashGiven": True}
        paid = self.common("payPaperReturn", pay)
        self.assertEqual((True, 2, 2), (paid["applied"], paid["registryRevision"], paid["record"]["revision"]))
        again = dict(pay, operationId=self.op())
        self.assertEqual("Сумата или записът е променен. Прегледай отново.",
                         self.common("payPaperReturn", again)["reason"])
        self.assertEqual({"ok": False, "error": "Повторен номер с различни данни."},
                         {k: v for k, v in self.common("payPaperReturn", dict(pay, cents=1)).items()
                          if k in ("ok", "error")})

        ledger = self.common("getPaperReturnLedger")
        self.assertEqual((1, 2, "common-test"),
                         (ledger["commonTestRegistryVersion"], ledger["registryRevision"], ledger["environment"]))
        self.assertEqual(["rq-1"], [r["requestId"] for r in ledger["paperRecords"]])

    def test_claims_hold_references_and_pupil_days_across_requests(self):
        self.process("rq-1", ["A-1", "A-2"])
        _, reused = self.process("rq-3", ["a-1"])
        self.assertFalse(reused["applied"])
        self.assertEqual("Купонът или денят вече участва в хартиено връщане. Провери историята.", reused["reason"])
        _, same_day = self.process("rq-2", ["B-1", "B-2"])
        self.assertEqual("Купонът или денят вече участва в хартиено връщане. Провери историята.", same_day["reason"])
        self.assertEqual(1, self.common("getPaperReturnLedger")["registryRevision"])

    def test_retirement_and_the_snapshot_when_asked(self):
        self.assertNotIn("paperRecords", self.control("snapshot"))
        self.control("ledger", {"commonTestRegistryVersion": 1})
        seen = self.common("getReturnAttemptPreview", "rq-2")
        retired = self.common("retireReturnAttempt", {"operationId": self.op(), "requestId": "rq-2",
                                                      "revision": seen["revision"], "operator": "Ана",
                                                      "reason": "Спрян"})
        self.assertEqual("retired", retired["receipt"]["state"])
        snapshot = self.control("snapshot")
        self.assertEqual(1, snapshot["registryRevision"])
        self.assertEqual(["rq-2"], [c["requestId"] for c in snapshot["returnAttemptClosures"]])
        self.assertEqual({"ok": False, "error": "Непознат TEST метод."},
                         {k: v for k, v in self.common("saveSale").items() if k in ("ok", "error")})


if __name__ == "__main__":
    unittest.main()
