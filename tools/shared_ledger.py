"""The shared ledger that the gateway simulator keeps in memory, and the snapshot that its
`list` action builds from it: sales with their Google revisions, refund requests and
records, the request archive, the feature versions and other snapshot members, the
completeness manifest over the sales, and a clock for `exportedAt` that never goes back.

Switches make one snapshot wrong on purpose (an older time, a dropped sale, a wrong
digest, another spreadsheet, lists over the bounds, no manifest), so the till's refusals
can be shown against a gateway that otherwise behaves.
"""

import copy
import datetime
import hashlib
import json
import os

from loopback import ControlError

PROTOCOL = 3

# What the simulated gateway supports: every feature on, in the order a snapshot lists them.
FEATURES = {
    "refundAttemptRetirementVersion": 1,
    "requestArchiveVersion": 1,
    "transferRetirementVersion": 1,
    "localSaleChangesVersion": 1,
    "localMonthlyChangesVersion": 1,
    "localMonthlyProofVersion": 2,
    "manualRequestsVersion": 1,
    "refundCancellationVersion": 1,
    "decisionsVersion": 1,
    "settlementVersion": 1,
    "refundPaymentVersion": 1,
    "reserveSalesImportVersion": 1,
}

# Snapshot members besides the lists and the features that the ledger may hold; other
# names are refused, so a misspelt feature cannot pass unnoticed.
MEMBERS = {
    "salesSpreadsheetId", "formDelivery", "reportAuthRevision", "reportAuthConfigured",
    "googleWeekStart", "reliability",
    # the shared paper-return registry
    "commonTestRegistryVersion", "registryRevision", "environment", "paperRecords", "returnAttemptClosures",
}

LISTS = ("requests", "records", "requestArchives")
# The most entries the till takes in each received list.
BOUNDS = {"requests": 10000, "records": 10000, "requestArchives": 10000, "sales": 50000}

SWITCHES = ("olderExportedAt", "exportedAt", "dropSale", "manifestOver", "wrongDigest",
            "salesSpreadsheetId", "sourceId", "oversize", "noManifest", "manifest")

SCHOOL_ZONE = "Europe/Sofia"
FALLBACK_SALES_ID = "synthetic-sales"


def default_sales_id():
    """The TEST sales spreadsheet of the installation's resource registry, which the till's
    synthetic connection names; a fixed text when the registry is not beside the tools."""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "resources", "resource-environments.json")
    try:
        with open(path, encoding="utf-8") as handle:
            value = json.load(handle)["environments"]["test"]["salesSheetId"]
        return value if isinstance(value, str) and value else FALLBACK_SALES_ID
    except (OSError, ValueError, KeyError, TypeError):
        return FALLBACK_SALES_ID


# --- the completeness manifest

def _utf8(value):
    text = value if isinstance(value, str) else json.dumps(value)
    return text.encode("utf-8", "surrogatepass")


def sales_digest(rows):
    """SHA-256 over length-prefixed ids and revisions, rows in UTF-16 code unit order of id."""
    data = bytearray()
    ordered = sorted(rows, key=lambda row: str(row.get("id")).encode("utf-16-be", "surrogatepass"))
    for row in ordered:
        for value in (row.get("id"), row.get("googleRevision", "")):
            raw = _utf8(value)
            data += b"%d:%s" % (len(raw), raw)
    return hashlib.sha256(bytes(data)).hexdigest()


def logical_count(rows):
    """Purchases, not rows: the weeks of one monthly purchase count once."""
    return len({("monthly", row["monthlyId"]) if row.get("monthlyId") else ("sale", row.get("id"))
                for row in rows})


def sales_manifest(rows, source):
    return {"version": 1, "scope": "entire-exported-journal", "sourceId": source,
            "count": len(rows), "logicalCount": logical_count(rows), "digest": sales_digest(rows)}


# --- exportedAt

def _now():
    try:
        from zoneinfo import ZoneInfo
        zone = ZoneInfo(SCHOOL_ZONE)
    except Exception:  # no time-zone database: UTC still carries an offset
        zone = datetime.timezone.utc
    return datetime.datetime.now(zone).replace(microsecond=0)


def parse_time(text):
    """An ISO 8601 time with an offset (a final "Z" counts as UTC)."""
    try:
        value = datetime.datetime.fromisoformat(text) if isinstance(text, str) else None
    except ValueError:
        value = None
    if value is None or value.tzinfo is None:
        raise ControlError("expected an ISO 8601 time with an offset, got %r" % (text,))
    return value


