import { describe, expect, it } from "vitest";

import {
  composeReport,
  feedbackTitle,
  newRequestId,
  notesCounter,
  reportBytes,
  reportSendable,
  requestIdForSend,
} from "../../src/report.js";

const PREPARED_ID = "0f8c7d2e-4b1a-4c3d-9e8f-1a2b3c4d5e6f";

function prepared(kind, extra = {}) {
  return {
    schema: 1,
    kind,
    requestId: PREPARED_ID,
    app: { version: "0.28.8", platform: "macos", arch: "x86_64", os: "Linux 6.1" },
    notes: "",
    crash: kind === "crash" ? { reason: "panic", summary: "boom", location: "main.cpp:1", backtrace: "" } : null,
    diagnostics: null,
    ...extra,
  };
}

// Notes that make the record's compact JSON exactly `bytes` bytes of UTF-8, with three-byte
// characters, so that a count of characters or UTF-16 units would get the size wrong.
function notesForBytes(base, bytes) {
  const emptyBytes = reportBytes(composeReport(base, base.requestId, ""));
  const room = bytes - emptyBytes;
  return "€".repeat(Math.floor(room / 3)) + "a".repeat(room % 3);
}

describe("whether a report may be sent", () => {
  // A diagnostics block that leaves the notes under 4,000 characters when they fill the rest.
  const large = prepared("bug", { diagnostics: { events: "x".repeat(54000) } });
  const cases = [
    ["a bug with blank notes", prepared("bug"), " \n\t ", false, false],
    ["a bug with notes", prepared("bug"), "It pasted twice.", false, true],
    ["a crash without consent", prepared("crash"), "", false, false],
    ["a crash with consent and no notes", prepared("crash"), "", true, true],
    ["notes of 4,000 characters", prepared("bug"), "é".repeat(4000), false, true],
    ["notes of 4,001 characters", prepared("bug"), "é".repeat(4001), false, false],
    ["notes of 4,000 emoji (8,000 UTF-16 units)", prepared("bug"), "🙂".repeat(4000), false, true],
    ["JSON of 65,536 bytes", large, notesForBytes(large, 65536), false, true],
    ["JSON of 65,537 bytes", large, notesForBytes(large, 65537), false, false],
  ];
  it.each(cases)("%s", (_name, base, notes, consent, sendable) => {
    const record = composeReport(base, base.requestId, notes);
    expect(reportSendable(record, { consent })).toBe(sendable);
  });

  it("measures the sizes the cases above rely on", () => {
    expect(reportBytes(composeReport(large, PREPARED_ID, notesForBytes(large, 65536)))).toBe(65536);
    expect([...notesForBytes(large, 65537)].length).toBeLessThanOrEqual(4000);
  });

  it("refuses a report that was never prepared", () => {
    expect(reportSendable(composeReport(null, null, "notes"), { consent: true })).toBe(false);
  });
});

describe("the request id of a send", () => {
  let made = 0;
  const makeId = () => `fresh-${++made}`;

  it("keeps the id for the first send and for a retry of the exact report, and changes it after an edit", () => {
    made = 0;
    const base = prepared("bug");
    const first = composeReport(base, PREPARED_ID, "It froze.");
    expect(requestIdForSend(first, null, makeId)).toBe(PREPARED_ID);
    // The send failed; sent again unchanged, it is the same report.
    const sent = JSON.stringify(first);
    expect(requestIdForSend(first, sent, makeId)).toBe(PREPARED_ID);
    // The user edits the notes after the failure: a new report, a new id.
    const edited = composeReport(base, PREPARED_ID, "It froze after the update.");
    const id = requestIdForSend(edited, sent, makeId);
    expect(id).toBe("fresh-1");
    // The edited report sent (and failed) under its id is retried under it again.
    const resent = { ...edited, requestId: id };
    expect(requestIdForSend(resent, JSON.stringify(resent), makeId)).toBe("fresh-1");
  });

  it("treats a new preparation (diagnostics added) after a send as an edit", () => {
    const sent = JSON.stringify(composeReport(prepared("crash"), PREPARED_ID, ""));
    const withDiagnostics = composeReport(prepared("crash", { diagnostics: { profile: "light" } }), PREPARED_ID, "");
    expect(requestIdForSend(withDiagnostics, sent, () => "other")).toBe("other");
  });

  it("makes version 4 UUIDs from random bytes", () => {
    const ids = new Set(Array.from({ length: 50 }, () => newRequestId()));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe("the page's words", () => {
  it.each([
    [null, "Report a bug", null],
    [{ id: "c1", reason: "panic" }, "Murmlet crashed", null],
    [{ id: "c2", reason: "unexpectedExit" }, "Murmlet closed unexpectedly", "A crash, forced quit or power loss may have caused this."],
  ])("titles the page for %j", (crash, title, detail) => {
    expect(feedbackTitle(crash)).toEqual({ title, detail });
  });

  it.each([
    ["", "Leave out private information. 0 / 4,000"],
    ["🙂".repeat(1234), "Leave out private information. 1,234 / 4,000"],
  ])("counts characters in the notes", (notes, counter) => {
    expect(notesCounter(notes)).toBe(counter);
  });
});
