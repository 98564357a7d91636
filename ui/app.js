// The page's frame: the header with the operator and the active week, the screens, and
// the shared state that the screens read (configuration, pupils, this week's sales).
import { createApi } from "./api.js";
import { returnBadge } from "./archive.js";
import { askFields, h, notice, replace } from "./dom.js";
import { euro, weekRange } from "./format.js";
import { createSellScreen } from "./screens/sell.js";
import { createKitchenScreen } from "./screens/kitchen.js";
import { createWeekScreen } from "./screens/week.js";
import { createHistoryScreen } from "./screens/history.js";
import { createReturnsScreen } from "./screens/returns.js";
import { createNotesScreen } from "./screens/notes.js";
import { createSettingsScreen } from "./screens/settings.js";
import { createSyncScreen } from "./screens/sync.js";
import { createCashScreen, loadCash, staffLine } from "./screens/cash.js";
import { createGoogleLink, googleLine } from "./google.js";

function meta(name) {
  return document.querySelector(`meta[name="${name}"]`)?.content ?? "";
}

function createApp() {
  const listeners = new Set();
  const linkListeners = new Set();
  const app = {
    platform: meta("tixel-platform"),
    state: { config: {}, students: [], sales: [], kitchen: null, cash: null, cashError: "", loaded: false },
    operator: () => String(app.state.config.operatorName ?? "").trim(),
    week: () => String(app.state.config.weekStart ?? ""),
    on(fn) {
      listeners.add(fn);
    },
    // Reads the start-up object and today's cash again and tells every screen. The cash is
    // a courtesy here: when the till cannot give it, selling goes on and the screen says why.
    async refresh() {
      const [boot, cash] = await Promise.all([
        app.api.rpc("getBootstrapData"),
        loadCash(app).then(
          (result) => ({ result, error: "" }),
          (error) => ({ result: null, error: error.message }),
        ),
      ]);
      app.state = {
        config: boot.config || {},
        students: Array.isArray(boot.students) ? boot.students : [],
        sales: Array.isArray(boot.sales) ? boot.sales : [],
        kitchen: boot.kitchenReport || null,
        cash: cash.result,
        cashError: cash.error,
        boot,
        loaded: true,
      };
      for (const fn of listeners) fn(app.state);
      return app.state;
    },
    setCash(cash) {
      app.state = { ...app.state, cash, cashError: "" };
      for (const fn of listeners) fn(app.state);
    },
    // Whether the till answers: the last exchange, and a look at /api/local-ready now and then.
    link: null,
    setLink(ok) {
      if (app.link === ok) return;
      const was = app.link;
      app.link = ok;
      for (const fn of linkListeners) fn(ok, was);
    },
    onLink(fn) {
      linkListeners.add(fn);
    },
    // The person at the till; every sale carries the name.
    async changeOperator({ mandatory = false } = {}) {
      const current = app.operator();
      const answer = await askFields({
        title: mandatory ? "Кой работи на касата?" : "Смяна на служителя",
        intro: mandatory ? "Името се записва във всяка продажба. Въведете го, за да започнете." : "",
        fields: [{ name: "employee", label: "Служител", value: current, required: true, maxlength: 120 }],
        confirm: mandatory ? "Започни" : "Запази",
        mandatory,
        check: async ({ employee }) => {
          if (!employee.trim()) return "Въведете име на служителя.";
          await app.api.post("/api/settings", { employee: employee.trim() });
          return "";
        },
      });
      if (answer) {
        await app.refresh();
        notice(`Служител: ${app.operator()}`);
      }
    },
  };
  app.api = createApi({
    token: meta("tixel-token"),
    operator: app.operator,
    onWarning: (text) => notice(text, "warn"),
    onLink: (ok) => app.setLink(ok),
  });
  app.google = createGoogleLink(app);
  return app;
}

// The till answers / does not answer, always in the header; a lost till is said at once.
function linkIndicator(app) {
  const el = h("span", { class: "link-state", id: "link-state", role: "status", "aria-live": "assertive" });
  const render = (ok, was) => {
    el.dataset.state = ok === null ? "unknown" : ok ? "ok" : "lost";
    el.textContent = ok === null ? "Връзка…" : ok ? "Касата отговаря" : "Касата не отговаря";
    el.title = ok === false ? "Програмата на касата не отговаря. Проверете дали работи; въведеното остава във формата." : "";
    if (ok === false && was !== false) notice("Касата не отговаря. Проверете дали програмата работи — въведеното е запазено.", "error");
    if (ok === true && was === false) notice("Касата отговаря отново.");
  };
  app.onLink(render);
  render(null);
  // A look every few seconds while the page is in view; more often while the till is lost.
  const look = async () => {
    if (document.visibilityState === "visible") {
      await app.api.get("/api/local-ready", { retry: false, timeout: 2500 }).catch(() => {});
    }
    setTimeout(look, app.link === false ? 1500 : 4000);
  };
  look();
  return el;
}

