// The Google connection as the page sees it: the till's status read every few seconds, the
// line under the header that shows it while the connection is on, and the manual refresh.
import { busy, h, notice, replace } from "./dom.js";
import { dateTime } from "./format.js";

const POLL_MS = 5000;
// While a copy is being read or the owner signs in, the answer is near: look more often.
const FAST_MS = 1500;

// Seconds of back-off left, counted down on the page between two reads.
export function retryLeft(status, readAt, now = Date.now()) {
  const seconds = Number(status?.retryInSeconds) || 0;
  if (seconds <= 0) return 0;
  return Math.max(0, Math.ceil(seconds - (now - readAt) / 1000));
}

export function retryText(left) {
  return `Нов опит след ${left} сек.`;
}

// The parts of the status line, each {kind, text}; empty while the connection is off. The
// back-off is counted down beside them (retryLeft, retryText).
export function statusParts(status) {
  if (!status?.enabled) return [];
  const parts = [];
  if (status.syncing) parts.push({ kind: "busy", text: "Обновява се…" });
  parts.push(
    status.lastSuccess
      ? { kind: "", text: `Последно копие: ${dateTime(status.lastSuccess)}` }
      : { kind: "", text: "Още няма копие от Google" },
  );
  if (status.error) parts.push({ kind: "error", text: status.error });
  if (status.pollingPaused) parts.push({ kind: "paused", text: "Автоматичното обновяване спря — няма работа на касата" });
  return parts;
}

// What the manual refresh started, in one sentence.
export function refreshResult(cache, left = retryLeft(cache, Date.now())) {
  if (cache && cache.enabled === false) return { kind: "warn", text: "Връзката с Google е изключена." };
  if (left > 0) return { kind: "warn", text: `Последният опит не успя. ${retryText(left)}` };
  return { kind: "ok", text: "Обновяването от Google започна." };
}

export function createGoogleLink(app) {
  const listeners = new Set();
  let asked = 0;
  let applied = 0;
  const link = {
    status: null,
    readAt: 0,
    // A refused read (the till cannot read its connection settings): its words.
    error: "",
    on(fn) {
      listeners.add(fn);
    },
    retryLeft: () => retryLeft(link.status, link.readAt),
    // Reads the status now; a lost till is the link indicator's to say, so it is only skipped.
    async read() {
      const mine = (asked += 1);
      try {
        const status = await app.api.post("/api/google-status", {}, { retry: false, timeout: 5000 });
        // Reads overlap (the timer, a click); a late answer must not undo a newer one.
        if (mine < applied) return link.status;
        applied = mine;
        const before = link.status;
        link.status = status || null;
        link.readAt = Date.now();
        link.error = "";
        // A new copy may bring Google sales and requests into the screens; two copies of
        // one export second differ only by their stored version.
        const newCopy = before?.lastSuccess && status?.lastSuccess && (before.lastSuccess !== status.lastSuccess || before.copyVersion !== status.copyVersion);
        if (newCopy && app.state.loaded) app.refresh().catch(() => {});
      } catch (error) {
        if (error.lost || mine < applied) return link.status;
        applied = mine;
        link.error = error.message;
      }
      for (const fn of listeners) fn(link);
      return link.status;
    },
    async refresh() {
      const cache = await app.api.post("/api/google-refresh", {});
      await link.read();
      return refreshResult(cache);
    },
    // Input at the till after a pause wakes the cycle; show it soon.
    activity() {
      if (link.status?.pollingPaused) setTimeout(() => link.read(), 700);
    },
  };
  // One chain of reads: a read that finds the next one already asked for (soon) leaves it.
  let timer = null;
  let started = false;
  const loop = async () => {
    timer = null;
    if (document.visibilityState === "visible") await link.read();
    const fast = link.status?.syncing || link.status?.auth?.phase === "waiting";
    if (!timer) timer = setTimeout(loop, fast ? FAST_MS : POLL_MS);
  };
  link.start = () => {
    if (started) return;
    started = true;
    loop();
  };
  // Asks for the next read soon (after a sign-in start, on coming back to the page).
  link.soon = () => {
    clearTimeout(timer);
    timer = setTimeout(loop, 300);
  };
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") link.soon();
  });
  return link;
}

// The line under the header: always there while the connection is on.
export function googleLine(app) {
  const link = app.google;
  const parts = h("span", { class: "google-parts" });
  const countdown = h("span", { class: "google-part warn", "aria-live": "off" });
  const refresh = h("button", { type: "button", class: "small google-refresh", id: "google-refresh-line" }, "Обнови от Google");
  const el = h(
    "div",
    { class: "google-line", id: "google-line", hidden: true, role: "status", "aria-live": "polite" },
    h("span", { class: "google-label" }, "Google"),
    parts,
    countdown,
    refresh,
  );
  let shown = "";
  const render = () => {
    const status = link.status;
    const left = link.retryLeft();
    const list = link.error ? [{ kind: "error", text: link.error }] : statusParts(status);
    el.hidden = !list.length;
    document.body.dataset.google = list.length ? "on" : "off";
    if (!list.length) return;
    const key = JSON.stringify(list);
    if (key !== shown) {
      shown = key;
      replace(
        parts,
        list.map((p) => h("span", { class: `google-part ${p.kind}`.trim() }, p.text)),
      );
    }
    // Apart from the other parts, so the live region does not speak every second.
    countdown.textContent = left > 0 ? retryText(left) : "";
    countdown.hidden = left <= 0;
    el.dataset.state = link.error || status?.error ? "error" : status?.syncing ? "syncing" : status?.pollingPaused ? "paused" : "ok";
    refresh.disabled = Boolean(status?.syncing) || !status?.enabled;
  };
  link.on(render);
  // The back-off counts down between two reads.
  setInterval(() => {
    if (!el.hidden && link.status?.retryInSeconds > 0) render();
  }, 1000);
  refresh.addEventListener("click", async () => {
    try {
      const result = await busy(refresh, "Обновява се…", () => link.refresh());
      if (result.kind !== "ok") notice(result.text, result.kind);
    } catch (error) {
      notice(error.message, "error");
    }
  });
  return el;
}
