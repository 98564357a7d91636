"""What the shared ledger does with the two sale jobs a till sends: a transfer of a local
sale (`submit` with the job action "importReserve") and a change or cancellation of a
shared sale (`saleChange`). Each either changes the ledger and answers the members of an
"applied" receipt, or raises Conflict and leaves the ledger as it was.

The forms here follow the protocol, not the till's code: the shared sale row a transfer
becomes, the change entry a change leaves in the row's `changeHistory`.
"""

import copy
import hashlib
import json

from job_outcomes import Conflict

SPECIAL = {"П": "Пържола", "КФ": "Кюфте", "КБ": "Кебапче"}
LUNCHES = ("", "Обяд", "Пържола", "Кюфте", "Кебапче")
CLASS_LETTERS = ("А", "Б", "В", "Г", "Д", "2А", "2Б", "2В", "2Г")
FORMULA_START = ("=", "+", "@", "-")
MAX_JOB = 45000

# The texts a till shows its staff when the shared ledger refuses a job.
STALE = "[SALE_ACTION_REQUIRED] Поръчката е променена или отменена. Обновете продажбите."
OTHER_WEEK = "[SALE_ACTION_REQUIRED] Седмицата е променена. Прегледайте датите."
BAD_CHANGE = "Невалидни данни за редакция."
BAD_SALE = "Невалидна продажба за прехвърляне."
ALREADY_SHARED = "Покупката вече е в Google под друга операция."
NOT_FOUND = "Поръчката не е намерена в Google."
NOT_ACTIVE = "Поръчката вече е отменена в Google."


def canonical(value):
    """Sorted keys, ", " and ": ", non-ASCII kept: the form of a job's text and its signature."""
    return json.dumps(value, sort_keys=True, ensure_ascii=False, separators=(", ", ": "))


def _sha256(text):
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def class_text(grade, letter):
    """The grade followed by the letter; grade 1 is the letter alone."""
    grade = grade if isinstance(grade, int) and not isinstance(grade, bool) else 1
    return str(letter or "") if grade == 1 else "%d%s" % (grade, letter or "")


def _millis(moment):
    return int(moment.timestamp() * 1000)


# --- importReserve

def transfer_problems(identity, job):
    """How a transfer job differs from the form a till must send (None when exact): the
    identity is the digest of the job's text, the signature that of [sale, events]."""
    problems = []
    text = canonical(job)
    if identity != "mac_" + _sha256(text):
        problems.append("operationId is not mac_ and the SHA-256 of the job's sorted text")
    if len(text) > MAX_JOB:
        problems.append("the job's text has %d characters (at most %d)" % (len(text), MAX_JOB))
    if job.get("reviewedSignature") != _sha256(canonical([job.get("sale"), job.get("events")])):
        problems.append("reviewedSignature is not the SHA-256 of [sale, events]")
    for name in ("action", "batchId", "device", "events", "operator", "reviewedSignature", "sale", "tillName"):
        if name not in job:
            problems.append("the job has no %s" % name)
    return "; ".join(problems) or None


def transfer_row(job):
    """The shared sale row a transferred local sale becomes, or Conflict."""
    sale = job.get("sale")
    if not isinstance(sale, dict) or not isinstance(sale.get("id"), str) or not sale["id"]:
        raise Conflict(BAD_SALE)
    days = sale.get("days")
    total = sale.get("total")
    if (not isinstance(days, list) or len(days) != 5 or isinstance(total, bool) or not isinstance(total, int)):
        raise Conflict(BAD_SALE)
    row = {"id": sale["id"], "name": sale.get("name", ""),
           "className": class_text(sale.get("grade"), sale.get("letter")),
           "status": sale.get("status", "active"), "created": sale.get("created", ""),
           "employee": sale.get("employee", ""), "week": sale.get("week", ""),
           "days": copy.deepcopy(days), "total": total}
    if isinstance(sale.get("prices"), dict):
        row["prices"] = copy.deepcopy(sale["prices"])
    for name in ("monthlyId", "month"):
        if name in sale:
            row[name] = copy.deepcopy(sale[name])
    row["originTill"] = {"kind": "desktop", "deviceId": job.get("device", ""), "name": job.get("tillName", "")}
    return row


