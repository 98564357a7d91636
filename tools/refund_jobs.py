"""What the shared ledger does with the three refund jobs a till sends through `submit`:
"process" (the refund record of a plan, and for a till's own request its shared request
row), "cancel" (an unpaid refund) and "paid" (the cash payout with its payment receipt).
Each either changes the ledger's `records` (and `requests`) and answers the members of an
"applied" receipt, or raises Conflict and leaves the ledger as it was.

The records written here must pass the till's checks of a snapshot's records list, so a
job that would leave an invalid record is refused instead.
"""

import copy
import datetime
import re

from job_outcomes import Conflict

MAX_PLAN_CENTS = 100000000
MAX_SETTLEMENT_CENTS = 1000000
COUPON_MEMBERS = ("saleId", "date", "dayIndex", "type", "cents")
WEEKDAYS = ("Понеделник", "Вторник", "Сряда", "Четвъртък", "Петък", "Събота", "Неделя")
LUNCHES = ("", "Обяд", "Специално меню")
IDENTITY = re.compile(r"^mac_[0-9a-f]{64}$")

BAD_PLAN = "Невалидни данни за връщане."
BAD_MANUAL = "Невалидно местно заявление."
NO_REQUEST = "Заявлението не е намерено в Google."
REQUEST_DONE = "Заявлението вече е обработено в Google."
RECORD_EXISTS = "Връщането вече е обработено в Google под друга операция."
COUPON_TAKEN = "Купон от плана вече е върнат в Google."
NO_RECORD = "Връщането не е намерено в Google."
BAD_CANCEL = "Невалидни данни за анулиране."
PLAN_CHANGED = "Връщането е променено в Google. Нужно е сверяване."
PAID_NO_CANCEL = "Връщането е изплатено в Google и не може да се анулира."
BAD_PAYOUT = "Невалидни данни за изплащане."
CANCELLED_NO_PAYOUT = "Връщането е анулирано в Google. Не изплащай сума."
PAID_ELSEWHERE = "Връщането вече е изплатено в Google под друга операция."
OTHER_CENTS = "Сумата за изплащане се различава от Google."
BAD_SETTLEMENT = "Невалидно прихващане."

# Members of each job a till must send, besides `action`.
JOB_MEMBERS = {"process": ("requestId", "operator", "preview"),
               "cancel": ("requestId", "operator", "reason", "preview"),
               "paid": ("requestId", "operator")}


def _whole(value, low, high):
    return isinstance(value, int) and not isinstance(value, bool) and low <= value <= high


def _text(value):
    return isinstance(value, str) and value.strip() != ""


def _find(rows, request_id):
    return next((row for row in rows if isinstance(row, dict) and row.get("requestId") == request_id), None)


def problems(identity, job):
    """How a refund job differs from the form a till sends (None when exact)."""
    found = []
    if not IDENTITY.match(identity):
        found.append("operationId is not mac_ and 64 lower-case hexadecimal digits")
    for name in JOB_MEMBERS[job["action"]]:
        if name not in job:
            found.append("the job has no %s" % name)
    preview = job.get("preview")
    if isinstance(preview, dict):
        if set(preview) != {"cents", "coupons"}:
            found.append("preview members %s (cents and coupons only)" % sorted(preview))
        coupons = preview.get("coupons") if isinstance(preview.get("coupons"), list) else []
        if any(not isinstance(c, dict) or set(c) != set(COUPON_MEMBERS) for c in coupons):
            found.append("a preview coupon is not reduced to %s" % ", ".join(COUPON_MEMBERS))
    expected = job.get("expectedPayment")
    if isinstance(expected, dict) and expected.get("paymentOperationId", identity) != identity:
        found.append("expectedPayment names another paymentOperationId")
    return "; ".join(found) or None


def _plan(preview):
    """The job's cents and coupons as a record holds them, or Conflict."""
    if not isinstance(preview, dict) or not _whole(preview.get("cents"), 0, MAX_PLAN_CENTS):
        raise Conflict(BAD_PLAN)
    coupons = preview.get("coupons")
    if not isinstance(coupons, list) or not coupons:
        raise Conflict(BAD_PLAN)
    plan = []
    for coupon in coupons:
        if (not isinstance(coupon, dict) or not all(_text(coupon.get(name)) for name in ("saleId", "date", "type"))
                or not _whole(coupon.get("dayIndex"), 0, 4) or not _whole(coupon.get("cents"), 0, MAX_PLAN_CENTS)):
            raise Conflict(BAD_PLAN)
        plan.append({name: coupon[name] for name in COUPON_MEMBERS})
    if sum(coupon["cents"] for coupon in plan) != preview["cents"]:
        raise Conflict(BAD_PLAN)
    return preview["cents"], plan


