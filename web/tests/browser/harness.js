// What every browser test stands on: the built front end served on 127.0.0.1 by web_asset_server
// (the application's bytes and policy header), Debian's Chromium driven by playwright-core, and a
// page whose shell is either the real command layer (page_call_host, reached through a binding,
// so that nothing crosses the page's network policy) or the tests' fake bridge.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { installFakeBridge } from "../support/fake_bridge.js";

const here = dirname(fileURLToPath(import.meta.url));
export const SCREENSHOTS = join(here, "..", "..", "screenshots");

// ctest sets these; run by hand (npm run screenshots), the debug build's programs serve.
const repository = join(here, "..", "..", "..");
const DEFAULTS = {
  WEB_ASSET_SERVER_BINARY: join(repository, "build", "debug", "web_asset_server"),
  PAGE_CALL_HOST_BINARY: join(repository, "build", "debug", "page_call_host"),
  MURMLET_BRIDGE_SCRIPT: join(repository, "src", "shell", "bridge.js"),
};

function required(name) {
  const value = process.env[name] ?? DEFAULTS[name];
  if (!value || !existsSync(value)) throw new Error(`${name} names nothing (${value}): build first, or run through ctest.`);
  return value;
}

// Resolves with the first line of `child`'s standard output that matches `pattern`.
function firstLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = "";
    let errors = "";
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${seen}${errors}`)), 30000);
    child.stderr.on("data", (chunk) => (errors += chunk));
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const match = seen.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended with ${code}: ${errors}`));
    });
    child.on("error", (error) => {
      clearTimeout(timer);
      reject(new Error(`${what} could not start: ${error.message}`));
    });
  });
}

// Resolves once `child` has ended, or after `limit` ms when it has not.
function endedWithin(child, limit) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limit);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

// The script the shell injects into every page.
export const bridgeScript = () => required("MURMLET_BRIDGE_SCRIPT");

export async function startAssetServer() {
  const child = spawn(required("WEB_ASSET_SERVER_BINARY"), [], { stdio: ["ignore", "pipe", "pipe"] });
  const [, port] = await firstLine(child, /port (\d+)\n/, "web_asset_server");
  return { origin: `http://127.0.0.1:${port}`, stop: () => stopChild(child) };
}

