// The HTML export of a meeting, written by the real export, opened from its file in headless
// Chromium: it draws with its embedded font and paper, shows no link, image or script of the
// notes, and asks for nothing beyond itself.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { afterAll, beforeAll, expect, it } from "vitest";

import { launchChromium } from "./harness.js";

let browser;
let folder;

beforeAll(async () => {
  browser = await launchChromium();
  folder = mkdtempSync(join(tmpdir(), "murmlet-export-page-"));
});

afterAll(async () => {
  await browser?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

function writeExportPage() {
  const writer = process.env.EXPORT_PAGE_WRITER_BINARY;
  if (!writer) throw new Error("EXPORT_PAGE_WRITER_BINARY is not set");
  const run = spawnSync(writer, [folder], { encoding: "utf8" });
  if (run.status !== 0) throw new Error(`export_page_writer failed: ${run.stderr}`);
  return run.stdout.trim();
}

it("renders the exported page with its own font and paper and requests nothing else", async () => {
  const pageUrl = pathToFileURL(writeExportPage()).href;
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  const page = await context.newPage();
  const requests = [];
  const problems = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("console", (message) => message.type() === "error" && problems.push(message.text()));
  page.on("pageerror", (error) => problems.push(String(error)));
  await page.addInitScript(() => {
    window.__policyViolations = [];
    document.addEventListener("securitypolicyviolation", (event) => window.__policyViolations.push(event.violatedDirective));
  });
  await page.goto(pageUrl);

  const drawn = await page.evaluate(async () => {
    await document.fonts.ready;
    const faces = [...document.fonts].filter((face) => face.family.replaceAll('"', "") === "Stationery");
    await Promise.all(faces.map((face) => face.load()));
    const background = getComputedStyle(document.querySelector("main")).backgroundImage;
    const source = background.match(/url\("(data:image\/png;base64,[^"]+)"\)/)?.[1] ?? "";
    const paper = new Image();
    paper.src = source;
    await paper.decode();
    return {
      faceStatus: faces.map((face) => face.status),
      fontUsable: document.fonts.check('650 18px "Stationery"'),
      bodyFont: getComputedStyle(document.body).fontFamily,
      paper: [paper.naturalWidth, paper.naturalHeight],
      backgroundSize: getComputedStyle(document.querySelector("main")).backgroundSize,
      title: document.title,
      heading: document.querySelector("h1").textContent,
      notesLinks: document.querySelectorAll(".notes a, .notes img, script, iframe, object").length,
      emphasis: [...document.querySelectorAll(".notes em")].map((node) => node.textContent),
      scriptShownAsText: document.querySelector(".notes").textContent.includes("<script>alert(1)</script>"),
      sides: [...document.querySelectorAll(".transcript-block")].map((node) => node.className),
      violations: window.__policyViolations,
    };
  });

  expect(drawn).toEqual({
    faceStatus: ["loaded"],
    fontUsable: true,
    bodyFont: "Stationery, Georgia, serif",
    paper: [1254, 1254],
    backgroundSize: "620px 620px",
    title: "Q&A #3",
    heading: "Q&A #3",
    notesLinks: 0,
    emphasis: ["run", "site", "chart"],
    scriptShownAsText: true,
    sides: [
      "transcript-block you",
      "transcript-block unknown",
      "transcript-block other",
      "transcript-block unknown",
      "transcript-block unknown",
    ],
    violations: [],
  });
  expect(problems).toEqual([]);
  // The page itself is the one request; its font and paper are data addresses inside it.
  expect(requests.filter((url) => !url.startsWith("data:"))).toEqual([pageUrl]);
  await context.close();
});
