"""A loopback stand-in for the Apps Script gateway, reached the way the till reaches it:
POST /v1/scripts/{deploymentId}:run with a bearer token and the run body whose single
parameter is the gateway request as JSON text. It keeps one shared ledger in memory, so
several tills may talk to the same simulator.

Written from the protocol alone, never from the till's code, so that a fault in the
till's JSON forms cannot hide in both.
"""

import base64
import copy
import gzip
import json
import re
import threading

import archive_jobs
import decision_jobs
import job_outcomes
import paper_registry
import refund_jobs
import retire_jobs
import sale_jobs
from loopback import TRANSPORT_FAULTS, ControlError, Reply, pad_json, run_main
from shared_ledger import PROTOCOL, SharedLedger, check_switches

FUNCTION = "desktopApiExchange"
GATEWAY_VERSION = 1
COMPRESSED = "gzip-base64-v1"
RUN_PATH = re.compile(r"^/v1/scripts/([^/:]+):run$")
RESPONSE_TYPE = "type.googleapis.com/google.apps.script.v1.ExecutionResponse"

# Actions of the gateway: name -> handler(gateway, request) -> reply members.
ACTIONS = {}


def action(name):
    def register(handler):
        ACTIONS[name] = handler
        return handler
    return register


# Members of a fault object that belong to every fault; the rest of a `snapshot` fault are its switches.
FAULT_MEMBERS = ("kind", "times", "action", "job", "path", "apply", "size", "framing", "cut", "delay")


def strict_json(text):
    """JSON as the gateway takes it: no NaN or Infinity, no member named twice."""
    def constant(name):
        raise ValueError("non-finite number %s" % name)

    def members(pairs):
        names = [name for name, _ in pairs]
        if len(set(names)) != len(names):
            raise ValueError("a member named twice")
        return dict(pairs)

    return json.loads(text, parse_constant=constant, object_pairs_hook=members)


def api_error(status, code, message):
    """An error answer in the API's own form (as for a malformed run call)."""
    return Reply.json({"error": {"code": status, "message": message, "status": code}}, status)


