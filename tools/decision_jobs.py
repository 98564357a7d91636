"""What the shared ledger does with a return decision a till sends through `submit`:
"resolve" (the request belongs to the named pupil, optionally to chosen purchases) or
"reject" (with a reason). The decision is written into the shared request row as its
`decision` member, in the form a till's snapshot check takes, and carries its operation
id so that the next decision can name the one it was made on (`expectedDecisionId`).
A decision made on another one than the row shows is refused and changes nothing.
"""

import re

from job_outcomes import Conflict

IDENTITY = re.compile(r"^mac_[0-9a-f]{64}$")
MAX_TEXT = 20000

NO_REQUEST = "Заявлението не е намерено в Google."
REQUEST_DONE = "Заявлението вече е обработено в Google."
REJECTED = "Заявлението вече е отказано в Google."
STALE = "Решението по заявлението е променено в Google. Обнови и прегледай отново."
BAD_DECISION = "Невалидно решение по заявление."

# Members of every decision job a till must send, besides `action`.
JOB_MEMBERS = ("requestId", "operator", "note", "originalStudent", "originalClassName", "originalCoupons",
               "expectedDecisionId")
RESOLVE_MEMBERS = ("student", "className")


def _text(value, blank=False):
    return isinstance(value, str) and len(value) <= MAX_TEXT and (blank or value.strip() != "")


def problems(identity, job):
    """How a decision job differs from the form a till sends (None when exact)."""
    found = []
    if not IDENTITY.match(identity):
        found.append("operationId is not mac_ and 64 lower-case hexadecimal digits")
    wanted = JOB_MEMBERS + (RESOLVE_MEMBERS if job.get("action") == "resolve" else ())
    found.extend("the job has no %s" % name for name in wanted if name not in job)
    if job.get("action") == "reject" and any(name in job for name in RESOLVE_MEMBERS + ("saleIds",)):
        found.append("a rejection names a pupil or purchases")
    if str(job.get("requestId", "")).startswith("google:"):
        found.append("requestId carries the google: prefix")
    return "; ".join(found) or None


def _sale_ids(job):
    ids = job.get("saleIds")
    if ids is None:
        return None
    if (not isinstance(ids, list) or not 1 <= len(ids) <= 30 or len(set(map(str, ids))) != len(ids)
            or not all(_text(i) and len(i) <= 120 for i in ids)):
        raise Conflict(BAD_DECISION)
    return list(ids)


def decide(ledger, job, identity, moment, rule):
    """Writes the decision into the shared request row, or Conflict."""
    action = job["action"]
    if not _text(job.get("operator")) or not _text(job.get("note", ""), blank=True) or not _text(
            job.get("expectedDecisionId", ""), blank=True):
        raise Conflict(BAD_DECISION)
    if action == "reject" and not _text(job.get("note")):
        raise Conflict(BAD_DECISION)
    if action == "resolve" and not all(_text(job.get(name)) for name in RESOLVE_MEMBERS):
        raise Conflict(BAD_DECISION)
    sale_ids = _sale_ids(job) if action == "resolve" else None
    row = next((r for r in ledger.lists["requests"] if isinstance(r, dict) and r.get("requestId") == job["requestId"]),
               None)
    if row is None:
        raise Conflict(NO_REQUEST)
    if row.get("processed") is True:
        raise Conflict(REQUEST_DONE)
    current = row.get("decision") if isinstance(row.get("decision"), dict) else None
    if current is not None and current.get("action") == "reject":
        raise Conflict(REJECTED)
    shown = current.get("operationId", "") if current is not None else ""
    if job.get("expectedDecisionId", "") != shown:
        raise Conflict(STALE)
    decision = {"action": action, "note": job.get("note", "").strip(), "operator": job["operator"].strip(),
                "createdAt": moment.isoformat(), "operationId": identity}
    if action == "resolve":
        decision.update(student=job["student"], className=job["className"])
        if sale_ids is not None:
            decision["saleIds"] = sale_ids
    row.setdefault("originalStudent", row.get("student", ""))
    row.setdefault("originalClassName", row.get("className", ""))
    row["decision"] = decision
    return {"requestId": job["requestId"]}


# The job action of `submit` -> what it does: (ledger, job, identity, moment, rule) -> receipt members.
APPLY = {"resolve": decide, "reject": decide}
