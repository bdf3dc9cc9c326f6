// The three small windows' views: the screen tab (dictation controls under the status-bar icon),
// the status mark beside the pointer, and the permission helper beside the desktop's settings. Each runs
// on its own store; every text that comes from data is rendered as text.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { errorText } from "./bridge.js";
import * as commands from "./commands.js";
import { displayLevel, easeLevel } from "./level.js";
import { meetingSourceWarning, recordingAlert, SOURCE_BUTTONS } from "./meeting_sources.js";
import {
  COLLAPSE_DELAY_MS,
  createRequestSlot,
  errorRow,
  liveTranscript,
  recordButton,
  screenTabMode,
  shortcutHint,
  showsCopyOriginal,
  statusLine,
} from "./screen_tab.js";
import {
  cursorStatus,
  levelDotRadius,
  permissionDisplayState,
  showsAppIcon,
  showsStaleHint,
  STALE_HINT_DELAY_MS,
} from "./small_views.js";
import appIcon from "./assets/128x128@2x.png";

const MEETING_CANCELLED = "MEETING_START_CANCELLED";

function prefersReducedMotion() {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// The shared meter display of a linear `level`, eased towards each new reading frame by frame.
function useEasedLevel(level) {
  const target = displayLevel(level);
  const [shown, setShown] = useState(target);
  const shownRef = useRef(target);
  useEffect(() => {
    const from = shownRef.current;
    const started = performance.now();
    const reduced = prefersReducedMotion();
    let frame = 0;
    const step = (now) => {
      const eased = easeLevel(from, target, now - started, reduced);
      // Close enough is there: the last step lands on the reading itself.
      const arrived = Math.abs(eased - target) <= 0.001;
      const next = arrived ? target : eased;
      shownRef.current = next;
      setShown(next);
      if (!arrived) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target]);
  return shown;
}

// ---- screen tab ---------------------------------------------------------------------------------

function LevelStem({ level, title }) {
  const shown = useEasedLevel(level);
  return (
    <span class="level-stem" title={title} aria-label={title} role="meter" aria-valuemin="0" aria-valuemax="1" aria-valuenow={shown.toFixed(2)}>
      <span style={{ height: `${Math.round(shown * 100)}%` }} />
    </span>
  );
}

function ErrorRow({ store, shown, onRepair }) {
  const row = errorRow(shown, { native: store.bridge.native });
  return (
    <div class="tab-error" role="alert" data-family={row.family}>
      <strong>{row.title}</strong>
      <span>{row.body}</span>
      <button type="button" disabled={store.busy("screen-tab-repair")} onClick={() => onRepair(row.repair)}>
        {row.repair.label}
      </button>
    </div>
  );
}

function SourceWarning({ warning, busy, onPrimary, onAnyway, onCancel }) {
  return (
    <div class="tab-warning" role="alertdialog" aria-labelledby="tab-warning-title">
      <strong id="tab-warning-title">{warning.title}</strong>
      {warning.texts.map((text) => (
        <p key={text}>{text}</p>
      ))}
      <div class="tab-buttons">
        {warning.primary && (
          <button type="button" class="primary" disabled={busy} onClick={() => onPrimary(warning.primary)}>
            {warning.primary.label}
          </button>
        )}
        {warning.alternative && (
          <button type="button" disabled={busy} onClick={() => onAnyway(warning.alternative)}>
            {SOURCE_BUTTONS.startAnyway}
          </button>
        )}
        <button type="button" onClick={onCancel}>
          {SOURCE_BUTTONS.cancel}
        </button>
      </div>
    </div>
  );
}

export function ScreenTab({ store, state, presentation }) {
  const { snapshot } = state;
  const bridge = store.bridge;
  const menubar = presentation === "menubar";
  const [hiddenByUser, setHiddenByUser] = useState(false);
  const [message, setMessage] = useState(null);
  // The meeting-source question open in the tab: { source, systemAudio }, or null.
  const [question, setQuestion] = useState(null);
  const [copiedSession, setCopiedSession] = useState(null);
  const pointerInside = useRef(false);
  const focusInside = useRef(false);
  const collapseTimer = useRef(null);
  const focusFirst = useRef(false);
  const controls = useRef(null);

  const slot = useMemo(
    () =>
      createRequestSlot((wish) => commands.setScreenTab(bridge, wish), {
        onAnswer: (answer) => store.apply(answer),
        onFailure: (error) => {
          store.setError(errorText(error));
          setHiddenByUser(false);
        },
      }),
    [store, bridge],
  );
  // The user's own hide lasts until the core reveals the tab anew (a new recording does).
  const wasVisible = useRef(snapshot.tabVisible);
  useEffect(() => {
    if (!wasVisible.current && snapshot.tabVisible) setHiddenByUser(false);
    wasVisible.current = snapshot.tabVisible;
  }, [snapshot.tabVisible]);

  const mode = screenTabMode(snapshot);
  const shown = snapshot.tabVisible && !hiddenByUser;
  const expanded = menubar ? shown : shown && snapshot.tabExpanded;
  const errorShown = state.error ?? snapshot.error ?? null;
  const warning = question ? meetingSourceWarning(question.source, question.systemAudio) : null;

  // What the collapse timer reads when it fires: the newest values, not those of its start.
  const latest = useRef({});
  latest.current = { shown, errorShown, warning, mode, temporary: snapshot.tabTemporary };

  const cancelCollapse = () => {
    clearTimeout(collapseTimer.current);
    collapseTimer.current = null;
  };
  useEffect(() => cancelCollapse, []);

  // The pointer asks only when the tab is not open already; the keyboard always does, so that the
  // window takes the keys.
  const enter = (focus) => {
    cancelCollapse();
    if (!shown || (expanded && !focus)) return;
    slot.request({ visible: true, expanded: true, focus });
  };
  const leave = () => {
    cancelCollapse();
    if (menubar) return;
    collapseTimer.current = setTimeout(() => {
      collapseTimer.current = null;
      const now = latest.current;
      const recording = now.mode === "dictation" || now.mode === "meeting";
      if (!now.shown || now.errorShown || now.warning || recording || now.temporary) return;
      if (pointerInside.current || focusInside.current) return;
      slot.request({ visible: true, expanded: false, focus: false });
    }, COLLAPSE_DELAY_MS);
  };

  const hide = () => {
    setHiddenByUser(true);
    slot.request({ visible: false, expanded: false, focus: false });
  };
  const keepVisible = () => {
    setHiddenByUser(false);
    slot.request({ visible: true, expanded: true, focus: false, pinned: true });
  };

  // Escape: the open question first, then a running cleanup, then the panel itself.
  const stateRef = useRef(state);
  stateRef.current = state;
  useEffect(() => {
    const onKeyDown = (event) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      if (question) setQuestion(null);
      else if (stateRef.current.snapshot.state === "cleaning") store.dictation("stop-cleanup");
      else if (menubar) slot.request({ visible: false, expanded: false, focus: false });
      else slot.request({ visible: true, expanded: false, focus: false });
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [store, slot, menubar, question]);

  useEffect(() => {
    if (!expanded || !focusFirst.current) return;
    focusFirst.current = false;
    controls.current?.querySelector("button:not([disabled])")?.focus();
  }, [expanded]);

  const onLipKeyDown = (event) => {
    if (event.key !== "ArrowDown") return;
    event.preventDefault();
    focusFirst.current = true;
    slot.request({ visible: true, expanded: true, focus: true });
    if (expanded) {
      focusFirst.current = false;
      controls.current?.querySelector("button:not([disabled])")?.focus();
    }
  };

  // ---- actions ----

  const applied = (command) => async () => {
    const answer = await command();
    store.apply(answer);
    return answer;
  };

  const record = () => {
    const button = recordButton(state);
    if (button.action === "record") store.perform("screen-tab-start", applied(() => commands.screenTabRecord(bridge)));
    else if (button.action === "stop") store.dictation("stop");
    else if (button.action === "stop-meeting") store.perform("screen-tab-meeting", () => commands.stopMeeting(bridge));
  };

  // Saves a source other than the chosen one first, then starts; a start the user cancelled in
  // the core's consent step is no failure.
  const beginMeeting = async (source) => {
    const settings = store.state.snapshot.settings;
    if (source !== settings.meetingSource) {
      store.apply(await commands.saveSettings(bridge, { settings: { ...settings, meetingSource: source } }));
    }
    try {
      return await commands.screenTabMeeting(bridge);
    } catch (error) {
      if (errorText(error).includes(MEETING_CANCELLED)) return null;
      throw error;
    }
  };

  const startMeeting = () =>
    store.perform("screen-tab-meeting", async () => {
      store.apply(await commands.getSnapshot(bridge));
      const systemAudio = await commands.systemAudioStatus(bridge);
      const { meetingSource, meetingConsentAcknowledged } = store.state.snapshot.settings;
      if (meetingConsentAcknowledged && meetingSourceWarning(meetingSource, systemAudio)) {
        setQuestion({ source: meetingSource, systemAudio });
        slot.request({ visible: true, expanded: true, focus: false, pinned: true });
        return null;
      }
      return beginMeeting(meetingSource);
    });

  const fixSystemAudio = () =>
    store.perform("screen-tab-fix", async () => {
      await commands.permissionAssistant(bridge, { kind: "system_audio", action: "open" });
      const systemAudio = await commands.systemAudioStatus(bridge);
      setQuestion((open) => (open ? { ...open, systemAudio } : open));
    });

  const answerWarning = (choice) => {
    if (choice.fix) return fixSystemAudio();
    setQuestion(null);
    return store.perform("screen-tab-meeting", () => beginMeeting(choice.source));
  };

  const copyLast = async () => {
    if ((await store.perform("screen-tab-copy", () => commands.copyLastDictation(bridge))) !== undefined) {
      setMessage("Last dictation copied.");
    }
  };
  const copyOriginal = async () => {
    const session = snapshot.resultSessionId;
    const done = await store.perform("screen-tab-original", () => commands.copySmartOriginal(bridge, { resultSessionId: session }));
    if (done !== undefined) {
      setCopiedSession(session);
      setMessage("Text before AI changes copied.");
    }
  };
  const openApp = () => store.perform("screen-tab-page", () => commands.showPage(bridge, { page: "dictation" }));
  const repair = (target) =>
    store.perform("screen-tab-repair", () =>
      target.copy
        ? commands.copyText(bridge, { original: false, resultSessionId: store.state.snapshot.resultSessionId })
        : commands.showPage(bridge, { page: target.page }),
    );

  // ---- rendering ----

  if (!shown) {
    if (!hiddenByUser) return <div class="screen-tab" data-shown="false" />;
    return (
      <div class="screen-tab" data-shown="false">
        <button type="button" class="keep-visible" onClick={keepVisible}>
          Keep visible
        </button>
      </div>
    );
  }

  const button = recordButton(state);
  const hint = shortcutHint(snapshot);
  const transcript = liveTranscript(snapshot);
  const alert = mode === "meeting" ? recordingAlert(snapshot.meetingSystemAudio) : null;
  const copiedOriginal = copiedSession !== null && copiedSession === snapshot.resultSessionId;
  const meetingBusy = state.pending.includes("screen-tab-meeting");

  return (
    <div
      class="screen-tab"
      data-shown="true"
      data-expanded={String(expanded)}
      data-mode={mode}
      onPointerEnter={() => {
        pointerInside.current = true;
        enter(false);
      }}
      onPointerLeave={() => {
        pointerInside.current = false;
        leave();
      }}
      onFocusIn={() => {
        const entering = !focusInside.current;
        focusInside.current = true;
        // Focus that follows the pointer's click is the pointer's entry, not the keyboard's.
        if (entering) enter(!pointerInside.current);
      }}
      onFocusOut={(event) => {
        if (event.currentTarget.contains(event.relatedTarget)) return;
        focusInside.current = false;
        leave();
      }}
    >
      <div class="tab-lip" tabIndex={0} role="button" aria-label="Dictation controls" aria-expanded={String(expanded)} onKeyDown={onLipKeyDown}>
        <span class="tab-status" role="status">
          {statusLine(snapshot, message)}
        </span>
        {mode === "meeting" && snapshot.meetingLevels && (
          <span class="tab-levels">
            <LevelStem level={snapshot.meetingLevels.microphone} title="Your microphone" />
            <LevelStem level={snapshot.meetingLevels.system} title="Other speakers (system audio)" />
          </span>
        )}
        {hint.text && (
          <kbd class="tab-shortcut" title={hint.title}>
            {hint.text}
          </kbd>
        )}
      </div>
      <div class="tab-body" ref={controls} hidden={!expanded}>
        {errorShown && <ErrorRow store={store} shown={errorShown} onRepair={repair} />}
        {warning && (
          <SourceWarning
            warning={warning}
            busy={meetingBusy || store.busy("screen-tab-fix")}
            onPrimary={answerWarning}
            onAnyway={answerWarning}
            onCancel={() => setQuestion(null)}
          />
        )}
        {alert && (
          <div class="tab-alert" role="status">
            <span>{alert.text}</span>
            {alert.allow && (
              <button type="button" disabled={store.busy("screen-tab-fix")} onClick={fixSystemAudio}>
                {SOURCE_BUTTONS.allow}
              </button>
            )}
          </div>
        )}
        {transcript.text && (
          <p class="tab-transcript">
            {transcript.committed && <span class="committed">{transcript.committed}</span>}
            {transcript.committed && transcript.draft && " "}
            {transcript.draft && <span class="draft">{transcript.draft}</span>}
          </p>
        )}
        <div class="tab-buttons">
          <button type="button" class="primary tab-record" disabled={button.disabled} onClick={record}>
            {button.label}
          </button>
          {mode === "dictation" && (
            <button
              type="button"
              class="tab-cancel"
              title="Cancel dictation without publishing this recording"
              disabled={store.busy("dictation-cancel")}
              onClick={() => store.dictation("cancel")}
            >
              Cancel
            </button>
          )}
          {mode === "cleaning" && (
            <button type="button" class="tab-stop-cleanup" disabled={store.busy("dictation-stop-cleanup")} onClick={() => store.dictation("stop-cleanup")}>
              Stop cleanup
            </button>
          )}
          {mode === "idle" && (
            <button type="button" class="tab-meeting" disabled={meetingBusy || !state.ready} onClick={startMeeting}>
              Record meeting
            </button>
          )}
          <button type="button" class="tab-copy-last" disabled={!snapshot.canCopyLast || store.busy("screen-tab-copy")} onClick={copyLast}>
            Copy last
          </button>
          {showsCopyOriginal(snapshot) && (
            <button
              type="button"
              class="tab-copy-original"
              title="Copy before AI changes"
              disabled={store.busy("screen-tab-original")}
              onClick={copyOriginal}
            >
              {copiedOriginal ? "Copied" : "AI changes"}
            </button>
          )}
          <button type="button" class="tab-open" disabled={store.busy("screen-tab-page")} onClick={openApp}>
            Open app
          </button>
          <button type="button" class="tab-hide" onClick={hide}>
            {menubar ? "Hide panel; keep recording" : "Hide screen tab; keep recording"}
          </button>
        </div>
      </div>
    </div>
  );
}

// ---- cursor status ------------------------------------------------------------------------------

export function CursorView({ state }) {
  const status = cursorStatus(state.snapshot);
  const shown = useEasedLevel(status.kind === "level" ? state.snapshot.audioLevel : 0);
  return (
    <div class="cursor-mark" data-state={status.kind} role="img" aria-label={status.label} title={status.label}>
      <svg viewBox="0 0 48 48" width="48" height="48" aria-hidden="true">
        <circle class="cursor-ring" cx="24" cy="24" r="20" />
        {status.kind === "busy" && <circle class="cursor-busy" cx="24" cy="24" r="12" />}
        {status.kind === "done" && <path class="cursor-check" d="M16 24.5l5.5 5.5L32 19" />}
        {status.kind === "failed" && (
          <g class="cursor-exclamation">
            <path d="M24 15v11" />
            <circle cx="24" cy="32" r="1.6" />
          </g>
        )}
        {status.kind === "level" && <circle class="cursor-dot" cx="24" cy="24" r={levelDotRadius(shown)} />}
      </svg>
    </div>
  );
}

// ---- permission helper --------------------------------------------------------------------------

export function PermissionView({ store, state, kind }) {
  const bridge = store.bridge;
  const [status, setStatus] = useState(null);
  const [stale, setStale] = useState(false);

  useEffect(() => {
    let gone = false;
    let stopListening = null;
    const refresh = () =>
      store.perform("permission-status", async () => {
        const answer = await commands.permissionStatus(bridge, { kind });
        if (!gone) setStatus(answer);
      });
    refresh();
    window.addEventListener("focus", refresh);
    bridge
      .listen("permission-status", (payload) => {
        if (payload && payload.kind === kind) setStatus(payload);
      })
      .then((stop) => (gone ? stop() : (stopListening = stop)));
    const timer = setTimeout(() => setStale(true), STALE_HINT_DELAY_MS);
    return () => {
      gone = true;
      clearTimeout(timer);
      window.removeEventListener("focus", refresh);
      if (stopListening) stopListening();
    };
  }, [store, bridge, kind]);

  const answered = (key, command) =>
    store.perform(key, async () => {
      const answer = await command();
      setStatus(answer);
    });
  const reset = () => answered("permission-reset", () => commands.permissionReset(bridge, { kind }));
  const close = () => answered("permission-close", () => commands.permissionAssistant(bridge, { kind, action: "close" }));
  const drag = (event) => {
    // The core drags the application itself, so that the settings list receives the application.
    event.preventDefault();
    store.perform("permission-drag", () => commands.permissionDrag(bridge));
  };

  const display = permissionDisplayState(status);
  const staleShown = showsStaleHint(status, stale);
  return (
    <div class="permission-helper" data-state={display} data-kind={kind}>
      <h1>{status?.title ?? ""}</h1>
      {state.error ? (
        <p class="permission-error" role="alert">
          {state.error}
        </p>
      ) : (
        <p class="permission-body">{status?.body ?? ""}</p>
      )}
      {showsAppIcon(status, kind) && (
        <img
          class="permission-icon"
          src={appIcon}
          alt="Murmlet app icon. Drag it into the list in the desktop's settings."
          title="Drag into the list"
          draggable={true}
          onDragStart={drag}
        />
      )}
      {staleShown && (
        <div class="permission-stale">
          <p>{status.staleHint}</p>
          <button type="button" disabled={store.busy("permission-reset")} onClick={reset}>
            Reset and ask again
          </button>
        </div>
      )}
      <div class="permission-buttons">
        <button type="button" disabled={store.busy("permission-close")} onClick={close}>
          Close
        </button>
      </div>
    </div>
  );
}