def _key(coupon):
    return (coupon.get("saleId"), coupon.get("date"), coupon.get("type"))


def _signature(cents, coupons):
    return [cents, [[coupon.get(name) for name in COUPON_MEMBERS] for coupon in coupons]]


def _money(cents):
    return "%d,%02d €" % divmod(cents, 100)


def _manual_row(manual, cents, moment, position):
    """The shared request row of a till's own request, as processed."""
    days = manual.get("days")
    if (not all(_text(manual.get(name)) for name in ("requestId", "student", "className"))
            or not isinstance(days, list) or not days):
        raise Conflict(BAD_MANUAL)
    groups = []
    for day in days:
        try:
            date = datetime.date.fromisoformat(day["date"])
        except (TypeError, KeyError, ValueError):
            raise Conflict(BAD_MANUAL)
        if day.get("lunch", "") not in LUNCHES or not isinstance(day.get("snack", False), bool):
            raise Conflict(BAD_MANUAL)
        menus = ([day["lunch"]] if day.get("lunch") else []) + (["Закуска"] if day.get("snack") else [])
        if not menus:
            raise Conflict(BAD_MANUAL)
        groups.append((date, menus))
    groups.sort(key=lambda group: group[0])
    coupons = " | ".join("%s – %s → %s" % (WEEKDAYS[date.weekday()], date.strftime("%d.%m.%Y"), " + ".join(menus))
                         for date, menus in groups)
    return {"requestId": manual["requestId"], "student": manual["student"], "className": manual["className"],
            "coupons": coupons, "status": "ВАЛИДНО", "totalCoupons": str(sum(len(m) for _, m in groups)),
            "refundAmount": _money(cents), "submittedAt": moment.strftime("%d.%m.%Y %H:%M:%S"),
            "submittedAtMs": int(moment.timestamp() * 1000), "processed": True, "recordState": "COMPLETE",
            "submissionOrigin": {"kind": "staff"}, "allowLate": bool(manual.get("allowLate")), "row": position}


def _pupil(row):
    """Whom a shared request row names, after a resolving decision."""
    decision = row.get("decision")
    names = {"student": row.get("student", ""), "className": row.get("className", "")}
    if isinstance(decision, dict) and decision.get("action") == "resolve":
        names.update({name: decision[name] for name in names if isinstance(decision.get(name), str)})
    return names


def _changed(record, rule):
    """The record as an outcome rule spoils it on purpose."""
    shift = rule.get("otherCents", 0)
    if shift:
        record["coupons"][0]["cents"] += shift
        record["cents"] += shift
    record.update(copy.deepcopy(rule.get("record", {})))
    return record


def process(ledger, job, identity, moment, rule):
    """The shared refund record of the job's plan; the shared request marked processed."""
    request_id = job["requestId"]
    cents, coupons = _plan(job.get("preview"))
    records, requests = ledger.lists["records"], ledger.lists["requests"]
    if not _text(job.get("operator")) or request_id.startswith("google:"):
        raise Conflict(BAD_PLAN)
    if _find(records, request_id) is not None:
        raise Conflict(RECORD_EXISTS)
    taken = {_key(coupon) for record in records if isinstance(record, dict) and record.get("cancelled") is not True
             for coupon in record.get("coupons") or () if isinstance(coupon, dict)}
    if any(_key(coupon) in taken for coupon in coupons):
        raise Conflict(COUPON_TAKEN)
    row = _find(requests, request_id)
    manual = job.get("manual")
    if manual is not None:
        if not isinstance(manual, dict) or manual.get("requestId") != request_id:
            raise Conflict(BAD_MANUAL)
        new_row = _manual_row(manual, cents, moment, len(requests) + 2)
        if row is not None:
            new_row = None
        pupil = {"student": manual["student"], "className": manual["className"]}
    else:
        if row is None:
            raise Conflict(NO_REQUEST)
        if row.get("processed") is True:
            raise Conflict(REQUEST_DONE)
        new_row = None
        pupil = _pupil(row)

    record = _changed({"requestId": request_id, "student": pupil["student"], "className": pupil["className"],
                       "coupons": coupons, "cents": cents, "operator": job["operator"],
                       "createdAt": moment.isoformat()}, rule)
    records.append(record)
    if new_row is not None:
        requests.append(new_row)
    elif row is not None:
        row["processed"] = True
    return {"requestId": request_id}


