"""Archive changes (`multiTill`, job kind "archive") against the simulator's shared ledger."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_gateway_sim import SimulatorCase  # noqa: E402

STALE = "Архивът е променен. Обнови заявлението."


def change(operation, request="r-1", revision=0, archived=True, **members):
    job = {"kind": "archive", "operationId": operation, "requestId": request, "expectedRevision": revision,
           "archived": archived, "operator": "Мария", "note": "платено", "deviceId": "dev-1", "tillName": "Каса 1"}
    job.update(members)
    return {"key": "k", "action": "multiTill", "job": job}


class ArchiveJobs(SimulatorCase):
    def send(self, request):
        status, _, raw = self.run_action(request)
        self.assertEqual(200, status, raw)
        return self.reply_of(raw)

    def archives(self):
        return self.control("ledger")["requestArchives"]

    def test_a_change_on_the_seen_revision_applies_once_and_moves_the_revision_on(self):
        first = self.send(change("op-archive-1"))
        self.assertEqual("applied", first["state"])
        self.assertEqual("op-archive-1", first["operationId"])
        entry = first["archive"]
        self.assertEqual({"requestId": "r-1", "revision": 1, "archived": True, "operator": "Мария",
                          "note": "платено", "operationId": "op-archive-1"},
                         {name: value for name, value in entry.items() if name != "at"})
        self.assertIsInstance(entry["at"], str)
        # A repeat under the same identity answers the first receipt and changes nothing.
        self.assertEqual(first, self.send(change("op-archive-1")))
        self.assertEqual([entry], self.archives())
        self.assertEqual([entry], self.control("snapshot")["requestArchives"])
        applications = self.control("applications")["applications"]["op-archive-1"]
        self.assertEqual((2, 1, None), (applications["attempts"], applications["applied"], applications["problem"]))

        second = self.send(change("op-archive-2", revision=1, archived=False))
        self.assertEqual((2, False), (second["archive"]["revision"], second["archive"]["archived"]))
        self.assertEqual(1, len(self.archives()))

    def test_stale_or_malformed_changes_are_conflicts_that_leave_the_ledger(self):
        self.send(change("op-archive-1"))
        before = self.archives()
        for operation, request, expected in [
            ("op-stale-1", change("op-stale-1", revision=0), STALE),
            ("op-ahead-1", change("op-ahead-1", revision=2), STALE),
            ("op-bad-1", change("op-bad-1", revision=True), "Невалидно архивиране."),
            ("op-bad-2", change("op-bad-2", archived="да"), "Невалидно архивиране."),
        ]:
            reply = self.send(request)
            self.assertEqual(("conflict", operation, expected), (reply["state"], reply["operationId"], reply["error"]))
            self.assertNotIn("archive", reply)
        self.assertEqual(before, self.archives())

    def test_outcome_rules_name_archive_changes_and_the_form_is_checked(self):
        self.control("outcome", {"action": "archive", "requestId": "r-9", "state": "conflict", "error": "Зает."})
        self.assertEqual("Зает.", self.send(change("op-archive-9", request="r-9"))["error"])
        self.send(change("op-archive-3", request="google:r-3", extra=1))
        problem = self.control("applications")["applications"]["op-archive-3"]["problem"]
        self.assertIn("unknown member extra", problem)
        self.assertIn("google: prefix", problem)
        status, _, raw = self.run_action({"key": "k", "action": "multiTill", "job": {"kind": "unknown"}})
        self.assertEqual(200, status)
        self.assertIs(False, self.reply_of(raw)["ok"])


if __name__ == "__main__":
    unittest.main()
