// The Google card of the settings: the connection (web-app address and key, or the API
// connection's switch and the owner's sign-in), the manual refresh and the exchange file.
import { busy, filePicker, h, readFile, replace, say, setButton } from "../dom.js";
import { counted, dateTime } from "../format.js";
import { statusParts } from "../google.js";

// The parsed exchange file; the till decides whether it is one.
export function exchangeSnapshot(text) {
  try {
    return JSON.parse(String(text ?? "").replace(/^\uFEFF/, ""));
  } catch {
    throw new Error("Файлът не е JSON. Изберете файла за обмен от резервната система.");
  }
}

// What the accepted copy holds, in one sentence.
export function importedText(cache) {
  const sales = Array.isArray(cache?.sales) ? cache.sales.length : 0;
  const requests = Array.isArray(cache?.requests) ? cache.requests.length : 0;
  const when = cache?.lastSuccess ? ` от ${dateTime(cache.lastSuccess)}` : "";
  return `Копието${when} е прието: ${counted(sales, "покупка", "покупки")}, ${counted(requests, "заявление", "заявления")}.`;
}

// Which connection this is, for the card's first line.
export function connectionText(status) {
  if (!status) return "";
  const kind = !status.apiConnection ? "уеб приложение" : status.signInAvailable ? "API, работен проект" : "API, тестов проект";
  return `${status.enabled ? "Връзката е включена" : "Връзката е изключена"} · ${kind}`;
}

const AUTH_KIND = { waiting: "busy", success: "ok", error: "error" };

