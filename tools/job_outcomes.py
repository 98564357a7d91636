"""How the simulated gateway decides a job that changes the shared ledger: the outcome
rules a test queues (pending, applied, conflict, and for refund jobs a record or receipt
that differs on purpose), and the receipt every job kind answers. The sale jobs and the
refund jobs both go through here, so they are decided and answered alike.
"""

from loopback import ControlError

DEFAULT_CONFLICT = "Google отказа операцията. Нужно е сверяване."

# Every job kind that changes the ledger -> the member naming what it changes, by which
# outcome rules and the application counts tell jobs apart.
JOBS = {
    "importReserve": "saleId",
    "saleChange": "saleId",
    "process": "requestId",
    "cancel": "requestId",
    "paid": "requestId",
    "retire": "saleId",
    "refundRetire": "requestId",
    "archive": "requestId",
    "resolve": "requestId",
    "reject": "requestId",
}
REFUND_JOBS = ("process", "cancel", "paid")
RETIREMENTS = ("retire", "refundRetire")


class Conflict(Exception):
    """The shared ledger refused the job; the text is the receipt's `error`."""


class OutcomeRule:
    """A configured outcome: `state` "pending", "applied" or "conflict" (with `error`) for
    the next `times` jobs (0: until cleared) that match `action`, `operationId`, `saleId`
    and `requestId`, each optional. An "applied" refund job may also carry `record`
    (members put over the shared refund record it leaves), `otherCents` (cents added to the
    first coupon and the total, so the record stays valid but differs from the job's plan)
    and, for "paid", `receipt` (members put over the payment receipt)."""

    STATES = ("pending", "applied", "conflict", "retired")
    MATCH = ("action", "operationId", "saleId", "requestId")
    CHANGES = ("record", "otherCents", "receipt")

    def __init__(self, spec):
        if not isinstance(spec, dict) or spec.get("state") not in self.STATES:
            raise ControlError("an outcome is an object with `state` one of %s" % ", ".join(self.STATES))
        unknown = set(spec) - set(self.MATCH) - set(self.CHANGES) - {"state", "error", "times"}
        if unknown:
            raise ControlError("unknown outcome members %s" % sorted(unknown))
        if spec.get("action", "importReserve") not in JOBS:
            raise ControlError("an outcome's action is one of %s" % ", ".join(JOBS))
        if not all(isinstance(spec.get(name, ""), str) for name in self.MATCH + ("error",)):
            raise ControlError("action, operationId, saleId, requestId and error are texts")
        if spec["state"] == "retired" and spec.get("action") not in RETIREMENTS:
            raise ControlError("\"retired\" is the outcome of a retirement (%s)" % ", ".join(RETIREMENTS))
        changes = [name for name in self.CHANGES if name in spec]
        if changes and (spec["state"] != "applied" or spec.get("action") not in REFUND_JOBS):
            raise ControlError("%s belong to an applied outcome of a refund action (%s)"
                               % (", ".join(changes), ", ".join(REFUND_JOBS)))
        if "receipt" in spec and spec.get("action") != "paid":
            raise ControlError("receipt belongs to an outcome of \"paid\"")
        for name in ("record", "receipt"):
            if not isinstance(spec.get(name, {}), dict):
                raise ControlError("%s is an object of members" % name)
        cents = spec.get("otherCents", 0)
        if isinstance(cents, bool) or not isinstance(cents, int):
            raise ControlError("otherCents is a whole number of cents")
        times = spec.get("times", 1)
        if isinstance(times, bool) or not isinstance(times, int) or times < 0:
            raise ControlError("times is a whole number (0: until cleared)")
        self.spec = spec
        self.times = times
        self.hits = 0

    def matches(self, kind, identity, subject):
        wanted = dict(subject, action=kind, operationId=identity)
        return all(self.spec[name] == wanted.get(name) for name in self.MATCH if name in self.spec)

    def names_one(self):
        return any(name in self.spec for name in ("operationId", "saleId", "requestId"))

    def describe(self):
        return dict(self.spec, hits=self.hits)


class Outcomes:
    """The queued rules, used up like faults; one that names an identity or what the job
    changes is taken before one that names only the job's kind."""

    def __init__(self):
        self.rules = []

    def add(self, body):
        rules = [OutcomeRule(spec) for spec in (body if isinstance(body, list) else [body])]
        self.rules.extend(rules)
        return len(self.rules)

    def take(self, kind, identity, subject):
        for rule in sorted(self.rules, key=lambda rule: not rule.names_one()):
            if rule.matches(kind, identity, subject):
                rule.hits += 1
                if rule.times and rule.hits >= rule.times:
                    self.rules.remove(rule)
                return rule.spec
        return None

    def describe(self):
        return [rule.describe() for rule in self.rules]


def decide(outcomes, kind, identity, subject, apply):
    """The receipt of one job: the configured outcome, else what `apply(rule)` does to the
    ledger (the members of an applied receipt, or Conflict)."""
    rule = outcomes.take(kind, identity, subject)
    state = rule["state"] if rule else "applied"
    if state == "pending":
        return {"operationId": identity, "state": "pending", "error": ""}
    if state == "conflict":
        return {"operationId": identity, "state": "conflict", "error": rule.get("error", DEFAULT_CONFLICT)}
    try:
        members = apply(rule or {})
    except Conflict as refusal:
        return {"operationId": identity, "state": "conflict", "error": str(refusal)}
    return dict({"operationId": identity, "state": "applied", "error": ""}, **members)
