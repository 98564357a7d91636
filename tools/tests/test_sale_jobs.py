"""Transfers and changes of sales against the simulator's shared ledger, over real HTTP."""

import hashlib
import http.client
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_gateway_sim import RUN, SimulatorCase  # noqa: E402

OTHER_RUN = "/v1/scripts/AKfycbOtherTill_9876543210abcdef:run"
STALE = "[SALE_ACTION_REQUIRED] Поръчката е променена или отменена. Обновете продажбите."
PRICES = {"Обяд": 360, "Пържола": 450, "Кюфте": 450, "Кебапче": 450, "Закуска": 200}
NO_ANSWER = (http.client.RemoteDisconnected, ConnectionError)


def canonical(value):
    return json.dumps(value, sort_keys=True, ensure_ascii=False, separators=(", ", ": "))


def digest(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def local_sale(sale_id, device="till-a", grade=1, letter="А"):
    return {"id": sale_id, "student": "p-" + sale_id, "name": "Мила Петрова", "grade": grade, "letter": letter,
            "week": "2026-09-14", "days": [{"lunch": "Обяд", "snack": True}] + [{"lunch": "", "snack": False}] * 4,
            "prices": PRICES, "total": 560, "status": "active", "revision": 1, "source": device,
            "created": "2026-09-14T08:00:00.123+03:00", "employee": "Ана"}


def transfer(sale, device="till-a", till="Каса 1"):
    """A transfer request as a till sends it: the identity is the digest of the job's text."""
    events = [{"id": 1, "at": sale["created"], "employee": "Ана", "kind": "sale", "target": sale["id"],
               "before": "null", "after": json.dumps(sale, ensure_ascii=False)}]
    job = {"action": "importReserve", "batchId": "b-" + sale["id"], "device": device, "events": events,
           "operator": "Ана", "reviewedSignature": digest(canonical([sale, events])), "sale": sale,
           "tillName": till}
    return {"key": "k", "action": "submit", "operationId": "mac_" + digest(canonical(job)), "job": job}


def change(change_id, target, revision, operation="update", **members):
    payload = {"saleId": change_id, "targetSaleId": target, "expectedRevision": revision,
               "weekStart": "2026-09-14", "operation": operation, "localSnapshot": True, "operatorName": "Бойка",
               "prices": {"lunchPrice": 3.6, "specialPrice": 4.5, "snackPrice": 2}}
    if operation == "update":
        payload.update(name="Мила Петрова", classLetter="2Б", weekLunch=False, weekSnack=False,
                       days=[{"lunch": False, "snack": False, "special": "КФ"}]
                       + [{"lunch": True, "snack": True, "special": ""}] + [{"lunch": False, "snack": False}] * 3)
    payload.update(members)
    return {"key": "k", "action": "saleChange", "job": {"operationId": "mac_" + digest(change_id), "payload": payload}}


class SaleJobs(SimulatorCase):
    def send(self, request, path=RUN):
        status, _, raw = self.run_action(request, path=path)
        self.assertEqual(200, status, raw)
        return self.reply_of(raw)

    def shared(self, path=RUN):
        return {row["id"]: row for row in self.send({"key": "k", "action": "list"}, path)["sales"]}

    def applications(self):
        return self.control("applications")["applications"]

    def test_a_transfer_becomes_a_shared_sale_once(self):
        request = transfer(local_sale("s-1"))
        identity = request["operationId"]
        receipt = self.send(request)
        self.assertEqual({"ok": True, "gatewayVersion": 1, "protocol": 3, "operationId": identity,
                          "state": "applied", "error": "", "saleId": "s-1", "googleRevision": "r1"}, receipt)
        row = self.shared()["s-1"]
        self.assertEqual({"id": "s-1", "name": "Мила Петрова", "className": "А", "status": "active",
                          "created": "2026-09-14T08:00:00.123+03:00", "employee": "Ана", "week": "2026-09-14",
                          "days": local_sale("s-1")["days"], "total": 560, "prices": PRICES,
                          "originTill": {"kind": "desktop", "deviceId": "till-a", "name": "Каса 1"},
                          "googleRevision": "r1"}, row)

        self.assertEqual(receipt, self.send(request), "a repeat gets the first receipt")
        entry = self.applications()[identity]
        self.assertEqual(("importReserve", "s-1", 2, 1, "applied", None),
                         (entry["kind"], entry["saleId"], entry["attempts"], entry["applied"], entry["state"],
                          entry["problem"]))

        # The same sale under another identity is not shared twice; a job not in the till's
        # form is still answered, and its record says what differs.
        again = dict(transfer(local_sale("s-1")), operationId="mac_" + "0" * 64)
        self.assertEqual(("conflict", "Покупката вече е в Google под друга операция."),
                         (self.send(again)["state"], self.send(again)["error"]))
        self.assertEqual(["s-1"], list(self.shared()))
        self.assertIn("operationId is not mac_", self.applications()[again["operationId"]]["problem"])
        self.assertEqual(0, self.applications()[again["operationId"]]["applied"])

        grade2 = transfer(local_sale("s-2", grade=2, letter="Б"))
        self.assertEqual("applied", self.send(grade2)["state"])
        self.assertEqual("2Б", self.shared()["s-2"]["className"])
        for bad in ({"key": "k", "action": "submit", "job": {}},
                    {"key": "k", "action": "submit", "operationId": "op-0000000009", "job": {"action": "process"}}):
            with self.subTest(bad=bad):
                self.assertIs(False, self.send(bad)["ok"])

    def test_a_change_moves_the_shared_sale_to_its_next_revision(self):
        self.control("clock", {"exportedAt": "2026-09-15T09:30:00+03:00"})
        self.send(transfer(local_sale("s-1")))
        request = change("change-0000000001", "s-1", "r1")
        reply = self.send(request)
        self.assertEqual(("applied", "", {"saleId": "change-0000000001", "targetSaleId": "s-1",
                                          "operation": "update", "googleRevision": "r2"}),
                         (reply["state"], reply["error"], reply["result"]))
        self.assertEqual(request["job"]["operationId"], reply["operationId"])
        row = self.shared()["s-1"]
        self.assertEqual(("r2", "2Б", "Бойка", 450 + 360 + 200),
                         (row["googleRevision"], row["className"], row["employee"], row["total"]))
        self.assertEqual([{"lunch": "Кюфте", "snack": False}, {"lunch": "Обяд", "snack": True}]
                         + [{"lunch": "", "snack": False}] * 3, row["days"])
        entry, = row["changeHistory"]
        self.assertEqual(("change-0000000001", "update", 1789453800000, "Бойка", "Ана", 560, 1010, "А", "2Б"),
                         tuple(entry[name] for name in ("operationId", "action", "at", "operator", "originalEmployee",
                                                        "beforeCents", "afterCents", "beforeClass", "afterClass")))

        # Refusals leave the shared sale as it was.
        refusals = [(change("change-0000000003", "s-9", "r2"), "Поръчката не е намерена в Google."),
                    (change("change-0000000004", "s-1", "r2", days=[]), "Невалидни данни за редакция."),
                    (change("change-0000000005", "s-1", "r2", weekStart="2026-09-21"),
                     "[SALE_ACTION_REQUIRED] Седмицата е променена. Прегледайте датите.")]
        for request, error in refusals:
            with self.subTest(error=error):
                reply = self.send(request)
                self.assertEqual(("conflict", error), (reply["state"], reply["error"]))
        self.assertEqual(row, self.shared()["s-1"])

        cancel = change("change-0000000002", "s-1", "r2", operation="cancel")
        self.assertEqual("r3", self.send(cancel)["result"]["googleRevision"])
        row = self.shared()["s-1"]
        self.assertEqual(("cancelled", 1010, ["change-0000000001", "change-0000000002"], 0),
                         (row["status"], row["total"], [e["operationId"] for e in row["changeHistory"]],
                          row["changeHistory"][1]["afterCents"]))
        self.assertEqual("Поръчката вече е отменена в Google.",
                         self.send(change("change-0000000006", "s-1", "r3", operation="cancel"))["error"])

    def test_two_tills_share_one_ledger_and_a_stale_change_is_refused(self):
        sale_a, sale_b = local_sale("a-1"), local_sale("b-1", device="till-b")
        self.send(transfer(sale_a))
        self.send(transfer(sale_b, device="till-b", till="Каса 2"), path=OTHER_RUN)
        snapshot = self.shared(OTHER_RUN)
        self.assertEqual(snapshot, self.shared(RUN))
        self.assertEqual(({"a-1", "b-1"}, "till-b"), (set(snapshot), snapshot["b-1"]["originTill"]["deviceId"]))

        # Till B changes till A's sale first; A's change prepared against r1 then conflicts.
        first = change("change-b-000001", "a-1", "r1", operation="cancel")
        self.assertEqual("applied", self.send(first, path=OTHER_RUN)["state"])
        late = change("change-a-000001", "a-1", "r1")
        self.assertEqual({"ok": True, "gatewayVersion": 1, "protocol": 3, "operationId": late["job"]["operationId"],
                          "state": "conflict", "error": STALE}, self.send(late))
        row = self.shared()["a-1"]
        self.assertEqual(("cancelled", "r2", 1), (row["status"], row["googleRevision"], len(row["changeHistory"])))
        apps = self.applications()
        self.assertEqual(([OTHER_RUN.split("/")[3][:-4]], 1), (apps[first["job"]["operationId"]]["deployments"],
                                                              apps[first["job"]["operationId"]]["applied"]))
        self.assertEqual((0, "conflict"), (apps[late["job"]["operationId"]]["applied"],
                                           apps[late["job"]["operationId"]]["state"]))

    def test_faults_and_repeats_apply_each_job_exactly_once(self):
        faults = [({"kind": "drop"}, True), ({"kind": "status", "status": 503}, False),
                  ({"kind": "timeout", "seconds": 0.2}, False), ({"kind": "refuse", "error": "Lock timeout"}, False),
                  ({"kind": "status", "status": 503, "apply": True}, True)]
        for job in ("submit", "saleChange"):
            for fault, applied_first in faults:
                with self.subTest(job=job, fault=fault):
                    self.control("reset", {})
                    self.control("ledger", {"sales": [dict(local_sale("g-1"), className="А", googleRevision="r1")]})
                    request = transfer(local_sale("s-1")) if job == "submit" else change("change-0000000001", "g-1", "r1")
                    identity = request.get("operationId") or request["job"]["operationId"]
                    self.control("fault", dict(fault, action=job))
                    try:
                        status, _, raw = self.run_action(request)
                        failed = status != 200 or self.reply_of(raw)["ok"] is not True
                    except NO_ANSWER:
                        failed = True
                    self.assertTrue(failed, "the fault took the receipt away")
                    self.assertEqual(1 if applied_first else 0, self.applications().get(identity, {}).get("applied", 0))
                    self.assertEqual("applied", self.send(request)["state"])
                    self.assertEqual("applied", self.send(request)["state"])
                    self.assertEqual(1, self.applications()[identity]["applied"])
                    rows = self.shared()
                    if job == "submit":
                        self.assertEqual(["g-1", "s-1"], list(rows))
                    else:
                        self.assertEqual(("r2", 1), (rows["g-1"]["googleRevision"], len(rows["g-1"]["changeHistory"])))

    def test_configured_outcomes(self):
        self.control("ledger", {"sales": [dict(local_sale("g-1"), className="А", googleRevision="r1")]})
        # A pending transfer changes nothing and is decided again when repeated.
        self.control("outcome", {"saleId": "s-1", "state": "pending"})
        request = transfer(local_sale("s-1"))
        reply = self.send(request)
        self.assertEqual(("pending", ""), (reply["state"], reply["error"]))
        self.assertNotIn("s-1", self.shared())
        self.assertEqual("applied", self.send(request)["state"])
        entry = self.applications()[request["operationId"]]
        self.assertEqual((2, 1), (entry["attempts"], entry["applied"]))

        # A conflict is final: the repeat gets it though the outcome was used up.
        self.control("outcome", [{"action": "saleChange", "state": "conflict", "times": 0},
                                 {"action": "saleChange", "operationId": change("change-0000000002", "g-1", "r1")
                                  ["job"]["operationId"], "state": "conflict", "error": "Отказ за проба."}])
        named, other = change("change-0000000002", "g-1", "r1"), change("change-0000000003", "g-1", "r1")
        self.assertEqual(("conflict", "Отказ за проба."), (self.send(named)["state"], self.send(named)["error"]))
        self.assertEqual("Google отказа операцията. Нужно е сверяване.", self.send(other)["error"])
        self.assertEqual(1, len(self.control("outcomes")["outcomes"]), "the named outcome was used up")
        self.call("DELETE", "/_control/outcomes")
        self.assertEqual("Отказ за проба.", self.send(named)["error"])
        self.assertEqual("r1", self.shared()["g-1"]["googleRevision"])
        self.assertEqual("applied", self.send(change("change-0000000004", "g-1", "r1"))["state"])

        for bad in ({"state": "done"}, {"state": "pending", "action": "list"}, {"state": "pending", "times": -1},
                    {"state": "conflict", "errors": "x"}):
            with self.subTest(bad=bad):
                self.refused("outcome", bad)


if __name__ == "__main__":
    unittest.main()
