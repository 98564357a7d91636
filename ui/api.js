// The page's only way to the till: /api/rpc and the routes, with the per-run token.
//
// A reply can be lost (the connection breaks, the till is busy restarting a worker, the
// computer sleeps). Mutations carry an identifier that the till remembers, so the same
// request is sent again, byte for byte, a few times with a short pause; the till answers
// a repetition with the first result and never books twice. A refusal (an HTTP answer
// with "error") is final and is shown as the till's own words.
import { markerOf, stripMarker } from "./format.js";

export const LOST_MESSAGE =
  "Няма отговор от касата. Проверете дали програмата работи и опитайте отново — въведеното е запазено.";

export class ApiError extends Error {
  constructor(text, { status = 0, lost = false } = {}) {
    super(stripMarker(text));
    this.name = "ApiError";
    this.status = status;
    this.lost = lost;
    this.marker = markerOf(text);
    this.raw = text;
  }
}

function randomHex(bytes) {
  const data = new Uint8Array(bytes);
  globalThis.crypto.getRandomValues(data);
  return Array.from(data, (b) => b.toString(16).padStart(2, "0")).join("");
}

function uuid() {
  if (typeof globalThis.crypto?.randomUUID === "function") return globalThis.crypto.randomUUID();
  const h = randomHex(16).split("");
  h[12] = "4";
  h[16] = "89ab"[parseInt(h[16], 16) & 3];
  const s = h.join("");
  return `${s.slice(0, 8)}-${s.slice(8, 12)}-${s.slice(12, 16)}-${s.slice(16, 20)}-${s.slice(20)}`;
}

// Identifier of a new sale (also its operation identifier).
export function newSaleId() {
  return uuid();
}

// Identifier of any other operation: letters, digits, "_" and "-", 10 to 120 characters.
export function newOperationId(kind = "op") {
  const prefix = String(kind).replace(/[^A-Za-z0-9_-]/g, "").slice(0, 40) || "op";
  return `${prefix}-${uuid()}`;
}

export function createApi({
  token,
  base = "",
  fetch: fetchImpl = (...a) => globalThis.fetch(...a),
  retryDelays = [300, 1000, 2500],
  timeoutMs = 30000,
  sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  onWarning = () => {},
  operator = () => "",
  onLink = () => {},
} = {}) {
  // One exchange; resolves to {status, body} or throws when no whole HTTP answer came back.
  async function exchange(path, init, timeout, read) {
    const controller = typeof AbortController === "function" ? new AbortController() : null;
    const timer = controller ? setTimeout(() => controller.abort(), timeout) : null;
    try {
      const reply = await fetchImpl(base + path, { ...init, signal: controller?.signal });
      return { status: reply.status, body: await read(reply) };
    } finally {
      if (timer) clearTimeout(timer);
    }
  }

  async function send(path, init, { timeout = timeoutMs, retry = true } = {}, read = (reply) => reply.text()) {
    const delays = retry ? retryDelays : [];
    for (let attempt = 0; ; attempt += 1) {
      try {
        const answer = await exchange(path, init, timeout, read);
        onLink(true);
        return answer;
      } catch {
        // Said at the first miss, while the repetitions still run.
        onLink(false);
        if (attempt >= delays.length) throw new ApiError(LOST_MESSAGE, { lost: true });
        await sleep(delays[attempt]);
      }
    }
  }

  function refusal(status, text) {
    let message = "";
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === "string") message = body.error;
    } catch {
      // not JSON: fall through to the status text
    }
    return new ApiError(message || `Касата отказа заявката (код ${status}).`, { status });
  }

  function decode(status, text) {
    if (status < 200 || status >= 300) throw refusal(status, text);
    try {
      return JSON.parse(text);
    } catch {
      throw new ApiError("Касата върна неразбираем отговор. Обновете страницата.", { status });
    }
  }

  // POST route on the ledger: the result of the {"ok", "result", "warning"} envelope.
  async function post(path, body = {}, options = {}) {
    const { status, body: text } = await send(
      path,
      {
        method: "POST",
        headers: { "X-Tixel-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify(body),
        cache: "no-store",
      },
      options,
    );
    const envelope = decode(status, text);
    if (envelope && typeof envelope.warning === "string" && envelope.warning) onWarning(envelope.warning);
    return envelope && "result" in envelope ? envelope.result : envelope;
  }

  // RPC method: {method, args, operatorName, operationId}.
  function rpc(method, args = [], { operationId = "", operatorName = operator(), ...options } = {}) {
    return post("/api/rpc", { method, args, operatorName, operationId }, options);
  }

  function getInit() {
    return { method: "GET", headers: { "X-Tixel-Token": token }, cache: "no-store" };
  }

  // GET route with a JSON answer (no envelope).
  async function get(path, options = {}) {
    const { status, body } = await send(path, getInit(), options);
    return decode(status, body);
  }

  // GET route with a file as its answer (the backup download).
  async function download(path, options = {}) {
    const { status, body } = await send(path, getInit(), options, (reply) => (reply.ok ? reply.blob() : reply.text()));
    if (status < 200 || status >= 300) throw refusal(status, body);
    return body;
  }

  return { post, rpc, get, download };
}