class ExportClock:
    """The gateway's export time: the current time, or a time a test set, and never
    earlier than one already answered."""

    def __init__(self, now=_now):
        self.now = now
        self.last = None  # (datetime, text) of the latest time answered
        self.frozen = None  # (datetime, text) set by a test; None follows the current time

    def set(self, text):
        value = parse_time(text)
        if self.last and value < self.last[0]:
            raise ControlError("exportedAt never goes back (last answered %s); use the olderExportedAt "
                               "switch for an older copy" % self.last[1])
        self.frozen = (value, text)

    def advance(self, seconds):
        base = self.frozen[0] if self.frozen else self.now()
        value = base + datetime.timedelta(seconds=seconds)
        self.set(value.isoformat())

    def release(self):
        self.frozen = None

    def current(self):
        if self.frozen:
            candidate = self.frozen
        else:
            now = self.now()
            candidate = (now, now.isoformat())
        if self.last and candidate[0] < self.last[0]:
            candidate = self.last
        return candidate

    def next(self, issue=True):
        candidate = self.current()
        if issue:
            self.last = candidate
        return candidate[1]

    def older(self, seconds):
        base = self.last or self.current()
        return (base[0] - datetime.timedelta(seconds=seconds)).isoformat()

    def view(self):
        return {"lastAnswered": self.last[1] if self.last else None,
                "frozen": self.frozen[1] if self.frozen else None}


# --- the ledger

def _sale_rows(value, name):
    if not isinstance(value, list) or not all(isinstance(row, dict) and isinstance(row.get("id"), str)
                                              and row["id"] for row in value):
        raise ControlError("%s is a list of sale objects, each with a non-empty text id" % name)
    ids = [row["id"] for row in value]
    if len(set(ids)) != len(ids):
        raise ControlError("%s names a sale id twice" % name)
    return value


def _known_member(name):
    return name in MEMBERS or name in FEATURES


class SharedLedger:
    def __init__(self, sales_id=None):
        self.members = {"salesSpreadsheetId": sales_id or default_sales_id()}
        self.members.update(FEATURES)
        self.lists = {name: [] for name in LISTS}
        self.sales = {}  # id -> row (with its googleRevision), in insertion order
        self.revisions = {}  # id -> the number of the last revision given to it
        self.clock = ExportClock()

    # --- writing

    def put(self, body):
        """Applies a control body: every member is checked before anything changes."""
        if not isinstance(body, dict):
            raise ControlError("the ledger change is an object")
        for name, value in body.items():
            if name == "sales" or name == "upsertSales":
                _sale_rows(value, name)
            elif name == "removeSales" or name == "remove":
                if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
                    raise ControlError("%s is a list of texts" % name)
                if name == "remove" and not all(_known_member(item) for item in value):
                    raise ControlError("remove names members of the snapshot besides its lists")
            elif name in LISTS:
                if not isinstance(value, list):
                    raise ControlError("%s is a list" % name)
            elif not _known_member(name):
                raise ControlError("unknown ledger member %r" % name)

        for name, value in body.items():
            if name == "sales":
                stored, self.sales = self.sales, {}
                for row in value:
                    self._put_sale(row, stored.get(row["id"]))
            elif name == "upsertSales":
                for row in value:
                    self._put_sale(row, self.sales.get(row["id"]))
            elif name == "removeSales":
                for sale_id in value:
                    self.sales.pop(sale_id, None)
            elif name == "remove":
                for member in value:
                    self.members.pop(member, None)
            elif name in LISTS:
                self.lists[name] = copy.deepcopy(value)
            else:
                self.members[name] = copy.deepcopy(value)

    def _put_sale(self, row, stored):
        """Stores a sale row; its Google revision changes whenever the row does, unless
        the row names its own (null: a row without one)."""
        row = copy.deepcopy(row)
        if "googleRevision" in row:
            if row["googleRevision"] is None:
                del row["googleRevision"]
        elif stored is not None and {k: v for k, v in stored.items() if k != "googleRevision"} == row:
            if "googleRevision" in stored:
                row["googleRevision"] = stored["googleRevision"]
        else:
            number = self.revisions.get(row["id"], 0) + 1
            self.revisions[row["id"]] = number
            row["googleRevision"] = "r%d" % number
        self.sales[row["id"]] = row

    def view(self):
        return copy.deepcopy({"members": self.members, "requests": self.lists["requests"],
                              "records": self.lists["records"], "requestArchives": self.lists["requestArchives"],
                              "sales": list(self.sales.values()), "clock": self.clock.view()})

    # --- the snapshot

    def snapshot(self, switches, issue=True):
        """What `list` answers; `issue` false previews it without moving the clock."""
        snapshot = {"protocol": PROTOCOL}
        if "exportedAt" in switches:
            if switches["exportedAt"] is not None:
                snapshot["exportedAt"] = switches["exportedAt"]
        elif switches.get("olderExportedAt"):
            snapshot["exportedAt"] = self.clock.older(_seconds(switches["olderExportedAt"]))
        else:
            snapshot["exportedAt"] = self.clock.next(issue)
        snapshot.update(copy.deepcopy(self.members))
        if "salesSpreadsheetId" in switches:
            snapshot["salesSpreadsheetId"] = switches["salesSpreadsheetId"]

        oversize = _oversize(switches.get("oversize"))
        snapshot["requests"] = copy.deepcopy(self.lists["requests"])
        snapshot["records"] = copy.deepcopy(self.lists["records"])
        # The archive list is carried only where its feature is on.
        if self.members.get("requestArchiveVersion") == 1 or "requestArchives" in oversize:
            snapshot["requestArchives"] = copy.deepcopy(self.lists["requestArchives"])
        ledger_sales = copy.deepcopy(list(self.sales.values()))
        dropped = _dropped(switches.get("dropSale"), ledger_sales)
        snapshot["sales"] = [row for row in ledger_sales if row["id"] not in dropped]
        for name, count in oversize.items():
            snapshot[name] = _padded(name, snapshot[name], count)

        if not switches.get("noManifest"):
            rows = ledger_sales if switches.get("manifestOver") == "ledger" else snapshot["sales"]
            manifest = sales_manifest(rows, snapshot.get("salesSpreadsheetId", ""))
            if "sourceId" in switches:
                manifest["sourceId"] = switches["sourceId"]
            wrong = switches.get("wrongDigest")
            if wrong:
                manifest["digest"] = wrong if isinstance(wrong, str) else _flipped(manifest["digest"])
            manifest.update(copy.deepcopy(switches.get("manifest") or {}))
            snapshot["salesManifest"] = manifest
        return snapshot