def _record(ledger, job):
    record = _find(ledger.lists["records"], job["requestId"])
    if record is None:
        raise Conflict(NO_RECORD)
    return record


def _paid(record):
    return isinstance(record.get("paidAt"), str) and record["paidAt"] != ""


def cancel(ledger, job, identity, moment, rule):
    """Cancels an unpaid refund whose plan is the one the till showed."""
    if not _text(job.get("operator")) or not _text(job.get("reason")):
        raise Conflict(BAD_CANCEL)
    record = _record(ledger, job)
    if record.get("cancelled") is True:
        return {"requestId": job["requestId"], "alreadyCancelled": True}
    if _paid(record):
        raise Conflict(PAID_NO_CANCEL)
    preview = job.get("preview")
    if (not isinstance(preview, dict) or not isinstance(preview.get("coupons"), list)
            or _signature(preview.get("cents"), preview["coupons"]) != _signature(record.get("cents"),
                                                                                  record.get("coupons") or [])):
        raise Conflict(PLAN_CHANGED)
    record["cancelled"] = True
    record["cancellation"] = {"reason": job["reason"].strip(), "operator": job["operator"].strip(),
                              "cancelledAt": moment.isoformat()}
    _changed(record, rule)
    return {"requestId": job["requestId"]}


def _settlement(value, cents):
    """A payout's cash/paper split of the refund's cents, exactly as a till must give it."""
    if not isinstance(value, dict) or not all(_whole(value.get(name), -MAX_SETTLEMENT_CENTS, MAX_SETTLEMENT_CENTS)
                                              for name in ("version", "totalCents", "paperCents", "cashCents")):
        raise Conflict(BAD_SETTLEMENT)
    paper = value["paperCents"]
    if (not _whole(cents, 0, MAX_SETTLEMENT_CENTS) or not _whole(paper, 0, MAX_SETTLEMENT_CENTS)
            or value != {"version": 1, "totalCents": cents, "paperCents": paper, "cashCents": cents - paper}):
        raise Conflict(BAD_SETTLEMENT)
    return copy.deepcopy(value)


def paid(ledger, job, identity, moment, rule):
    """Records the cash payout once, with the receipt that names its operation."""
    if not _text(job.get("operator")):
        raise Conflict(BAD_PAYOUT)
    expected = job.get("expectedPayment", {})
    if not isinstance(expected, dict):
        raise Conflict(BAD_PAYOUT)
    record = _record(ledger, job)
    if record.get("cancelled") is True:
        raise Conflict(CANCELLED_NO_PAYOUT)
    if _paid(record):
        receipt = record.get("paymentReceipt")
        if not isinstance(receipt, dict) or receipt.get("operationId") != identity:
            raise Conflict(PAID_ELSEWHERE)
        return {"requestId": job["requestId"], "paidAt": record["paidAt"], "paymentReceipt": copy.deepcopy(receipt)}
    if "cents" in expected and expected["cents"] != record.get("cents"):
        raise Conflict(OTHER_CENTS)
    settlement = expected.get("settlement")
    receipt = {"operationId": identity, "cents": record.get("cents")}
    if settlement is not None:
        record["settlement"] = _settlement(settlement, record.get("cents"))
        receipt["settlement"] = copy.deepcopy(record["settlement"])
    receipt.update(copy.deepcopy(rule.get("receipt", {})))
    record.update(paidAt=moment.isoformat(), paidBy=job["operator"].strip(), paymentReceipt=receipt)
    _changed(record, rule)
    return {"requestId": job["requestId"], "paidAt": record["paidAt"], "paymentReceipt": copy.deepcopy(receipt)}


# The job action of `submit` -> what it does: (ledger, job, identity, moment, rule) -> receipt members.
APPLY = {"process": process, "cancel": cancel, "paid": paid}