function header(app, screens, go) {
  const cashButton = h("button", { type: "button", class: "chip cash-chip", id: "cash-chip", onclick: () => go("cash") });
  const weekButton = h("button", { type: "button", class: "chip week-chip", onclick: () => go("week") });
  const operatorButton = h("button", { type: "button", class: "chip operator-chip", onclick: () => app.changeOperator() });
  const nav = h(
    "nav",
    { "aria-label": "Екрани" },
    screens.filter((s) => s.nav !== false).map((s) => h("button", { type: "button", class: "tab", dataset: { screen: s.id }, onclick: () => go(s.id) }, s.title)),
  );
  const render = () => {
    const week = app.week();
    replace(weekButton, h("span", { class: "chip-label" }, "Седмица"), h("b", {}, week ? weekRange(week) : "няма избрана"));
    weekButton.classList.toggle("missing", !week);
    const op = app.operator();
    replace(operatorButton, h("span", { class: "chip-label" }, "Служител"), h("b", {}, op || "не е въведен"));
    operatorButton.classList.toggle("missing", !op);
    const cash = app.state.cash;
    replace(cashButton, h("span", { class: "chip-label" }, "Днес в касата"), h("b", { id: "cash-net" }, cash?.totals ? euro(cash.totals.net) : "—"));
    cashButton.title = cash ? staffLine(cash) || "Днес още няма продажби." : app.state.cashError;
  };
  app.on(render);
  render();
  return h("header", { class: "top" }, h("div", { class: "brand" }, "Купони", h("small", {}, "стол")), returnBadge(app, nav), h("div", { class: "chips" }, linkIndicator(app), cashButton, weekButton, operatorButton));
}

async function start() {
  const app = createApp();
  const screens = [
    createSellScreen(app),
    createKitchenScreen(app),
    createWeekScreen(app),
    createHistoryScreen(app),
    createReturnsScreen(app),
    createNotesScreen(app),
    createSyncScreen(app),
    createSettingsScreen(app),
    createCashScreen(app),
  ];
  const byId = new Map(screens.map((s) => [s.id, s]));
  let current = null;
  const main = h("main", { id: "screens" });

  function go(id, options = {}) {
    const screen = byId.get(id) || screens[0];
    if (current !== screen) {
      current?.hide?.();
      for (const s of screens) s.el.hidden = s !== screen;
      current = screen;
      document.querySelectorAll("nav .tab").forEach((b) => b.setAttribute("aria-current", String(b.dataset.screen === screen.id)));
      if (location.hash !== `#${screen.id}`) history.replaceState(null, "", `#${screen.id}`);
      document.body.dataset.screen = screen.id;
    }
    screen.show?.(options);
  }
  app.go = go;

  for (const s of screens) {
    s.el.hidden = true;
    main.append(s.el);
  }
  const loading = h("div", { class: "loading" }, "Зарежда се…");
  replace(document.body, header(app, screens, go), googleLine(app), main, loading);
  app.google.start();

  // The till pauses its background polling when nobody works; tell it someone does. Only
  // a person's keys and clicks count, never the page's own reads.
  let lastActivity = 0;
  const activity = (event) => {
    const now = Date.now();
    if (!event.isTrusted || now - lastActivity < 30000) return;
    lastActivity = now;
    app.api.post("/api/activity", {}, { retry: false }).then(() => app.google.activity(), () => {});
  };
  document.addEventListener("keydown", activity, { capture: true });
  document.addEventListener("pointerdown", activity, { capture: true });
  // Another window may have sold meanwhile.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && app.state.loaded) app.refresh().catch(() => {});
  });

  for (;;) {
    try {
      await app.refresh();
      break;
    } catch (error) {
      const retry = h("button", { type: "button", class: "primary" }, "Опитай отново");
      replace(loading, h("p", { class: "status error" }, error.message), retry);
      await new Promise((resolve) => retry.addEventListener("click", resolve, { once: true }));
      replace(loading, "Зарежда се…");
    }
  }
  loading.remove();
  go(location.hash.slice(1) || "sell");
  if (!app.operator()) await app.changeOperator({ mandatory: true });
  if (current?.id === "sell") current.show();
}

start();
