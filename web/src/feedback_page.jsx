// The Feedback page: prepares a bug report, or the report of the crash found at start, lets the
// user add notes and diagnostics, shows what will be sent, and sends or copies it.
import { useEffect, useRef, useState } from "preact/hooks";

import { errorText } from "./bridge.js";
import * as commands from "./commands.js";
import {
  REPORT_CLOSE_MS,
  composeReport,
  consentLabel,
  feedbackTitle,
  newRequestId,
  notesCounter,
  notesLabel,
  reportSendable,
  requestIdForSend,
} from "./report.js";

// crash: the pending crash the frame opened the page with, else null (a bug report). onClose
// leaves the page (to About); the frame dismisses a pending crash on the way out.
export function FeedbackPage({ store, crash, onClose }) {
  const bridge = store.bridge;
  const kind = crash ? "crash" : "bug";
  const { title, detail } = feedbackTitle(crash);
  const [prepared, setPrepared] = useState(null);
  const [requestId, setRequestId] = useState(null);
  const [preparing, setPreparing] = useState(false);
  const [consent, setConsent] = useState(false);
  const [notes, setNotes] = useState("");
  const [sending, setSending] = useState(false);
  const [receipt, setReceipt] = useState(null);
  const [copied, setCopied] = useState(null);
  const [error, setError] = useState(null);
  const lastSent = useRef(null);
  const preparation = useRef(0);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Only the latest preparation counts; the first one's request id stays in use, so the report
  // the user reviews keeps its identity when the diagnostics box changes.
  const prepare = async (includeDiagnostics, previousConsent) => {
    const ticket = ++preparation.current;
    setPreparing(true);
    setError(null);
    try {
      const report = await commands.prepareReport(bridge, { kind, includeDiagnostics });
      if (!alive.current || ticket !== preparation.current) return;
      setPrepared(report);
      setRequestId((current) => current ?? report.requestId);
    } catch (failure) {
      if (!alive.current || ticket !== preparation.current) return;
      setError(errorText(failure));
      // The report stays as it was, and so does the box that asked for the change.
      if (previousConsent !== undefined) setConsent(previousConsent);
    } finally {
      if (alive.current && ticket === preparation.current) setPreparing(false);
    }
  };

  useEffect(() => {
    prepare(false);
  }, []);

  const record = composeReport(prepared, requestId, notes);
  const sendable = reportSendable(record, { consent });
  const canSend = sendable && !preparing && !sending && !receipt;

  useEffect(() => {
    store.setDirty(!receipt && (notes !== "" || sending));
  }, [store, receipt, notes, sending]);

  // The receipt stays in view for a while, then the page closes itself.
  useEffect(() => {
    if (!receipt) return undefined;
    const timer = setTimeout(() => onClose(), REPORT_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [receipt]);

  const onConsent = (event) => {
    const ticked = event.currentTarget.checked;
    const previous = consent;
    setConsent(ticked);
    prepare(ticked, previous);
  };

  const send = async () => {
    if (!canSend) return;
    const id = requestIdForSend(record, lastSent.current, newRequestId);
    const report = { ...record, requestId: id };
    if (id !== requestId) setRequestId(id);
    lastSent.current = JSON.stringify(report);
    setSending(true);
    setError(null);
    try {
      const answer = await commands.sendReport(bridge, { report });
      if (!alive.current) return;
      setReceipt(String(answer.receiptId));
      if (crash) await store.dismissPendingCrash();
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setSending(false);
    }
  };

  const copy = async () => {
    if (!record) return;
    const text = JSON.stringify(record);
    setError(null);
    try {
      await commands.copyReport(bridge, { report: record });
      if (alive.current) setCopied(text);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  };

  const openIssues = async () => {
    setError(null);
    try {
      await commands.openReportIssues(bridge);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  };

  const closeLabel = receipt ? "Done" : crash ? "Not now" : "Cancel";

  return (
    <div class="settings-page feedback-page" data-kind={kind}>
      <section class="card">
        <h2 class="feedback-title">{title}</h2>
        {detail && <p class="help feedback-detail">{detail}</p>}
        {preparing && (
          <p class="help preparing" role="status">
            Preparing report…
          </p>
        )}
        <label class="field">
          <span>{notesLabel(kind)}</span>
          <textarea
            class="report-notes"
            rows={6}
            value={notes}
            disabled={Boolean(receipt)}
            onInput={(event) => setNotes(event.currentTarget.value)}
          />
        </label>
        <p class="help notes-counter">{notesCounter(notes)}</p>
        <label class="check">
          <input
            type="checkbox"
            class="report-consent"
            checked={consent}
            disabled={Boolean(receipt) || sending}
            onChange={onConsent}
          />
          <span>{consentLabel(kind)}</span>
        </label>
        {record && (
          <details class="report-preview">
            <summary>Show what will be sent</summary>
            <pre>{JSON.stringify(record, null, 2)}</pre>
          </details>
        )}
        {error && (
          <p class="field-error report-error" role="alert">
            {error}
          </p>
        )}
        {receipt && (
          <p class="report-receipt" role="status">
            Report sent. Receipt: {receipt}
          </p>
        )}
        <div class="row">
          <button type="button" class="primary send-report" disabled={!canSend} onClick={send}>
            {sending ? "Sending…" : "Send"}
          </button>
          <button type="button" class="copy-report" disabled={!record} onClick={copy}>
            {record && copied === JSON.stringify(record) ? "Copied" : "Copy report"}
          </button>
          <button type="button" class="close-report" onClick={() => onClose()}>
            {closeLabel}
          </button>
          <button type="button" class="link report-issues" onClick={openIssues}>
            Report on GitHub ↗
          </button>
        </div>
      </section>
    </div>
  );
}