export async function launchChromium() {
  return chromium.launch({
    executablePath: process.env.MURMLET_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    // CI runs as root, where Chromium's sandbox cannot start.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

// The host's arguments for `fixtures`: { speechModel: true } installs the Light profile's speech
// model as a pinned fixture, { openrouterKey: true } connects OpenRouter, { openrouterRoutes } gives
// the fake OpenRouter's answers ({ "GET /api/v1/models": body, ... }), { clipboard: true } gives the
// host a private X server whose clipboard the application's copies reach.
function hostArguments(home, { speechModel = false, openrouterKey = false, openrouterRoutes = null, clipboard = false } = {}) {
  const words = [];
  if (speechModel) words.push("--speech-model");
  if (openrouterKey) words.push("--openrouter-key");
  if (clipboard) words.push("--clipboard");
  if (openrouterRoutes) {
    const file = join(home, "openrouter-routes.json");
    writeFileSync(file, JSON.stringify(openrouterRoutes));
    words.push("--openrouter-routes", file);
  }
  return words;
}

// The page-call host in fresh HOME and data folders; `prepare(home)` may lay files into them first,
// `fixtures` (see hostArguments) asks the host for what it lays out itself, and `environment` adds
// variables (a sound server's address).
export async function startPageCallHost(prepare, fixtures, environment = {}) {
  const home = mkdtempSync(join(tmpdir(), "mph-"));
  mkdirSync(join(home, "data"), { recursive: true, mode: 0o700 });
  if (prepare) prepare(home);
  const socket = join(home, "host.sock");
  const child = spawn(required("PAGE_CALL_HOST_BINARY"), [socket, ...hostArguments(home, fixtures)], {
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      ...process.env,
      HOME: home,
      MURMLET_DATA_DIR: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      DISPLAY: "",
      WAYLAND_DISPLAY: "",
      ...environment,
    },
  });
  await firstLine(child, /ready\n/, "page_call_host");
  const connection = createConnection(socket);
  await new Promise((resolve, reject) => {
    connection.once("connect", resolve);
    connection.once("error", reject);
  });
  let nextId = 1;
  const waiting = new Map();
  const eventHandlers = new Set();
  let pending = "";
  const received = [];
  connection.setEncoding("utf8");
  connection.on("data", (chunk) => {
    pending += chunk;
    for (let end; (end = pending.indexOf("\n")) >= 0; ) {
      const line = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      received.push(line);
      if ("event" in line) for (const handler of eventHandlers) handler(line);
      else if (waiting.has(line.id)) {
        waiting.get(line.id)(line);
        waiting.delete(line.id);
      }
    }
  });
  const send = (request) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiting.set(id, resolve);
      connection.write(`${JSON.stringify({ id, ...request })}\n`);
    });
  return {
    home,
    received,
    // A page call of `window`: resolves with { ok } or { error }.
    call: (call, args = {}, window = "main") => send({ window, call, args }),
    open: (page) => send({ open: page }),
    // Ends a dictation with { raw, published, preModelText, publicationStage } through the core's
    // publisher: resolves with { ok: <engine session> } once it is handed over.
    dictate: (texts) => send({ dictation: texts }),
    // With the clipboard fixture: { ok: <its text or null> }, or puts `text` there as another
    // program would.
    readClipboard: () => send({ clipboard: null }),
    writeClipboard: (text) => send({ clipboard: text }),
    onEvent: (handler) => eventHandlers.add(handler),
    async stop() {
      connection.end();
      // The host ends by itself once its client has gone; one still running after that is stopped.
      await endedWithin(child, 60000);
      await stopChild(child);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Makes the host's user one who accepted the terms, chose a profile and finished the set-up (with
// `settings` laid over the saved settings), so that the frame's start goes past every gate.
export async function finishSetup(expect, host, settings = {}) {
  expect(await host.open("dictation")).toEqual({ id: expect.any(Number), ok: null });
  const { ok: snapshot } = await host.call("get_snapshot");
  const saved = await host.call("save_settings", {
    settings: { ...snapshot.settings, termsAcceptedVersion: 1, termsAcceptedAt: "2026-12-17T10:00:00Z", setupProfile: "balanced", ...settings },
  });
  expect(saved.error).toBeUndefined();
  expect(await host.call("complete_setup")).toMatchObject({ ok: null });
}

// A page of the front end with everything a load must not do recorded: requests other than the
// page's own assets, console errors, uncaught errors and policy violations.
async function watchedPage(browser, origin, { viewport = { width: 1100, height: 720 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on("request", (request) => {
    requests.push(request.url());
    if (!request.url().startsWith(`${origin}/`)) problems.push(`request to ${request.url()}`);
  });
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`uncaught: ${error.message}`));
  await context.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener("securitypolicyviolation", (event) =>
      window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`),
    );
  });
  return { context, page, problems, requests };
}

// Opens `path` on a page whose shell is the tests' fake bridge with `config`. options.clock: the
// page runs on playwright's clock, which the test moves on itself.
export async function openWithFakeBridge(browser, origin, path, config = {}, options = {}) {
  const watched = await watchedPage(browser, origin, options);
  if (options.clock) await watched.page.clock.install();
  await watched.context.addInitScript(installFakeBridge, config);
  await watched.page.goto(`${origin}${path}`);
  return watched;
}

// The calls a page made to the fake bridge for `command`, in order.
export const fakeBridgeCalls = (page, command) =>
  page.evaluate((name) => window.__FAKE_BRIDGE__.calls.filter((call) => call.command === name), command);

// How many answers the fake bridge has handed back to the page for `command`.
export const fakeBridgeAnswers = (page, command) =>
  page.evaluate((name) => window.__FAKE_BRIDGE__.answered.filter((entry) => entry === name).length, command);

// Opens `path` on a page whose shell is the real injected bridge script talking to the host.
// options.clock: the page runs on playwright's clock, which the test moves on itself.
export async function openWithHost(browser, origin, path, host, window = "main", options = {}) {
  const watched = await watchedPage(browser, origin);
  const { context, page } = watched;
  if (options.clock) await page.clock.install();
  // The page's calls the host has not answered yet: a test that acts on what the answers show
  // waits until none is left. An answer reaches the page before the test's next request to it.
  let unanswered = 0;
  watched.hostCallsInFlight = () => unanswered;
  // The shell's own operations the host has no window for (its file dialogs), answered here.
  const shellAnswers = options.shellAnswers ?? {};
  await context.exposeBinding("__murmletHostCall", async (source, message) => {
    if (Object.hasOwn(shellAnswers, message.command)) return JSON.stringify(shellAnswers[message.command]);
    unanswered += 1;
    try {
      const answer = await host.call(message.command, message.args ?? {}, window);
      if ("error" in answer) throw new Error(answer.error);
      return JSON.stringify(answer.ok ?? null);
    } finally {
      unanswered -= 1;
    }
  });
  await context.addInitScript(() => {
    window.webkit = { messageHandlers: { murmlet: { postMessage: (message) => window.__murmletHostCall(message) } } };
  });
  await context.addInitScript({ content: readFileSync(bridgeScript(), "utf8") });
  host.onEvent((line) => {
    if (line.window !== window) return;
    page
      .evaluate(([event, payload]) => window.__MURMLET__.dispatch(event, payload), [line.event, JSON.stringify(line.payload)])
      .catch(() => {});
  });
  await page.goto(`${origin}${path}`);
  return watched;
}

// What every load must leave clean: nothing but its own assets fetched, no console error or
// policy violation, nothing stored.
export async function expectCleanLoad(expect, { context, page, problems }) {
  const violations = await page.evaluate(() => window.__policyViolations);
  const stored = await page.evaluate(async () => ({
    local: localStorage.length,
    session: sessionStorage.length,
    databases: indexedDB.databases ? (await indexedDB.databases()).length : 0,
  }));
  expect(problems).toEqual([]);
  expect(violations).toEqual([]);
  expect(stored).toEqual({ local: 0, session: 0, databases: 0 });
  expect(await context.cookies()).toEqual([]);
}

// Saves the page's screenshot under web/screenshots/<name>.png, the record of each state checked.
export async function saveScreenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const bytes = await page.screenshot({ animations: "disabled" });
  writeFileSync(join(SCREENSHOTS, `${name}.png`), bytes);
}
