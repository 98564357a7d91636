// The sales week: which week is being sold (the records week) and closing it.
import { newOperationId } from "../api.js";
import { ask, busy, dateField, h, replace, say, setButton } from "../dom.js";
import { addDays, counted, euro, isIsoDate, localToday, longDate, mondayOf, parseEuro, weekRange } from "../format.js";

function weekSummary(sales) {
  const cents = sales.reduce((acc, s) => acc + (parseEuro(s.total) ?? 0), 0);
  return `${counted(sales.length, "продажба", "продажби")} за ${euro(cents)}`;
}

// Makes `week` the week that is sold; the till refuses past and closed weeks itself.
export async function selectWeek(app, week) {
  const active = app.week();
  if (active && active !== week && app.state.sales.length) {
    const ok = await ask({
      title: "Смяна на седмицата за продажби",
      body: [
        h("p", {}, `Седмица ${weekRange(active)} има ${weekSummary(app.state.sales)}.`),
        h("p", {}, `Те остават записани към нея. Новите продажби ще са за ${weekRange(week)}.`),
      ],
      confirm: `Продавай за ${weekRange(week)}`,
    });
    if (!ok) return false;
  }
  const operationId = newOperationId("week");
  await app.api.rpc("selectRecordsWeek", [{ week, expectedWeek: active, operationId }], { operationId });
  await app.refresh();
  return true;
}

export function createWeekScreen(app) {
  const status = h("p", { class: "status", role: "status", "aria-live": "polite", id: "week-status" });
  const banner = h("div", { class: "week-screen-status" }, status);
  const activeCard = h("section", { class: "card" });
  const chooseCard = h("section", { class: "card" });
  const closeCard = h("section", { class: "card" });
  const el = h("section", { class: "screen week", id: "screen-week" }, banner, h("div", { class: "week-grid" }, activeCard, chooseCard, closeCard));
  const dateInput = dateField({ id: "week-date", label: "Дата от седмицата" });
  const closeButton = h("button", { type: "button", class: "danger", id: "close-week" });
  closeButton.addEventListener("click", () => closeWeek(closeButton));

  async function choose(week, button) {
    try {
      await busy(button, "Избира се…", async () => {
        say(status, "Записва се…", "busy");
        if (await selectWeek(app, week)) say(status, `Продажбите са за седмица ${weekRange(week)}.`, "ok");
        else say(status, "");
      });
    } catch (error) {
      say(status, error.message, "error");
    }
  }

  async function closeWeek(button) {
    say(status, "");
    // Another window may have sold: the question shows the week as the till has it now.
    try {
      await busy(button, "Проверява се…", () => app.refresh());
    } catch (error) {
      say(status, error.message, "error");
      return;
    }
    const week = app.week();
    if (!week) return say(status, "Няма активна седмица.", "error");
    const sales = app.state.sales;
    const ok = await ask({
      title: `Приключване на седмица ${weekRange(week)}`,
      body: [
        h("p", {}, `В седмицата има ${weekSummary(sales)}.`),
        h("p", {}, "След приключване продажбите за нея не могат да се променят, а за нови продажби ще изберете следваща седмица."),
        h("p", {}, "Преди това касата прави архив на данните."),
      ],
      confirm: "Приключи седмицата",
      danger: true,
      focus: "cancel",
    });
    if (!ok) return;
    try {
      await busy(button, "Приключва се…", async () => {
        say(status, "Приключва се…", "busy");
        await app.api.rpc("resetCurrentWeek", [week], { operationId: newOperationId("close") });
        await app.refresh();
        say(status, `Седмица ${weekRange(week)} е приключена. Изберете седмицата за новите продажби.`, "ok");
      });
    } catch (error) {
      say(status, error.message, "error");
    }
  }

  function render() {
    const week = app.week();
    const min = app.state.config.recordsWeekMinimum || mondayOf(localToday());
    replace(
      activeCard,
      h("h2", {}, "Активна седмица"),
      week
        ? [h("p", { class: "big-week" }, weekRange(week)), h("p", {}, weekSummary(app.state.sales))]
        : h("p", { class: "big-week missing" }, "Няма избрана седмица"),
      app.state.config.recordsWeekGoogleDate
        ? h("p", { class: "meta" }, `Последна дата, потвърдена от Google: ${longDate(app.state.config.recordsWeekGoogleDate)}`)
        : null,
    );

    const options = [0, 1, 2, 3].map((n) => addDays(min, 7 * n));
    const labels = ["Текуща", "Следваща", "След 2 седмици", "След 3 седмици"];
    const pick = h("button", { type: "button", class: "secondary", id: "week-date-choose" }, "Избери");
    pick.addEventListener("click", () => {
      if (!isIsoDate(dateInput.value())) {
        say(status, "Въведете дата от седмицата, например 21.12.2026.", "error");
        return;
      }
      choose(mondayOf(dateInput.value()), pick);
    });
    replace(
      chooseCard,
      h("h2", {}, "Седмица за продажби"),
      h("p", {}, "Изберете за коя седмица се продават купоните. Минали седмици не се избират — те са само за преглед."),
      h(
        "div",
        { class: "week-options" },
        options.map((monday, i) => {
          const b = h(
            "button",
            { type: "button", class: monday === week ? "option current" : "option", dataset: { week: monday }, disabled: monday === week },
            h("span", {}, labels[i]),
            h("b", {}, weekRange(monday)),
          );
          b.addEventListener("click", () => choose(monday, b));
          return b;
        }),
      ),
      h("div", { class: "inline" }, h("label", { class: "field", for: dateInput.input.id }, h("span", {}, "Друга седмица: дата от нея"), dateInput.input), pick),
    );

    setButton(closeButton, { disabled: !week, text: week ? `Приключи седмица ${weekRange(week)}` : "Няма активна седмица" });
    replace(
      closeCard,
      h("h2", {}, "Приключване"),
      h("p", {}, "В края на седмицата я приключете: продажбите се заключват и кухненският отчет остава такъв, какъвто е."),
      closeButton,
    );
  }

  app.on(render);
  return {
    id: "week",
    title: "Седмица",
    el,
    show: render,
  };
}
