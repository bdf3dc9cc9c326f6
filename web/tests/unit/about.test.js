import { describe, expect, it } from "vitest";

import { createNoticesLoader, fontLicenceSection } from "../../src/about.js";

describe("the notices loader", () => {
  it("loads once for every caller, and again only after a failure", async () => {
    const answers = [new Error("chunk failed"), "# Third-party notices"];
    let loads = 0;
    const load = createNoticesLoader(async () => {
      const answer = answers[loads++];
      if (answer instanceof Error) throw answer;
      return answer;
    });
    await expect(Promise.all([load(), load()])).rejects.toThrow("chunk failed");
    expect(loads).toBe(1);
    expect(await Promise.all([load(), load()])).toEqual(["# Third-party notices", "# Third-party notices"]);
    expect(await load()).toBe("# Third-party notices");
    expect(loads).toBe(2);
  });

  it("refuses a module without text, so the page offers to try again", async () => {
    await expect(createNoticesLoader(async () => undefined)()).rejects.toThrow("no text");
  });
});

describe("the font licence in the notices", () => {
  const font = ["## @fontsource-variable/source-serif-4 5.3.1", "", "License: OFL-1.1", "", "```text", "SIL OPEN FONT LICENSE", "```"];
  const before = ["# Third-party notices", "", "## preact 10.29.8", "", "License: MIT", ""];

  it.each([
    ["between other sections", [...before, ...font, "", "## onnxruntime", "", "```text", "MIT License", "```"]],
    ["as the last section", [...before, ...font, ""]],
  ])("is the face's own section %s", (_where, lines) => {
    expect(fontLicenceSection(lines.join("\n"))).toBe(font.join("\n"));
  });

  it("is missing from notices without the face", () => {
    expect(fontLicenceSection(before.join("\n"))).toBeNull();
  });
});
