"""The shared paper-return registry behind the gateway action `commonTest`.

A till sends {"job": {"method", "args", "deviceId", "tillName"}}; the registry answers
the seven paper methods with its `environment`, and every applied mutation moves
`registryRevision` on by one. A mutation is kept under its operation id: a repeat with
the same data gets the first answer, one with other data is refused. A paper coupon's
reference and a pupil's coupon day serve one paper return only.

The registry belongs to the shared ledger object (a gateway reset starts a new one).
When the ledger's members carry `commonTestRegistryVersion` 1 (set through
POST /_control/ledger), every change is mirrored into them, so that `list` snapshots
carry the registry as well.

Written from the protocol alone, never from the till's code.
"""

import copy
import hashlib
import json
import re

ENVIRONMENT = "common-test"
PAPER_TYPES = ("Обяд", "Закуска", "Специално меню", "Пържола", "Кюфте", "Кебапче")
MUTATIONS = ("retireReturnAttempt", "processPaperReturn", "payPaperReturn", "cancelPaperReturn")
READS = ("getPaperReturnLedger", "getPaperReturnPreview", "getReturnAttemptPreview")
OPERATION_ID = re.compile(r"^[A-Za-z0-9_-]{10,120}$")
DAY = re.compile(r"(\d{2})\.(\d{2})\.(\d{4})\s*→\s*(.+)")
OLD_NAMES = {"Специално": "Специално меню"}


class Refused(Exception):
    pass


class Registry:
    def __init__(self):
        self.environment = ENVIRONMENT
        self.revision = 0
        self.records = {}  # request id -> record, in processing order
        self.closures = {}  # request id -> attempt closure
        self.claims = {}  # claim -> request id
        self.operations = {}  # operation id -> (payload text, answer)

    def members(self):
        return {"commonTestRegistryVersion": 1, "registryRevision": self.revision, "environment": self.environment,
                "paperRecords": copy.deepcopy(list(self.records.values())),
                "returnAttemptClosures": copy.deepcopy(list(self.closures.values()))}


def registry_of(ledger):
    if not hasattr(ledger, "paper_registry"):
        ledger.paper_registry = Registry()
    return ledger.paper_registry


def canonical(value):
    return json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":"))


def folded(text):
    return " ".join(text.split()).casefold()


def wanted(coupon_text):
    """(date, type) pairs of a request's coupon text, in text order."""
    out = []
    for part in (coupon_text or "").split("|"):
        match = DAY.search(part)
        if not match:
            continue
        day, month, year, menus = match.groups()
        for menu in menus.split("+"):
            menu = menu.strip()
            out.append(("%s-%s-%s" % (year, month, day), OLD_NAMES.get(menu, menu)))
    return out


def request_row(ledger, key):
    rows = [row for row in ledger.lists["requests"]
            if isinstance(row, dict) and str(row.get("requestId", "")).removeprefix("google:") == key]
    if len(rows) != 1:
        raise Refused("Заявлението не е намерено еднозначно. Нищо не е променено.")
    return rows[0]


def revision_of(row):
    fields = {name: row.get(name) for name in ("requestId", "student", "className", "coupons", "status",
                                               "processed", "cancelled")}
    return hashlib.sha256(canonical(fields).encode("utf-8")).hexdigest()


def preview(ledger, registry, key, paper):
    row = request_row(ledger, key)
    if row.get("processed") or row.get("cancelled") or key in registry.records:
        raise Refused("Има обработване, отказ или непотвърден резултат. Първо свери операцията.")
    if paper and str(row.get("status", "")).strip().upper() != "ВАЛИДНО":
        raise Refused("Невалидно заявление: нужна е отделна проверка, хартиеният режим не отменя срока.")
    answer = {"ok": True, "requestId": key, "student": row.get("student", ""),
              "className": row.get("className", ""), "revision": revision_of(row)}
    if paper:
        coupons = wanted(row.get("coupons"))
        if not coupons or len(coupons) > 60 or any(t not in PAPER_TYPES for _, t in coupons):
            raise Refused("Невалидни дни или купони.")
        answer["coupons"] = [{"date": d, "type": t} for d, t in coupons]
        answer["processingAttemptClosure"] = copy.deepcopy(registry.closures.get(key))
    return answer


def text(value, limit):
    if not isinstance(value, str) or not value.strip() or len(value) > limit:
        raise Refused("Попълни служител, основание и данни за купоните.")
    return " ".join(value.split())


def integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


