// The Feedback page's rules without a DOM: the titles, the record that will be sent, when it may be
// sent, and which request id a send uses. The core checks the same limits again before it sends.

export const REPORT_NOTES_MAX_CHARS = 4000;
export const REPORT_MAX_BYTES = 65536;
// After a send, the page stays this long on the receipt before it closes itself to About.
export const REPORT_CLOSE_MS = 5000;

const encoder = new TextEncoder();

// The core counts characters, not UTF-16 units: an emoji is one character of the 4,000.
export const characterCount = (text) => [...text].length;

export function notesCounter(notes) {
  const count = characterCount(notes).toLocaleString("en-US");
  return `Leave out private information. ${count} / 4,000`;
}

// The compact JSON of `record` as the core measures it: bytes of UTF-8.
export const reportBytes = (record) => encoder.encode(JSON.stringify(record)).length;

// { title, detail } of the page for a bug (crash null) or the crash found at start.
export function feedbackTitle(crash) {
  if (!crash) return { title: "Report a bug", detail: null };
  if (crash.reason === "panic") return { title: "Murmlet crashed", detail: null };
  return { title: "Murmlet closed unexpectedly", detail: "A crash, forced quit or power loss may have caused this." };
}

export const consentLabel = (kind) =>
  kind === "crash" ? "Send this anonymous crash report to help fix bugs" : "Include anonymous diagnostics";
export const notesLabel = (kind) => (kind === "crash" ? "Notes (optional)" : "What went wrong?");

// What will be sent: the latest prepared report with the request id in use and the user's notes.
export function composeReport(prepared, requestId, notes) {
  if (!prepared) return null;
  return { ...prepared, requestId, notes };
}

// Whether the record may be sent: a crash needs the user's consent, a bug non-blank notes; both
// at most 4,000 characters of notes and 65,536 bytes of JSON.
export function reportSendable(record, { consent }) {
  if (!record) return false;
  if (record.kind === "crash" ? !consent : record.notes.trim() === "") return false;
  if (characterCount(record.notes) > REPORT_NOTES_MAX_CHARS) return false;
  return reportBytes(record) <= REPORT_MAX_BYTES;
}

// The request id of the next send: the one in use, unless an earlier send carried a record that
// the user has changed since (`lastSent` is that record's JSON), when the report is a new one and
// gets a fresh id (`makeId`). A retry of the exact record keeps its id, so the service can
// recognise it as the same report.
export function requestIdForSend(record, lastSent, makeId) {
  if (lastSent === null || lastSent === JSON.stringify(record)) return record.requestId;
  return makeId();
}

// A random (version 4) UUID for a report that the user changed after sending it. Built from
// getRandomValues, which every page has, where randomUUID needs a secure context.
export function newRequestId(random = globalThis.crypto) {
  const bytes = random.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
