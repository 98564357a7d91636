"""What the shared ledger does with the retirement jobs a till sends through `multiTill`:
"retire" (the transfers of a local purchase that were never accepted) and "refundRetire"
(a refused refund processing attempt). A retirement fences its target operations: any
later `submit` under a fenced identity is refused and never applied. When a target was
already applied the answer is "applied" and nothing is fenced.

Every answer carries what the till checks: the same `operationId`, a `state` of
"retired", "applied" or "conflict", and `saleIds` (retire) or `requestId` and
`targetOperationId` (refundRetire).
"""

import hashlib

from sale_jobs import canonical

FENCED = "Операцията е приключена и не може да бъде приложена."
BAD_JOB = "Невалидна заявка за приключване."
DEFAULT_CONFLICT = "Google отказа приключването. Нужно е сверяване."


def transfer_identity(transfer):
    """A transfer's operation identity: mac_ and the SHA-256 of its job's sorted text."""
    return "mac_" + hashlib.sha256(canonical(transfer).encode("utf-8", "surrogatepass")).hexdigest()


def _text(value):
    return isinstance(value, str) and value.strip() != ""


def _retire_targets(job):
    """(subject, targets, receipt members) of a "retire" job, or None when malformed."""
    transfers = job.get("transfers")
    if not _text(job.get("saleId")) or not isinstance(transfers, list) or not transfers:
        return None
    if any(not isinstance(t, dict) or not isinstance(t.get("sale"), dict) for t in transfers):
        return None
    sale_ids = [t["sale"].get("id") for t in transfers]
    return {"saleId": job["saleId"]}, [transfer_identity(t) for t in transfers], {"saleIds": sale_ids}


def _refund_targets(job):
    target, request_id = job.get("targetOperationId"), job.get("requestId")
    if not _text(target) or not _text(request_id) or "localRequestId" in job:
        return None
    return ({"requestId": request_id}, [target],
            {"requestId": request_id, "targetOperationId": target})


TARGETS = {"retire": _retire_targets, "refundRetire": _refund_targets}


def _applied(gateway, identity):
    entry = gateway.applications.get(identity)
    return bool(entry and entry.get("applied"))


def fence_refusal(gateway, request, identity):
    """The answer to a `submit` under a fenced identity: refused, counted, never applied."""
    entry = gateway.applications.setdefault(identity, {
        "action": request.get("action"), "kind": None, "attempts": 0, "applied": 0, "state": None,
        "error": None, "problem": None, "deployments": []})
    entry["attempts"] += 1
    entry["fencedRefusals"] = entry.get("fencedRefusals", 0) + 1
    entry["fencedBy"] = gateway.fenced[identity]
    return {"operationId": identity, "state": "conflict", "error": FENCED}


def retire(gateway, request, job):
    """One retirement job under its identity, once: a configured outcome, else "applied"
    when a target was applied, else "retired" with every target fenced."""
    kind = job.get("kind")
    identity = job.get("operationId")
    found = TARGETS[kind](job) if _text(identity) else None
    if found is None:
        return {"ok": False, "error": BAD_JOB}
    subject, targets, members = found

    def decide():
        rule = gateway.outcomes.take(kind, identity, subject)
        state = rule["state"] if rule else ("applied" if any(_applied(gateway, t) for t in targets) else "retired")
        error = rule.get("error", DEFAULT_CONFLICT) if state == "conflict" else ""
        if state == "retired":
            for target in targets:
                gateway.fenced.setdefault(target, identity)
        return dict({"operationId": identity, "state": state, "error": error}, **members)

    reply = gateway.once(identity, request, decide, kind=kind, subject=subject)
    gateway.applications[identity]["targets"] = targets
    return reply


# multiTill job kinds handled here -> handler(gateway, request, job).
JOBS = {"retire": retire, "refundRetire": retire}