export function createGoogleCard(app) {
  const link = app.google;
  const summary = h("p", { class: "google-summary", id: "google-summary" });
  const last = h("p", { class: "google-last", id: "google-last" });

  // Web-app form: the key may stay empty to keep the stored one.
  const url = h("input", { id: "google-url", autocomplete: "off", inputmode: "url", spellcheck: "false", placeholder: "https://…/macros/s/…/exec" });
  const key = h("input", { id: "google-key", type: "password", autocomplete: "new-password", spellcheck: "false" });
  const keyNote = h("span", { class: "meta", id: "google-key-note" });
  const webEnabled = h("input", { type: "checkbox", id: "google-web-enabled" });
  const webSave = h("button", { type: "submit", class: "primary" }, "Запази връзката");
  const webStatus = h("p", { class: "status", role: "status", id: "google-web-status" });
  const webForm = h(
    "form",
    { class: "stack google-form", id: "google-web-form" },
    h("label", { class: "field", for: url.id }, h("span", {}, "Адрес на връзката"), url),
    h("label", { class: "field", for: key.id }, h("span", {}, "Ключ на връзката"), key, keyNote),
    h("label", { class: "toggle wide" }, webEnabled, h("span", {}, "Връзката с Google е включена")),
    h("div", { class: "actions" }, webSave),
    webStatus,
  );

  // API form: only the switch; the rest comes from the initial setup.
  const apiEnabled = h("input", { type: "checkbox", id: "google-api-enabled" });
  const apiSave = h("button", { type: "submit", class: "primary" }, "Запази");
  const apiStatus = h("p", { class: "status", role: "status", id: "google-api-status" });
  const apiForm = h(
    "form",
    { class: "stack google-form", id: "google-api-form" },
    h("p", { class: "meta" }, "Адресът и разрешенията на API връзката се задават при първоначалната настройка."),
    h("label", { class: "toggle wide" }, apiEnabled, h("span", {}, "Връзката с Google е включена")),
    h("div", { class: "actions" }, apiSave),
    apiStatus,
  );

  async function save(button, status, body, after) {
    try {
      await busy(button, "Записва се…", async () => {
        say(status, "Записва се…", "busy");
        await app.api.post("/api/google-settings", body);
        after();
        await link.read();
        fill();
        say(status, "Връзката е запазена.", "ok");
      });
    } catch (error) {
      say(status, error.message, "error");
    }
  }
  webForm.addEventListener("submit", (e) => {
    e.preventDefault();
    save(webSave, webStatus, { url: url.value.trim(), key: key.value, enabled: webEnabled.checked }, () => {
      key.value = "";
    });
  });
  apiForm.addEventListener("submit", (e) => {
    e.preventDefault();
    save(apiSave, apiStatus, { apiOnly: true, enabled: apiEnabled.checked }, () => {});
  });

  // The owner's sign-in: the till opens Google's page in the browser and waits there.
  const signStart = h("button", { type: "button", class: "primary", id: "google-sign-in" }, "Вход с Google акаунта");
  const signCancel = h("button", { type: "button", class: "secondary", id: "google-sign-cancel", hidden: true }, "Прекрати входа");
  const signStatus = h("p", { class: "status", role: "status", id: "google-sign-status" });
  const signIn = h(
    "div",
    { class: "google-sign-in", id: "google-sign-block", hidden: true },
    h("h3", {}, "Вход на собственика"),
    h("p", { class: "meta" }, "Разрешението се пази само в защитеното хранилище на компютъра."),
    h("div", { class: "actions" }, signStart, signCancel),
    signStatus,
  );
  function showAuth(auth) {
    const phase = auth?.phase || "idle";
    say(signStatus, auth?.message || "", AUTH_KIND[phase] || "");
    signCancel.hidden = phase !== "waiting";
    setButton(signStart, { disabled: phase === "waiting" });
  }
  async function signCall(button, path) {
    try {
      const auth = await busy(button, path.endsWith("start") ? "Отваря се…" : "Прекратява се…", () => app.api.post(path, {}));
      showAuth(auth);
      link.soon();
    } catch (error) {
      say(signStatus, error.message, "error");
    }
  }
  signStart.addEventListener("click", () => signCall(signStart, "/api/google-auth-start"));
  signCancel.addEventListener("click", () => signCall(signCancel, "/api/google-auth-cancel"));

  // Manual refresh and the exchange file.
  const refresh = h("button", { type: "button", class: "secondary", id: "google-refresh" }, "Обнови от Google");
  const refreshStatus = h("p", { class: "status", role: "status", id: "google-refresh-status" });
  refresh.addEventListener("click", async () => {
    try {
      const result = await busy(refresh, "Обновява се…", () => link.refresh());
      say(refreshStatus, result.text, result.kind);
    } catch (error) {
      say(refreshStatus, error.message, "error");
    }
  });

  const file = filePicker({ id: "google-file", accept: ".json,application/json", label: "Избери файл…" });
  const fileButton = h("button", { type: "button", class: "secondary", id: "google-file-import" }, "Внеси копието");
  const fileStatus = h("p", { class: "status", role: "status", id: "google-file-status" });
  fileButton.addEventListener("click", async () => {
    const chosen = file.file();
    if (!chosen) return say(fileStatus, "Изберете файла за обмен.", "error");
    try {
      await busy(fileButton, "Внася се…", async () => {
        say(fileStatus, "Внася се…", "busy");
        const snapshot = exchangeSnapshot(await readFile(chosen, "text"));
        const cache = await app.api.post("/api/google-file", { snapshot }, { timeout: 120000 });
        say(fileStatus, importedText(cache), "ok");
        await Promise.all([app.refresh(), link.read()]);
      });
    } catch (error) {
      say(fileStatus, error.message, "error");
    }
  });

  const el = h(
    "section",
    { class: "card google-card", id: "google-card" },
    h("h2", {}, "Google връзка"),
    summary,
    last,
    webForm,
    apiForm,
    signIn,
    h("h3", {}, "Обновяване"),
    h("div", { class: "actions" }, refresh),
    refreshStatus,
    h("h3", {}, "Файл за обмен"),
    h("p", { class: "meta" }, "Копие на общия дневник, изнесено от резервната система (JSON)."),
    h("div", { class: "inline" }, file.root, fileButton),
    fileStatus,
  );

  // What follows every read; the form fields themselves are filled only by fill().
  function render() {
    const status = link.status;
    if (!status) {
      say(summary, link.error, link.error ? "error" : "");
      return;
    }
    summary.textContent = connectionText(status);
    summary.className = "google-summary";
    // The back-off counts down in the line under the header.
    const parts = status.enabled ? statusParts(status) : [];
    replace(last, parts.map((p) => h("span", { class: `google-part ${p.kind}`.trim() }, p.text)));
    last.hidden = !parts.length;
    webForm.hidden = Boolean(status.apiConnection);
    apiForm.hidden = !status.apiConnection;
    keyNote.textContent = status.hasKey ? "Запазен е ключ. Оставете полето празно, за да остане." : "Поне 32 символа.";
    key.placeholder = status.hasKey ? "•••••• (запазен)" : "";
    signIn.hidden = !status.signInAvailable;
    showAuth(status.auth);
    setButton(refresh, { disabled: !status.enabled || Boolean(status.syncing) });
  }
  function fill() {
    const status = link.status;
    if (!status) return;
    url.value = status.url ?? "";
    webEnabled.checked = status.enabled === true;
    apiEnabled.checked = status.enabled === true;
  }
  link.on(() => {
    if (!el.isConnected || el.closest("[hidden]")) return;
    render();
  });

  return {
    el,
    async show() {
      await link.read();
      render();
      fill();
    },
  };
}
