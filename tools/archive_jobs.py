"""What the shared ledger does with an archive change a till sends (`multiTill` with the
job kind "archive"): it sets a processed request's shared archive flag, but only on the
revision the till saw, so two tills never overwrite each other. An accepted change
answers the new entry of `requestArchives` as the receipt's `archive`; a stale or
malformed one raises Conflict and leaves the ledger as it was.
"""

from job_outcomes import Conflict

KIND = "archive"
STALE = "Архивът е променен. Обнови заявлението."
INVALID = "Невалидно архивиране."
TEXTS = ("operator", "note", "requestId")
MEMBERS = ("archived", "deviceId", "expectedRevision", "kind", "note", "operationId", "operator", "requestId",
           "tillName")


def _whole(value):
    return isinstance(value, int) and not isinstance(value, bool)


def subject(job):
    """What the change is about, as outcome rules and application counts name it."""
    return {"requestId": job.get("requestId")}


def problems(identity, job):
    """How the job differs from the form a till sends (None when exact)."""
    found = ["the job has no %s" % name for name in MEMBERS if name not in job]
    found += ["the job has the unknown member %s" % name for name in sorted(set(job) - set(MEMBERS))]
    if job.get("operationId") != identity:
        found.append("the job's operationId is not the operation's")
    if isinstance(job.get("requestId"), str) and job["requestId"].startswith("google:"):
        found.append("requestId carries the google: prefix")
    return "; ".join(found) or None


def apply(ledger, job, identity, moment, rule=None):
    """The receipt members of an accepted change, or Conflict."""
    expected = job.get("expectedRevision")
    if (not _whole(expected) or expected < 0 or not isinstance(job.get("archived"), bool)
            or not all(isinstance(job.get(name), str) for name in TEXTS) or not job["requestId"]):
        raise Conflict(INVALID)
    entries = ledger.lists["requestArchives"]
    index = next((i for i, e in enumerate(entries) if e.get("requestId") == job["requestId"]), None)
    current = entries[index]["revision"] if index is not None else 0
    if expected != current:
        raise Conflict(STALE)
    entry = {"requestId": job["requestId"], "revision": current + 1, "archived": job["archived"],
             "operator": job["operator"], "note": job["note"], "at": moment.isoformat(timespec="seconds"),
             "operationId": identity}
    if index is None:
        entries.append(entry)
    else:
        entries[index] = entry
    return {"archive": dict(entry)}
