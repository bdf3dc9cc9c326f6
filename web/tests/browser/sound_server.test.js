// The frame against the real command layer with no sound server: the banner tells that no sound
// server runs, and once a PulseAudio server answers, its "Reload app state" takes the message back.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { finishSetup, launchChromium, openWithHost, startAssetServer, startPageCallHost } from "./harness.js";

const PULSEAUDIO = "/usr/bin/pulseaudio";
const NO_SERVER = "No sound server is running (PulseAudio or PipeWire).";

let server;
let browser;
let host;
let sound = null;
const folder = mkdtempSync(join(tmpdir(), "msound-"));
const socket = join(folder, "native");

// A private PulseAudio server on `socket`, a child of this process that the test stops itself.
function startSoundServer() {
  for (const name of ["home", "config", "run"]) mkdirSync(join(folder, name), { recursive: true, mode: 0o700 });
  const child = spawn(
    PULSEAUDIO,
    ["-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--realtime=no",
      "--high-priority=no", "--log-target=stderr", "-L", "module-null-sink sink_name=murmlet_desk",
      "-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`],
    {
      stdio: ["ignore", "ignore", "ignore"],
      env: {
        HOME: join(folder, "home"),
        XDG_CONFIG_HOME: join(folder, "config"),
        XDG_RUNTIME_DIR: join(folder, "run"),
        PULSE_RUNTIME_PATH: join(folder, "run"),
        PATH: "/usr/bin:/bin",
      },
    },
  );
  return child;
}

function stopSoundServer(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
}

beforeAll(async () => {
  server = await startAssetServer();
  browser = await launchChromium();
  host = await startPageCallHost(undefined, undefined, { PULSE_SERVER: `unix:${socket}` });
  await finishSetup(expect, host);
});

afterAll(async () => {
  await stopSoundServer(sound);
  await browser?.close();
  await host?.stop();
  await server?.stop();
  rmSync(folder, { recursive: true, force: true });
});

describe.skipIf(!existsSync(PULSEAUDIO))("without a sound server", () => {
  it("says so in the banner, and the reload clears it once a server answers", async () => {
    const loaded = await openWithHost(browser, server.origin, "/index.html", host);
    const { page } = loaded;
    await page.waitForSelector('.frame[data-started="true"] .page-title');
    const banner = page.locator(".banner-error");
    await banner.waitFor();
    expect(await banner.locator("pre").textContent()).toBe(NO_SERVER);
    expect(await banner.locator("h2").textContent()).toBe("The action could not be completed");
    const reload = banner.locator('button:has-text("Reload app state")');
    expect(await reload.count()).toBe(1);

    sound = startSoundServer();
    // Asked by pactl, not by the core: the reload below must be the first snapshot to see the server.
    const answers = () =>
      spawnSync("/usr/bin/pactl", ["info"], { env: { PULSE_SERVER: `unix:${socket}`, HOME: join(folder, "home"), PATH: "/usr/bin:/bin" } })
        .status;
    await expect.poll(answers, { timeout: 20000 }).toBe(0);
    expect(await page.locator(".banner-error pre").textContent()).toBe(NO_SERVER);
    await reload.click();
    await expect.poll(() => page.locator(".banner-error").count(), { timeout: 10000 }).toBe(0);
    await loaded.context.close();
  });
});