# --- switches

def check_switches(switches):
    """The switch object as given, or a ControlError naming what is wrong with it."""
    if not isinstance(switches, dict):
        raise ControlError("the snapshot switches are an object")
    unknown = [name for name in switches if name not in SWITCHES]
    if unknown:
        raise ControlError("unknown snapshot switches %s (known: %s)" % (unknown, ", ".join(SWITCHES)))
    if "olderExportedAt" in switches and switches["olderExportedAt"] not in (False, None):
        _seconds(switches["olderExportedAt"])
    drop = switches.get("dropSale")
    if not (drop is None or isinstance(drop, (bool, str))
            or (isinstance(drop, list) and all(isinstance(item, str) for item in drop))):
        raise ControlError("dropSale is a sale id, a list of them, or true (the last sale)")
    if switches.get("manifestOver", "sent") not in ("sent", "ledger"):
        raise ControlError("manifestOver is \"sent\" or \"ledger\"")
    if not isinstance(switches.get("manifest", {}), dict):
        raise ControlError("manifest is an object merged over the computed manifest")
    _oversize(switches.get("oversize"))
    return switches


def _seconds(value):
    if value is True:
        return 1
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value <= 0:
        raise ControlError("olderExportedAt is a number of seconds above 0, or true for one second")
    return value


def _oversize(value):
    """{list name: entries}; a list of names means one entry over each bound."""
    if value is None or value is False:
        return {}
    if isinstance(value, str):
        value = [value]
    if isinstance(value, list):
        value = {name: BOUNDS.get(name, 0) + 1 for name in value}
    if not isinstance(value, dict) or not all(name in BOUNDS and isinstance(count, int)
                                              and not isinstance(count, bool) for name, count in value.items()):
        raise ControlError("oversize names lists among %s, as a list or {name: entries}" % ", ".join(BOUNDS))
    return value


def _dropped(value, rows):
    if value is True:
        return {rows[-1]["id"]} if rows else set()
    if isinstance(value, str):
        return {value}
    return set(value or ())


def _padded(name, rows, count):
    """The list filled up to `count` entries with small distinct rows: only the bound on the
    number of entries is wrong, and the reply stays well inside the transport's limits."""
    rows = list(rows)
    key = "id" if name == "sales" else "requestId"
    for number in range(len(rows), count):
        filler = {key: "oversize-%06d" % number}
        if name == "sales":
            filler["googleRevision"] = "r1"
        rows.append(filler)
    return rows


def _flipped(digest):
    return ("0" if digest[0] != "0" else "1") + digest[1:]
