// Starts the built till on a temporary profile and opens its page in Debian's Chromium.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, "../..");
export const artifacts = process.env.MEALTIX_ARTIFACTS || "/tmp/mealtix-e2e-artifacts";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function binary() {
  return process.env.MEALTIX_BINARY || join(repo, "build", "mealtix");
}

export class Till {
  // env: more variables for the till; files: {name: text} written into the profile first.
  static async start({ env = {}, files = {} } = {}) {
    const till = new Till();
    await till.launch({ env, files });
    return till;
  }

  async launch({ env: extra = {}, files = {} } = {}) {
    this.profile = await mkdtemp(join(tmpdir(), "mealtix-e2e-"));
    for (const [name, text] of Object.entries(files)) await writeFile(join(this.profile, name), text);
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("MEALTIX_")));
    Object.assign(env, { MEALTIX_DATA: this.profile, MEALTIX_PORT: "0", MEALTIX_NO_BROWSER: "1" }, extra);
    this.stderr = "";
    this.child = spawn(binary(), [], { env, stdio: ["ignore", "ignore", "pipe"] });
    this.child.stderr.on("data", (d) => (this.stderr += d));
    this.exited = new Promise((r) => this.child.once("exit", r));
    const file = join(this.profile, "running-url.txt");
    for (let i = 0; i < 600; i += 1) {
      if (this.child.exitCode !== null) throw new Error(`the till ended at start: ${this.stderr}`);
      if (existsSync(file)) {
        const text = (await readFile(file, "utf8")).trim();
        if (text) {
          this.url = text.endsWith("/") ? text : `${text}/`;
          break;
        }
      }
      await sleep(25);
    }
    if (!this.url) throw new Error("the till wrote no running-url.txt");
    const page = await (await fetch(this.url)).text();
    this.token = /name="tixel-token" content="([^"]+)"/.exec(page)?.[1];
    if (!this.token) throw new Error("the page carries no token");
  }

  async stop() {
    if (this.child && this.child.exitCode === null) {
      this.child.kill("SIGTERM");
      const ended = await Promise.race([this.exited.then(() => true), sleep(5000).then(() => false)]);
      if (!ended) this.child.kill("SIGKILL");
    }
    if (this.profile) await rm(this.profile, { recursive: true, force: true });
  }

  // Raw POST: {status, body}.
  async postRaw(path, body = {}) {
    const reply = await fetch(new URL(path, this.url), {
      method: "POST",
      headers: { "X-Tixel-Token": this.token, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    return { status: reply.status, body: await reply.json().catch(() => null) };
  }

  async post(path, body = {}) {
    const { status, body: reply } = await this.postRaw(path, body);
    if (status !== 200) throw new Error(`${path}: ${status} ${JSON.stringify(reply)}`);
    return reply.result;
  }

  rpc(method, args = [], operationId = "", operatorName = "Мария") {
    return this.post("/api/rpc", { method, args, operatorName, operationId });
  }

  async get(path) {
    const reply = await fetch(new URL(path, this.url), { headers: { "X-Tixel-Token": this.token } });
    return { status: reply.status, body: await reply.json().catch(() => null) };
  }

  // Whether a route of the API is wired in this build (unknown routes answer "Непознато действие").
  async answers(path, method = "POST") {
    const r = method === "GET" ? await this.get(path) : await this.postRaw(path, {});
    return !(r.body && (r.body.error === "Непознато действие" || r.body.error === "Неподдържано действие"));
  }

  // Makes the current week (by the till's clock) the sales week.
  async selectWeek() {
    const config = await this.rpc("getConfig");
    const week = config.recordsWeekMinimum;
    await this.rpc("selectRecordsWeek", [{ week, expectedWeek: config.weekStart, operationId: `setup-week-${randomUUID()}` }]);
    return week;
  }

  // Staff member and the current sales week, as a running till would have them.
  async ready({ operator = "Мария" } = {}) {
    await this.post("/api/settings", { employee: operator });
    return { week: await this.selectWeek() };
  }

  // A sale through the API: days as [lunch, snack] pairs, lunch "", "Обяд", "П", "КФ", "КБ".
  async sell(name, classLetter, days, extra = {}) {
    const config = await this.rpc("getConfig");
    const form = {
      saleId: randomUUID(),
      weekStart: config.weekStart,
      prices: { lunchPrice: config.lunchPrice, snackPrice: config.snackPrice, specialPrice: config.specialPrice },
      name,
      classLetter,
      days: Array.from({ length: 5 }, (_, i) => {
        const [lunch = "", snack = false] = days[i] || [];
        return { special: lunch === "Обяд" ? "" : lunch, lunch: lunch === "Обяд", snack };
      }),
      operatorName: "Мария",
      ...extra,
    };
    return this.rpc("saveSale", [form]);
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.MEALTIX_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-gpu"],
  });
}

export const SMALL = { width: 1366, height: 768 };
export const LARGE = { width: 1920, height: 1080 };

// Opens the page; every request must stay on the till (nothing from outside). With `now`
// the page's clock reads that time (the till keeps its own); timezoneId sets the page's zone.
export async function openPage(browser, till, { viewport = SMALL, now = null, timezoneId } = {}) {
  const context = await browser.newContext({ viewport, locale: "bg-BG", acceptDownloads: true, timezoneId });
  const page = await context.newPage();
  if (now) await page.clock.setFixedTime(now);
  const outside = [];
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(till.url) && !url.startsWith("blob:") && !url.startsWith("data:")) outside.push(url);
  });
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(till.url);
  await page.locator("header.top").waitFor();
  await page.locator(".loading").waitFor({ state: "detached" });
  return { page, context, outside, errors };
}

// Local wall-clock time on a day of the till's week: atDay("2026-12-14", 4, 10) is Friday 10:00.
export function atDay(monday, index, hour = 10) {
  const [y, m, d] = monday.split("-").map(Number);
  return new Date(y, m - 1, d + index, hour, 0, 0);
}

export async function shot(page, name) {
  await mkdir(artifacts, { recursive: true });
  const path = join(artifacts, `${name}.png`);
  await page.screenshot({ path });
  return path;
}