def process(ledger, registry, data, key, who, job, moment):
    seen = preview(ledger, registry, key, True)
    if data.get("revision") != seen["revision"]:
        raise Refused("Заявлението е променено. Прегледай го отново.")
    if data.get("confirmedPaper") is not True:
        raise Refused("Потвърди, че хартиените купони са предадени и проверени.")
    lines = data.get("coupons")
    if not isinstance(lines, list) or len(lines) != len(seen["coupons"]):
        raise Refused("Купоните не съвпадат със заявлението.")
    coupons, references = [], set()
    for line, want in zip(lines, seen["coupons"]):
        if not isinstance(line, dict) or line.get("date") != want["date"] or line.get("type") != want["type"]:
            raise Refused("Датите и видовете не съвпадат със заявлението.")
        reference = folded(text(line.get("reference"), 120))
        cents = line.get("cents")
        if not integer(cents) or not 1 <= cents <= 100000:
            raise Refused("Въведи проверената цена на всеки купон в центове.")
        if reference in references:
            raise Refused("Един хартиен купон е посочен два пъти.")
        references.add(reference)
        coupons.append({"date": want["date"], "type": want["type"], "cents": cents, "reference": reference,
                        "origin": "paper"})
    pupil = folded(seen["student"]) + "|" + seen["className"].strip().upper()
    claims = ["ticket:" + c["reference"] for c in coupons]
    claims += ["pupil:%s|%s|%s" % (pupil, c["date"], c["type"]) for c in coupons]
    if any(claim in registry.claims for claim in claims):
        raise Refused("Купонът или денят вече участва в хартиено връщане. Провери историята.")
    total = sum(c["cents"] for c in coupons)
    if total > 1000000:
        raise Refused("Невалидна обща сума.")
    for claim in claims:
        registry.claims[claim] = key
    record = {"requestId": key, "student": seen["student"], "className": seen["className"], "coupons": coupons,
              "cents": total, "operator": who[0], "reason": who[1], "createdAt": moment,
              "paidAt": "", "paidBy": "", "paymentOperationId": "", "settlement": "", "cancelled": False,
              "revision": 1, "origin": "paper", "tillName": job.get("tillName", ""),
              "deviceId": job.get("deviceId", ""), "operationId": data["operationId"]}
    registry.records[key] = record
    return {"record": copy.deepcopy(record)}


def retire(ledger, registry, data, key, who, moment):
    seen = preview(ledger, registry, key, False)
    if data.get("revision") != seen["revision"]:
        raise Refused("Заявлението е променено. Прегледай го отново.")
    closure = registry.closures.setdefault(key, {
        "state": "retired", "requestId": key, "operationId": data["operationId"], "operator": who[0],
        "reason": who[1], "at": moment})
    return {"receipt": copy.deepcopy(closure)}


def settle(registry, method, data, key, who, moment):
    record = registry.records.get(key)
    if record is None or not integer(data.get("revision")) or data.get("revision") != record["revision"] \
            or data.get("cents") != record["cents"]:
        raise Refused("Сумата или записът е променен. Прегледай отново.")
    if record["paidAt"] or record["cancelled"]:
        raise Refused("Вече е изплатено или анулирано. Не изплащай повторно.")
    if method == "payPaperReturn":
        if data.get("cashGiven") is not True:
            raise Refused("Потвърди лично предаването на парите.")
        settlement = data.get("settlement")
        if settlement is not None:
            paper = settlement.get("paperCents") if isinstance(settlement, dict) else None
            made = {"version": 1, "totalCents": record["cents"], "paperCents": paper,
                    "cashCents": record["cents"] - paper if integer(paper) else None}
            if not integer(paper) or not 0 <= paper <= 1000000 or settlement != made:
                raise Refused("Несъгласувано прихващане. Нужно е сверяване.")
            record["settlement"] = made
        record.update(paidAt=moment, paidBy=who[0], paymentOperationId=data["operationId"])
    else:
        record.update(cancelled=True, cancellation={"reason": who[1], "operator": who[0], "cancelledAt": moment})
    record["revision"] += 1
    return {"record": copy.deepcopy(record)}


def mutate(ledger, registry, method, job, moment):
    args = job.get("args")
    data = args[0] if isinstance(args, list) and args else None
    operation_id = data.get("operationId") if isinstance(data, dict) else None
    if not isinstance(operation_id, str) or not OPERATION_ID.match(operation_id):
        return {"ok": False, "error": "Невалиден номер на операция."}
    payload = canonical([method, data])
    if operation_id in registry.operations:
        stored, answer = registry.operations[operation_id]
        if stored != payload:
            return {"ok": False, "error": "Повторен номер с различни данни."}
        return copy.deepcopy(answer)
    key = str(data.get("requestId", "")).removeprefix("google:")
    try:
        if not key:
            raise Refused("Липсва постоянен номер на операцията.")
        who = (text(data.get("operator"), 120), text(data.get("reason"), 1000))
        if method == "processPaperReturn":
            made = process(ledger, registry, data, key, who, job, moment)
        elif method == "retireReturnAttempt":
            made = retire(ledger, registry, data, key, who, moment)
        else:
            made = settle(registry, method, data, key, who, moment)
        registry.revision += 1
        answer = dict({"ok": True, "applied": True, "operationId": operation_id, "requestId": key,
                       "registryRevision": registry.revision}, **made)
    except Refused as refusal:
        answer = {"ok": True, "applied": False, "state": "rejected", "operationId": operation_id,
                  "requestId": key, "reason": str(refusal)}
    answer["environment"] = registry.environment
    registry.operations[operation_id] = (payload, copy.deepcopy(answer))
    return answer


def mirror(ledger, registry):
    if ledger.members.get("commonTestRegistryVersion") == 1:
        ledger.members.update(registry.members())


def common_test(gateway, request):
    """The `commonTest` action: one paper method of the shared registry."""
    ledger = gateway.ledger
    registry = registry_of(ledger)
    job = request.get("job")
    method = job.get("method") if isinstance(job, dict) else None
    if method not in MUTATIONS + READS:
        return {"ok": False, "error": "Непознат TEST метод."}
    if method == "getPaperReturnLedger":
        members = registry.members()
        return dict(members, ok=True, records=members["paperRecords"])
    if method in MUTATIONS:
        answer = mutate(ledger, registry, method, job, ledger.clock.current()[1])
        mirror(ledger, registry)
        return answer
    args = job.get("args")
    key = str(args[0] if isinstance(args, list) and args else "").removeprefix("google:")
    try:
        answer = preview(ledger, registry, key, method == "getPaperReturnPreview")
    except Refused as refusal:
        return {"ok": False, "error": str(refusal)}
    answer["environment"] = registry.environment
    return answer