def import_reserve(ledger, job):
    """Adds the transferred sale to the shared ledger; the receipt's own members."""
    row = transfer_row(job)
    if row["id"] in ledger.sales:
        raise Conflict(ALREADY_SHARED)
    stored = ledger.insert_sale(row)
    return {"saleId": stored["id"], "googleRevision": stored["googleRevision"]}


# --- saleChange

def _cents(euros):
    if isinstance(euros, bool) or not isinstance(euros, (int, float)) or not 0 <= euros <= 1000:
        raise Conflict(BAD_CHANGE)
    return int(round(euros * 100))


def _changed_days(payload):
    days = payload.get("days")
    if not isinstance(days, list) or len(days) != 5:
        raise Conflict(BAD_CHANGE)
    result = []
    for day in days:
        if (not isinstance(day, dict) or not isinstance(day.get("lunch"), bool)
                or not isinstance(day.get("snack"), bool) or day.get("special", "") not in ("",) + tuple(SPECIAL)):
            raise Conflict(BAD_CHANGE)
        special = day.get("special", "")
        lunch = SPECIAL[special] if special else ("Обяд" if payload.get("weekLunch") or day["lunch"] else "")
        result.append({"lunch": lunch, "snack": bool(payload.get("weekSnack") or day["snack"])})
    return result


def _updated(row, payload):
    """The row after an "update": new pupil, class and days, priced by the change's prices."""
    name = payload.get("name")
    if (not isinstance(name, str) or not name.strip() or len(name) > 120 or name.startswith(FORMULA_START)
            or payload.get("classLetter") not in CLASS_LETTERS):
        raise Conflict(BAD_CHANGE)
    prices = payload.get("prices")
    if not isinstance(prices, dict):
        raise Conflict(BAD_CHANGE)
    lunch, special, snack = (_cents(prices.get(member)) for member in ("lunchPrice", "specialPrice", "snackPrice"))
    table = {"Обяд": lunch, "Кюфте": special, "Закуска": snack, "Кебапче": special, "Пържола": special}
    days = _changed_days(payload)
    total = sum((table[day["lunch"]] if day["lunch"] else 0) + (snack if day["snack"] else 0) for day in days)
    return dict(row, name=name.strip(), className=payload["classLetter"], days=days, prices=table, total=total,
                employee=payload["operatorName"].strip())


def change_sale(ledger, job, moment):
    """Applies a change to the shared sale it names, when the revision it was prepared
    against is still the sale's; the receipt's own members."""
    payload = job.get("payload")
    if not isinstance(payload, dict):
        raise Conflict(BAD_CHANGE)
    target = payload.get("targetSaleId")
    row = ledger.sales.get(target) if isinstance(target, str) else None
    if row is None:
        raise Conflict(NOT_FOUND)
    if "googleRevision" not in row or payload.get("expectedRevision") != row["googleRevision"]:
        raise Conflict(STALE)
    if row.get("status") != "active":
        raise Conflict(NOT_ACTIVE)
    if row.get("week") and payload.get("weekStart") != row["week"]:
        raise Conflict(OTHER_WEEK)
    operation = payload.get("operation")
    operator = payload.get("operatorName")
    change_id = payload.get("saleId")
    if (operation not in ("update", "cancel") or not isinstance(operator, str) or not operator.strip()
            or not isinstance(change_id, str) or not change_id):
        raise Conflict(BAD_CHANGE)

    before = {name: value for name, value in row.items() if name != "googleRevision"}
    if operation == "cancel":
        after = dict(before, status="cancelled", cancelledAt=moment.isoformat())
    else:
        after = _updated(before, payload)
    history = list(before.get("changeHistory") or [])
    first = history[0] if history and isinstance(history[0], dict) else {}
    history.append({
        "operationId": change_id, "action": operation, "kind": operation,
        "at": _millis(moment), "operator": operator.strip(),
        "originalEmployee": first.get("originalEmployee", before.get("employee", "")),
        "week": before.get("week", ""),
        "beforeDays": before.get("days"), "afterDays": after["days"] if operation == "update" else [],
        "beforeCents": before.get("total"), "afterCents": after["total"] if operation == "update" else 0,
        "beforeName": before.get("name", ""), "afterName": after.get("name", ""),
        "beforeClass": before.get("className", ""), "afterClass": after.get("className", ""),
    })
    after["changeHistory"] = history
    stored = ledger.update_sale(after)
    return {"result": {"saleId": change_id, "targetSaleId": target, "operation": operation,
                       "googleRevision": stored["googleRevision"]}}

