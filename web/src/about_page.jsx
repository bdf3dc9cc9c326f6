// The About page: the way to Feedback and the tour, the version and the update check, where
// recognition runs, troubleshooting with the folders and diagnostics, and the credits.
import { useEffect, useRef, useState } from "preact/hooks";

import { errorText } from "./bridge.js";
import * as commands from "./commands.js";
import { NOTICES_FAILED_TEXT, RECOGNITION_TEXT, fontLicenceSection } from "./about.js";
import { restartBlockedReason, updateStatusLine } from "./update_texts.js";

const FOLDERS = [
  ["data", "Open data folder"],
  ["logs", "Open logs folder"],
  ["models", "Open models folder"],
];

function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

function UpdateCard({ store, state }) {
  const { update } = state.snapshot;
  const status = update.status ?? { state: "idle" };
  const blocked =
    status.state === "ready" ? restartBlockedReason(update, { dirty: state.dirty, anyPending: state.pending.length > 0 }) : null;
  const checking = status.state === "checking" || store.busy("update-check");
  const busy = update.installing || status.state === "downloading" || state.pending.some((key) => key.startsWith("update-"));
  return (
    <>
      <dl class="about-facts">
        <dt>Version</dt>
        <dd class="about-version">{state.snapshot.version}</dd>
        <dt>Platform</dt>
        <dd class="about-platform">{state.snapshot.capabilities.platform}</dd>
      </dl>
      <div class="row">
        <button type="button" class="check-updates" disabled={!state.native || checking || busy} onClick={() => store.checkForUpdates()}>
          Check now
        </button>
        <p class="help update-line" role="status">
          {updateStatusLine(status)}
        </p>
      </div>
      {blocked && <p class="help update-blocked">{blocked}</p>}
    </>
  );
}

function Troubleshooting({ store }) {
  const alive = useAlive();
  const [diagnostics, setDiagnostics] = useState(null);
  const [reading, setReading] = useState(false);
  const [error, setError] = useState(null);

  const openFolder = async (kind) => {
    setError(null);
    try {
      await commands.openPath(store.bridge, { kind });
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  };
  const readDiagnostics = async () => {
    if (reading) return;
    setReading(true);
    setError(null);
    try {
      const text = await commands.getDiagnostics(store.bridge);
      if (alive.current) setDiagnostics(text);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setReading(false);
    }
  };

  return (
    <section class="card troubleshooting">
      <h2>Troubleshooting</h2>
      <p class="help">Inspect recording, model and delivery status.</p>
      <div class="row">
        {FOLDERS.map(([kind, label]) => (
          <button type="button" key={kind} data-folder={kind} onClick={() => openFolder(kind)}>
            {label}
          </button>
        ))}
      </div>
      <div class="row">
        <button type="button" class="read-diagnostics" disabled={reading} onClick={readDiagnostics}>
          {reading ? "Reading…" : diagnostics === null ? "Show diagnostics" : "Refresh diagnostics"}
        </button>
      </div>
      {diagnostics !== null && (
        <label class="field">
          <span>Desktop diagnostics</span>
          <textarea class="diagnostics-text" readOnly rows={12} value={diagnostics} />
        </label>
      )}
      {error && (
        <p class="field-error about-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

// One collapsed section whose body is drawn from the notices, which it loads when first opened.
function NoticesSection({ summary, loadNotices, show, className }) {
  const alive = useAlive();
  const [notices, setNotices] = useState({ state: "closed", text: null });
  const load = () => {
    setNotices({ state: "loading", text: null });
    loadNotices().then(
      (text) => alive.current && setNotices({ state: "loaded", text }),
      () => alive.current && setNotices({ state: "failed", text: null }),
    );
  };
  const onToggle = (event) => {
    if (event.currentTarget.open && (notices.state === "closed" || notices.state === "failed")) load();
  };
  return (
    <details class={className} onToggle={onToggle}>
      <summary>{summary}</summary>
      {notices.state === "loading" && <p class="help">Loading notices…</p>}
      {notices.state === "failed" && (
        <div class="notices-failed" role="alert">
          <p class="field-error">{NOTICES_FAILED_TEXT}</p>
          <button type="button" class="notices-retry" onClick={load}>
            Try again
          </button>
        </div>
      )}
      {notices.state === "loaded" && <pre class="notices-text">{show(notices.text)}</pre>}
    </details>
  );
}

// loadNotices: the frame's once-loader of the notices module (createNoticesLoader).
export function AboutPage({ store, state, onNavigate, onTour, loadNotices }) {
  const { snapshot } = state;
  const free = (snapshot.state === "idle" || snapshot.state === "error") && !snapshot.meetingRecording;
  return (
    <div class="settings-page about-page">
      <section class="card">
        <h2>Murmlet</h2>
        <div class="row">
          <button type="button" class="report-bug" onClick={() => onNavigate("report")}>
            Report a bug
          </button>
          <button type="button" class="take-tour" disabled={!free} onClick={onTour}>
            Take the tour again
          </button>
        </div>
        <UpdateCard store={store} state={state} />
      </section>
      <section class="card">
        <h2>Where recognition runs</h2>
        <p class="help recognition-text">{RECOGNITION_TEXT}</p>
      </section>
      <Troubleshooting store={store} />
      <section class="card credits">
        <h2>Credits and licenses</h2>
        <p class="help">Licenses and credits for the app and its optional downloads.</p>
        {loadNotices && (
          <>
            <NoticesSection
              className="font-licence"
              summary="Read the Source Serif font license"
              loadNotices={loadNotices}
              show={(text) => fontLicenceSection(text) ?? text}
            />
            <NoticesSection className="notices" summary="Third-party notices" loadNotices={loadNotices} show={(text) => text} />
          </>
        )}
      </section>
    </div>
  );
}
