// The page's frame: the header with the operator and the active week, the screens, and
// the shared state that the screens read (configuration, pupils, this week's sales).
import { createApi } from "./api.js";
import { askFields, h, notice, replace } from "./dom.js";
import { weekRange } from "./format.js";
import { createSellScreen } from "./screens/sell.js";
import { createKitchenScreen } from "./screens/kitchen.js";
import { createWeekScreen } from "./screens/week.js";
import { createHistoryScreen } from "./screens/history.js";
import { createReturnsScreen } from "./screens/returns.js";
import { createNotesScreen } from "./screens/notes.js";
import { createSettingsScreen } from "./screens/settings.js";

function meta(name) {
  return document.querySelector(`meta[name="${name}"]`)?.content ?? "";
}

function createApp() {
  const listeners = new Set();
  const app = {
    platform: meta("tixel-platform"),
    state: { config: {}, students: [], sales: [], kitchen: null, loaded: false },
    operator: () => String(app.state.config.operatorName ?? "").trim(),
    week: () => String(app.state.config.weekStart ?? ""),
    on(fn) {
      listeners.add(fn);
    },
    // Reads the start-up object again and tells every screen.
    async refresh() {
      const boot = await app.api.rpc("getBootstrapData");
      app.state = {
        config: boot.config || {},
        students: Array.isArray(boot.students) ? boot.students : [],
        sales: Array.isArray(boot.sales) ? boot.sales : [],
        kitchen: boot.kitchenReport || null,
        boot,
        loaded: true,
      };
      for (const fn of listeners) fn(app.state);
      return app.state;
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
  });
  return app;
}

function header(app, screens, go) {
  const weekButton = h("button", { type: "button", class: "chip week-chip", onclick: () => go("week") });
  const operatorButton = h("button", { type: "button", class: "chip operator-chip", onclick: () => app.changeOperator() });
  const nav = h(
    "nav",
    { "aria-label": "Екрани" },
    screens.map((s) => h("button", { type: "button", class: "tab", dataset: { screen: s.id }, onclick: () => go(s.id) }, s.title)),
  );
  const render = () => {
    const week = app.week();
    replace(weekButton, h("span", { class: "chip-label" }, "Седмица"), h("b", {}, week ? weekRange(week) : "няма избрана"));
    weekButton.classList.toggle("missing", !week);
    const op = app.operator();
    replace(operatorButton, h("span", { class: "chip-label" }, "Служител"), h("b", {}, op || "не е въведен"));
    operatorButton.classList.toggle("missing", !op);
  };
  app.on(render);
  render();
  return h("header", { class: "top" }, h("div", { class: "brand" }, "Купони", h("small", {}, "стол")), nav, h("div", { class: "chips" }, weekButton, operatorButton));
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
    createSettingsScreen(app),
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
  replace(document.body, header(app, screens, go), main, loading);

  // The till pauses its background polling when nobody works; tell it someone does.
  let lastActivity = 0;
  const activity = () => {
    const now = Date.now();
    if (now - lastActivity < 60000) return;
    lastActivity = now;
    app.api.post("/api/activity", {}, { retry: false }).catch(() => {});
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
