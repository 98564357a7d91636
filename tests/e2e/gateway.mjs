// The gateway simulator of tools/ on a free loopback port, and a synthetic profile whose
// till reaches it (the registry's TEST identifiers, as the HTTP tests write them).
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { Till, launchBrowser, repo } from "./till.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class GatewaySim {
  static async start() {
    const sim = new GatewaySim();
    const portFile = join(tmpdir(), `mealtix-e2e-sim-${randomUUID()}`);
    sim.child = spawn("python3", ["-B", join(repo, "tools", "gateway-sim"), "--port", "0", "--port-file", portFile], { stdio: "ignore" });
    for (let i = 0; i < 400 && !sim.port; i += 1) {
      if (existsSync(portFile)) sim.port = Number((await readFile(portFile, "utf8")).trim()) || 0;
      if (!sim.port) await sleep(25);
    }
    await rm(portFile, { force: true });
    if (!sim.port) throw new Error("the gateway simulator did not start");
    sim.origin = `http://127.0.0.1:${sim.port}`;
    return sim;
  }

  async control(method, path, body) {
    const reply = await fetch(`${this.origin}/_control/${path}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await reply.json();
    if (!reply.ok) throw new Error(`${path}: ${reply.status} ${JSON.stringify(answer)}`);
    return answer;
  }

  async stop() {
    if (this.child?.exitCode === null) this.child.kill("SIGTERM");
  }
}

// The profile files and variables of a till in the local synthetic mode against `sim`.
export async function syntheticTill(sim) {
  const registry = JSON.parse(await readFile(join(repo, "resources", "resource-environments.json"), "utf8"));
  const test = registry.environments.test;
  const connection = {
    enabled: true,
    transport: "apps-script-api",
    key: "till-key",
    apiEnvironment: "test",
    testOnly: true,
    scriptId: test.apiScriptId,
    sales: test.salesSheetId,
    returns: test.returnsSheetId,
    apiDeploymentId: test.allowedApiDeployments[0],
  };
  return {
    env: { MEALTIX_TEST_MODE: "1", MEALTIX_SYNTHETIC_GATEWAY: sim.origin },
    files: { ".synthetic-sandbox": "LOCAL_SYNTHETIC_ONLY\n", "google-connection.json": JSON.stringify(connection) },
  };
}

// Asks the till for cycles until done() gives a value, and returns it; fails naming `what`.
export async function cyclesUntil(till, done, what, limit = 40000) {
  const end = Date.now() + limit;
  while (Date.now() < end) {
    const value = await done();
    if (value) return value;
    await till.post("/api/google-refresh").catch(() => {});
    await sleep(300);
  }
  throw new Error(`the till did not reach: ${what}`);
}

// A browser and a till in the local synthetic mode against a simulator of its own, for a
// test file's before(); stop() ends whatever of them started.
export async function simulatedCounter() {
  const setup = {
    async stop() {
      await setup.browser?.close();
      await setup.till?.stop();
      await setup.sim?.stop();
    },
  };
  setup.browser = await launchBrowser();
  setup.sim = await GatewaySim.start();
  setup.till = await Till.start(await syntheticTill(setup.sim));
  ({ week: setup.week } = await setup.till.ready());
  return setup;
}