class Gateway:
    name = "gateway-sim"
    fault_kinds = ("refuse", "reply", "gzip", "api", "snapshot")

    def __init__(self):
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        with self.lock:
            self.ledger = SharedLedger()
            self.switches = {}  # snapshot switches applied to every `list` until changed
            self.call_switches = {}  # those of the call being answered (with a `snapshot` fault's)
            # Operation identity -> {"action", "request", "reply", "final"}: a repeat gets the
            # first final reply; a "pending" one is decided again on the next repeat.
            self.operations = {}
            # Operation identity -> what the tests count: attempts, applications, the outcome.
            self.applications = {}
            self.outcomes = job_outcomes.Outcomes()  # configured outcomes of the ledger jobs
            self.fenced = {}  # operation identity -> the retirement that fenced it
            self.call_deployment = None  # the deployment of the run call being answered
            self.replies = {}  # action -> members added to its replies
            self.token = None  # expected bearer token; None accepts any non-empty token
            self.key = None  # expected gateway key; None accepts any
            self.compress_list = True

    # --- the shared ledger

    def once(self, identity, request, apply, kind=None, subject=None):
        """Runs a mutating action once per operation identity; a repeat, from this till
        or another, gets the first reply unchanged. A "pending" reply is no outcome yet:
        the next repeat decides again. Every call is counted under its identity."""
        with self.lock:
            entry = self.applications.setdefault(identity, dict(
                {"action": request.get("action"), "kind": kind}, **(subject or {}),
                attempts=0, applied=0, state=None, error=None, problem=None, deployments=[]))
            entry["attempts"] += 1
            if self.call_deployment and self.call_deployment not in entry["deployments"]:
                entry["deployments"].append(self.call_deployment)
            done = self.operations.get(identity)
            if done is not None and done["final"]:
                return copy.deepcopy(done["reply"])
            reply = apply()
            state = reply.get("state") if isinstance(reply, dict) else None
            if state == "applied":
                entry["applied"] += 1
            entry["state"], entry["error"] = state, reply.get("error") if isinstance(reply, dict) else None
            self.operations[identity] = {"action": request.get("action"), "request": without_key(request),
                                         "reply": copy.deepcopy(reply), "final": state != "pending"}
            return reply

    def prepare_fault(self, spec):
        """A `snapshot` fault carries switches and waits for the next `list`."""
        if spec.get("kind") == "snapshot":
            check_switches(snapshot_switches(spec))
            spec.setdefault("action", "list")

    # --- the run call

    def handle(self, server, request, entry):
        match = RUN_PATH.match(request.path)
        if not match:
            return api_error(404, "NOT_FOUND", "Requested entity was not found.")
        if request.method != "POST":
            return api_error(405, "METHOD_NOT_ALLOWED", "Only POST runs a script.")
        entry["deploymentId"] = match.group(1)

        authorization = request.header("Authorization") or ""
        token = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else ""
        if not token or (self.token is not None and token != self.token):
            return api_error(401, "UNAUTHENTICATED", "Request had invalid authentication credentials.")

        inner, problem = self.parse_run(request.body)
        entry["request"] = inner
        entry["problem"] = problem
        if problem and inner is None:
            return api_error(400, "INVALID_ARGUMENT", problem)
        name = inner.get("action") if isinstance(inner, dict) else None
        entry["action"] = name

        fault = server.take_fault(request.path, name, job_action(inner))
        entry["fault"] = fault.kind if fault else None
        if fault and fault.kind in TRANSPORT_FAULTS and not fault.apply:
            return server.shape(server.transport_reply(fault, request), fault)

        # A refusal by default leaves the ledger as it was; every other fault builds on the real reply.
        skip = fault is not None and fault.kind == "refuse" and not fault.apply
        reply = None if skip else self.answer(inner, fault, entry["deploymentId"])
        if fault and fault.kind in TRANSPORT_FAULTS:
            # The action was applied; the answer still goes wrong.
            return server.shape(server.transport_reply(fault, request), fault)
        return server.shape(self.encode(inner, reply, fault), fault)

    @staticmethod
    def parse_run(body):
        """The gateway request inside a run body, and what is wrong with the body, if
        anything. A body that has its request but not the exact run form still runs (the
        problem is kept in the record), so tests see both."""
        try:
            outer = strict_json(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            return None, "the body is not UTF-8 JSON (%s)" % error
        if not isinstance(outer, dict):
            return None, "the body is not a JSON object"
        parameters = outer.get("parameters")
        if outer.get("function") != FUNCTION:
            return None, "unknown function %r" % outer.get("function")
        if not (isinstance(parameters, list) and len(parameters) == 1 and isinstance(parameters[0], str)):
            return None, "parameters must hold exactly one text"
        try:
            inner = strict_json(parameters[0])
        except ValueError as error:
            return None, "the parameter is not JSON text (%s)" % error
        problems = []
        if list(outer) != ["function", "parameters", "devMode"]:
            problems.append("body members %s" % list(outer))
        if outer.get("devMode") is not False:
            problems.append("devMode is not false")
        if body != json.dumps(outer, ensure_ascii=False, separators=(", ", ": ")).encode("utf-8"):
            problems.append("body is not in the run form (', ' and ': ', non-ASCII kept)")
        if parameters[0] != json.dumps(inner, ensure_ascii=False, separators=(",", ":")):
            problems.append("the parameter is not compact JSON with non-ASCII kept")
        if not isinstance(inner, dict):
            problems.append("the request is not an object")
        return inner, "; ".join(problems) or None

    def answer(self, inner, fault=None, deployment=None):
        """The gateway reply object for one request."""
        if not isinstance(inner, dict):
            return {"ok": False, "error": "Невалидна заявка."}
        if self.key is not None and inner.get("key") != self.key:
            return {"ok": False, "error": "Невалиден ключ."}
        handler = ACTIONS.get(inner.get("action"))
        if handler is None:
            return {"ok": False, "error": "Непознато действие: %s" % inner.get("action")}
        with self.lock:
            self.call_switches = dict(self.switches)
            if fault is not None and fault.kind == "snapshot":
                self.call_switches.update(snapshot_switches(fault.spec))
            self.call_deployment = deployment
            try:
                reply = {"ok": True, "gatewayVersion": GATEWAY_VERSION, "protocol": PROTOCOL}
                reply.update(handler(self, inner))
            finally:
                self.call_switches = {}
                self.call_deployment = None
            reply.update(copy.deepcopy(self.replies.get(inner.get("action"), {})))
            return reply

    def encode(self, inner, reply, fault):
        """The API answer around a gateway reply, with the gateway's own faults."""
        spec = fault.spec if fault else {}
        kind = fault.kind if fault else None
        if kind == "refuse":
            reply = {"ok": False, "error": spec.get("error", "Service invoked too many times for one day.")}
        elif kind == "reply":
            if "replace" in spec:
                reply = spec["replace"]
            else:
                reply = dict(reply)
                for name in spec.get("remove", []):
                    reply.pop(name, None)
                reply.update(spec.get("merge", {}))

        text = json.dumps(reply, ensure_ascii=False, separators=(",", ":"))
        asked = isinstance(inner, dict) and inner.get("responseEncoding") == COMPRESSED
        if kind == "gzip" or (asked and self.compress_list and inner.get("action") == "list"):
            text = json.dumps(compressed(text, spec if kind == "gzip" else {}), separators=(",", ":"))

        answer = {"done": True, "response": {"@type": RESPONSE_TYPE, "result": text}}
        if kind == "api":
            if "answer" in spec:
                answer = spec["answer"]
            elif "result" in spec:
                answer["response"]["result"] = spec["result"]
        return Reply.json(answer)

    # --- control routes

    def control(self, server, request):
        route = request.path[len("/_control/"):]
        if route == "ledger" and request.method == "GET":
            with self.lock:
                return Reply.json(self.ledger.view())
        if route == "ledger" and request.method == "POST":
            with self.lock:
                self.ledger.put(request.json())
                return Reply.json(dict(self.ledger.view(), ok=True))
        if route == "snapshot" and request.method == "GET":
            with self.lock:
                return Reply.json(self.ledger.snapshot(self.switches, issue=False))
        if route == "snapshot" and request.method == "POST":
            switches = check_switches(request.json())
            with self.lock:
                self.switches = switches
            return Reply.json({"ok": True, "switches": switches})
        if route == "clock" and request.method == "GET":
            with self.lock:
                return Reply.json(self.ledger.clock.view())
        if route == "clock" and request.method == "POST":
            body = request.json()
            if not isinstance(body, dict) or not set(body) <= {"exportedAt", "advance"}:
                raise ControlError("expected {\"exportedAt\": time or null} or {\"advance\": seconds}")
            advance = body.get("advance", 0)
            if isinstance(advance, bool) or not isinstance(advance, (int, float)):
                raise ControlError("advance is a number of seconds")
            with self.lock:
                clock = self.ledger.clock
                if body.get("exportedAt", False) is None:
                    clock.release()
                elif "exportedAt" in body:
                    clock.set(body["exportedAt"])
                if "advance" in body:
                    clock.advance(advance)
                return Reply.json(dict(clock.view(), ok=True))
        if route == "reply" and request.method == "POST":
            body = request.json()
            if not isinstance(body, dict) or not isinstance(body.get("members"), dict):
                raise ControlError("expected {\"action\": name, \"members\": {...}}")
            with self.lock:
                self.replies[body.get("action")] = body["members"]
            return Reply.json({"ok": True})
        if route == "config" and request.method == "POST":
            body = request.json()
            if not isinstance(body, dict):
                raise ControlError("the configuration is an object")
            with self.lock:
                if "token" in body:
                    self.token = body["token"]
                if "key" in body:
                    self.key = body["key"]
                if "compressList" in body:
                    self.compress_list = bool(body["compressList"])
            return Reply.json({"ok": True})
        if route == "operations" and request.method == "GET":
            with self.lock:
                return Reply.json({"operations": self.operations})
        if route == "applications" and request.method == "GET":
            with self.lock:
                return Reply.json({"applications": self.applications})
        if route == "outcome" and request.method == "POST":
            body = request.json()
            with self.lock:
                return Reply.json({"ok": True, "queued": self.outcomes.add(body)})
        if route == "outcomes" and request.method == "GET":
            with self.lock:
                return Reply.json({"outcomes": self.outcomes.describe()})
        if route == "outcomes" and request.method == "DELETE":
            with self.lock:
                self.outcomes = job_outcomes.Outcomes()
            return Reply.json({"ok": True})
        return None


def compressed(text, spec):
    """The gzip-base64-v1 wrapper of a reply text. Fault options: `inflatedBytes` pads the
    text to that size, `payload` compresses other text, `extraBytes` appends bytes after
    the gzip member, `secondMember` appends another whole member, `truncate` cuts the
    member short, `data` sends this Base64 text as it is."""
    raw = spec["payload"].encode("utf-8") if "payload" in spec else text.encode("utf-8")
    if "inflatedBytes" in spec:
        raw = pad_json(raw, int(spec["inflatedBytes"]))
    member = gzip.compress(raw, compresslevel=6, mtime=0)
    if spec.get("truncate"):
        member = member[:-int(spec["truncate"])]
    if spec.get("secondMember"):
        member += gzip.compress(b"{}", mtime=0)
    member += b"\0" * int(spec.get("extraBytes", 0))
    data = spec["data"] if "data" in spec else base64.b64encode(member).decode("ascii")
    return {"encoding": COMPRESSED, "data": data}


def snapshot_switches(spec):
    return {name: value for name, value in spec.items() if name not in FAULT_MEMBERS}


# --- actions

@action("list")
def list_snapshot(gateway, request):
    return gateway.ledger.snapshot(gateway.call_switches)


def echo(gateway, request):
    return {"echo": {name: value for name, value in request.items() if name != "key"}}


action("readRecovery")(echo)
action("formRecovery")(echo)
action("commonTest")(paper_registry.common_test)


def job_action(inner):
    """The job action of a `submit` (what a fault's `job` narrows to), else None."""
    job = inner.get("job") if isinstance(inner, dict) and inner.get("action") == "submit" else None
    return job.get("action") if isinstance(job, dict) else None


def without_key(request):
    return {name: value for name, value in request.items() if name != "key"} if isinstance(request, dict) else request


def ledger_job(gateway, request, kind, identity, subject, apply, problems=None):
    """One job under its identity, once: the configured outcome, else the shared ledger's
    (`apply(rule)`). `problems` says how the job differs from a till's form."""
    def decide():
        return job_outcomes.decide(gateway.outcomes, kind, identity, subject, apply)
    reply = gateway.once(identity, request, decide, kind=kind, subject=subject)
    entry = gateway.applications[identity]
    if problems is not None and entry["problem"] is None:
        entry["problem"] = problems()
    return reply


def _identity(value):
    return value if isinstance(value, str) and value else None


def _moment(gateway):
    """The export clock's time: a test that sets the clock fixes the ledger's stamps."""
    return gateway.ledger.clock.current()[0]


@action("submit")
def submit(gateway, request):
    identity = _identity(request.get("operationId"))
    job = request.get("job")
    if identity is None or not isinstance(job, dict):
        return {"ok": False, "error": "Невалидна заявка към опашката."}
    if identity in gateway.fenced:
        return retire_jobs.fence_refusal(gateway, request, identity)
    kind = job.get("action")
    if kind == "importReserve":
        sale = job.get("sale")
        sale_id = sale.get("id") if isinstance(sale, dict) else None
        return ledger_job(gateway, request, kind, identity, {"saleId": sale_id},
                          lambda rule: sale_jobs.import_reserve(gateway.ledger, job),
                          lambda: sale_jobs.transfer_problems(identity, job))
    for jobs in (refund_jobs, decision_jobs):
        if kind not in jobs.APPLY:
            continue
        request_id = _identity(job.get("requestId"))
        if request_id is None:
            return {"ok": False, "error": "Невалидна заявка към опашката."}
        return ledger_job(gateway, request, kind, identity, {"requestId": request_id},
                          lambda rule: jobs.APPLY[kind](gateway.ledger, job, identity, _moment(gateway), rule),
                          lambda: jobs.problems(identity, job))
    return {"ok": False, "error": "Непознато действие на опашката: %s" % kind}


@action("saleChange")
def sale_change(gateway, request):
    job = request.get("job")
    identity = _identity(job.get("operationId")) if isinstance(job, dict) else None
    if identity is None:
        return {"ok": False, "error": "Невалидна промяна."}
    payload = job.get("payload")
    target = payload.get("targetSaleId") if isinstance(payload, dict) else None
    return ledger_job(gateway, request, "saleChange", identity, {"saleId": target},
                      lambda rule: sale_jobs.change_sale(gateway.ledger, job, _moment(gateway)))


def archive_change(gateway, request, job):
    """An archive change between tills, once per operation identity."""
    identity = _identity(job.get("operationId"))
    if identity is None:
        return {"ok": False, "error": "Невалидна операция между касите."}
    return ledger_job(gateway, request, job["kind"], identity, archive_jobs.subject(job),
                      lambda rule: archive_jobs.apply(gateway.ledger, job, identity, _moment(gateway), rule),
                      lambda: archive_jobs.problems(identity, job))


# multiTill job kinds -> handler(gateway, request, job); each module adds its own kinds.
MULTI_TILL = {**retire_jobs.JOBS, archive_jobs.KIND: archive_change}


@action("multiTill")
def multi_till(gateway, request):
    job = request.get("job")
    handler = MULTI_TILL.get(job.get("kind")) if isinstance(job, dict) else None
    if handler is None:
        return {"ok": False, "error": "Непознато действие на устройството."}
    return handler(gateway, request, job)


def main(argv=None):
    return run_main(Gateway(), "Loopback Apps Script gateway simulator for tests.", argv)
