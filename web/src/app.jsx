// The frame every window shares: what the address asks for, the main window's title area,
// navigation, banners, gates and confirmation dialog. Every text that comes from data is rendered as
// text.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

import { classify_error } from "./classify_error.js";
import { useScrollIntoViewOnChange } from "./in_view.js";
import * as commands from "./commands.js";
import {
  isPageId,
  navigationGroups,
  pageLabel,
  restartNotice,
  termsAccepted,
  titleStatus,
} from "./pages.js";
import { updateTexts } from "./update_texts.js";
import { Icon } from "./icons.jsx";
import { createLicenceGate } from "./licence_gate.js";
import { LicenceDialog } from "./licence_dialog.jsx";
import { AboutPage } from "./about_page.jsx";
import { createNoticesLoader } from "./about.js";
import { DictationPage } from "./dictation_page.jsx";
import { FeedbackPage } from "./feedback_page.jsx";
import { MeetingsPage } from "./meetings_page.jsx";
import { SetupPage } from "./setup_page.jsx";
import { SETTINGS_PAGES } from "./settings_pages.jsx";
import { OnboardingFlow, TermsGate } from "./onboarding.jsx";
import { CursorView, PermissionView, ScreenTab } from "./views.jsx";
import appIcon from "./assets/128x128@2x.png";
import logoPine from "./assets/murmlet-horizontal-pine.svg";
import logoWhite from "./assets/murmlet-horizontal-white.svg";

const ACTIVE_DICTATION = new Set(["loading", "listening", "finishing"]);
const NO_DRAG = "button, a, input, textarea, select, summary, [data-no-drag]";

export function useStoreState(store) {
  const [state, setState] = useState(store.state);
  useEffect(() => {
    setState(store.state);
    return store.subscribe(setState);
  }, [store]);
  return state;
}

function useTheme(settings) {
  useEffect(() => {
    document.documentElement.dataset.theme = settings.theme === "slate" ? "slate" : "fog";
    document.documentElement.dataset.material = settings.material ? "on" : "off";
  }, [settings.theme, settings.material]);
}

// ---- views --------------------------------------------------------------------------------------

export const VIEW_TITLES = { overlay: "Recording · Murmlet", cursor: "Recording · Murmlet", permission: "Permission helper · Murmlet" };

export function ViewFrame({ store, view, presentation, kind }) {
  const state = useStoreState(store);
  useTheme(state.snapshot.settings);
  useEffect(() => {
    document.title = VIEW_TITLES[view];
    const stop = store.initialize();
    return stop;
  }, [store, view]);
  return (
    <div class={`view view-${view}`} data-view={view} style={{ "--app-icon": `url("${appIcon}")` }}>
      {view === "overlay" && <ScreenTab store={store} state={state} presentation={presentation} />}
      {view === "cursor" && <CursorView state={state} />}
      {view === "permission" && <PermissionView store={store} state={state} kind={kind} />}
    </div>
  );
}

// ---- main frame ---------------------------------------------------------------------------------

function ConfirmationDialog({ store, confirmation }) {
  const chosen = useRef(null);
  useEffect(() => chosen.current?.focus(), [confirmation]);
  if (!confirmation) return null;
  const onKeyDown = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      store.answerConfirmation(false);
    }
  };
  return (
    <div class="dialog-backdrop" onKeyDown={onKeyDown}>
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="dialog-title" aria-describedby="dialog-detail">
        <h2 id="dialog-title">{confirmation.title}</h2>
        <p id="dialog-detail">{confirmation.detail}</p>
        <div class="dialog-buttons">
          <button type="button" onClick={() => store.answerConfirmation(false)}>
            Cancel
          </button>
          <button
            type="button"
            ref={chosen}
            class={confirmation.danger ? "danger" : "primary"}
            onClick={() => store.answerConfirmation(true)}
          >
            {confirmation.label}
          </button>
        </div>
      </div>
    </div>
  );
}

function canCopyText(snapshot) {
  return Boolean(snapshot.interimText || snapshot.outputText || snapshot.originalText);
}

function ErrorBanner({ store, state, onAction }) {
  const { snapshot } = state;
  const shown = state.error ?? (snapshot.error && snapshot.error !== state.dismissedError ? snapshot.error : null);
  const banner = useRef(null);
  useScrollIntoViewOnChange(banner, shown);
  if (shown === null || shown === undefined) return null;
  const savedRecording = state.error !== null && state.errorSavedRecording;
  const classified = classify_error(shown, { native: store.bridge.native, savedRecording });
  const copyable = canCopyText(snapshot);
  const showAction = classified.action.id !== "copy-text" || copyable;
  const dismiss = () => {
    if (state.error !== null) store.setError(null);
    if (snapshot.error) store.dismissError(snapshot.error);
  };
  return (
    <section class="banner banner-error" role="alert" data-family={classified.family} ref={banner}>
      <h2>{classified.title}</h2>
      <p>{classified.body}</p>
      <div class="banner-buttons">
        {showAction && (
          <button type="button" class="primary" onClick={() => onAction(classified.action.id)}>
            {classified.action.label}
          </button>
        )}
        {copyable && classified.action.id !== "copy-text" && (
          <button type="button" onClick={() => onAction("copy-text")}>
            Copy available text
          </button>
        )}
        <button type="button" onClick={dismiss}>
          Dismiss
        </button>
      </div>
      <details>
        <summary>Details</summary>
        <pre>{classified.details}</pre>
      </details>
    </section>
  );
}

function updateContext(state) {
  return {
    dirty: state.dirty,
    anyPending: state.pending.length > 0,
    native: state.native,
    updateBusy: state.pending.some((key) => key.startsWith("update-")),
  };
}

function runUpdateAction(store, action) {
  const status = store.state.snapshot.update.status.state;
  if (action?.id === "download") return store.downloadUpdate();
  if (action?.id === "restart") return store.restartToUpdate();
  if (status === "error" || status === "idle") return store.checkForUpdates();
  return undefined;
}

function UpdateControl({ store, state }) {
  const texts = updateTexts(state.snapshot.update, updateContext(state));
  return (
    <div class="update-control">
      <p class="update-status">{texts.status}</p>
      {texts.button && (
        <button
          type="button"
          title={texts.help}
          disabled={texts.disabled}
          onClick={() => runUpdateAction(store, texts.action)}
        >
          {texts.button}
        </button>
      )}
    </div>
  );
}

function UpdateNotice({ store, state }) {
  const { update } = state.snapshot;
  const texts = updateTexts(update, updateContext(state));
  if (!texts.notice) return null;
  return (
    <section class="banner banner-update" role="status">
      <p>{texts.notice}</p>
      {texts.blocked && <p class="blocked">{texts.blocked}</p>}
      <div class="banner-buttons">
        {texts.action && (
          <button
            type="button"
            class="primary"
            disabled={texts.disabled}
            onClick={() => runUpdateAction(store, texts.action)}
          >
            {texts.action.label}
          </button>
        )}
        {!update.installing && (
          <button type="button" onClick={() => store.dismissUpdateNotice()}>
            Later
          </button>
        )}
      </div>
    </section>
  );
}

function Navigation({ state, page, onNavigate }) {
  const { snapshot, native } = state;
  const groups = navigationGroups(snapshot.capabilities.platform);
  return (
    <nav class="navigation" aria-label="Pages">
      {groups.map((group) => (
        <div class="nav-group" key={group.label ?? "main"}>
          {group.label && <h2 class="nav-group-label">{group.label}</h2>}
          <ul>
            {group.pages.map((item) => (
              <li key={item.id}>
                <button
                  type="button"
                  class="nav-item"
                  data-page={item.id}
                  aria-current={item.id === page ? "page" : undefined}
                  onClick={() => onNavigate(item.id)}
                >
                  <Icon name={item.id} />
                  <span>{item.label}</span>
                  {item.id === "report" && <span class="marker">Alpha</span>}
                  {item.id === "meetings" && snapshot.meetingRecording && native && (
                    <span class="recording-mark" aria-label="Recording" />
                  )}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </nav>
  );
}

function WindowButtons({ maximized, onMinimize, onMaximize, onClose, disabled }) {
  return (
    <div class="window-buttons">
      <button type="button" aria-label="Minimize window" disabled={disabled} onClick={onMinimize}>
        <Icon name="minimize" />
      </button>
      <button
        type="button"
        aria-label={maximized ? "Restore window" : "Maximize window"}
        disabled={disabled}
        onClick={onMaximize}
      >
        <Icon name={maximized ? "restore" : "maximize"} />
      </button>
      <button type="button" aria-label="Close window" disabled={disabled} onClick={onClose}>
        <Icon name="close" />
      </button>
    </div>
  );
}

// `loadNotices` loads the licence notices on demand (the About page's notices).
export function MainFrame({ store, firstPage, loadNotices }) {
  const state = useStoreState(store);
  const { snapshot, native, ready } = state;
  const bridge = store.bridge;
  const [page, setPage] = useState(firstPage);
  const [started, setStarted] = useState(!native);
  const [flow, setFlow] = useState(null);
  const [maximized, setMaximized] = useState(false);
  const [reportCrash, setReportCrash] = useState(null);
  const lastCrashShown = useRef(null);
  const closingByButton = useRef(false);
  const pageArea = useRef(null);
  // One licence question at a time for the whole window: pages and the first-run flow share it.
  const [licenceGate] = useState(() => createLicenceGate(bridge, (value) => store.apply(value)));
  // The notices are loaded once a window, however often their sections open.
  const [notices] = useState(() => (loadNotices ? createNoticesLoader(loadNotices) : null));
  useTheme(snapshot.settings);

  const gated = Boolean(flow) || !termsAccepted(snapshot.settings);

  const navigate = useCallback(
    async (id, options = {}) => {
      if (!isPageId(id)) return false;
      if (flow || !termsAccepted(store.state.snapshot.settings)) return false;
      if (id === page) return false;
      if (store.state.dirty) {
        const leave = await store.confirm("Leave these changes?", "This page has changes that have not been saved.");
        if (!leave) return false;
      }
      if (page === "report" && reportCrash && store.state.pendingCrash) {
        if (!(await store.dismissPendingCrash())) return false;
      }
      store.clearMessages();
      store.setDirty(false);
      // The previous page's focus target goes; options.focus is the new page's (a Models role, or
      // the session Dictation is to review).
      store.setFocusTarget(options.focus ?? null);
      setReportCrash(options.crash ?? null);
      setPage(id);
      if (pageArea.current) pageArea.current.scrollTop = 0;
      return true;
    },
    [flow, page, reportCrash, store],
  );
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;

  // Start: listeners, the first snapshot, onboarding, a pending crash.
  useEffect(() => {
    let gone = false;
    let stopNavigation = null;
    bridge
      .listen("navigate-page", (id) => {
        if (isPageId(id)) navigateRef.current(id);
      })
      .then((stop) => (gone ? stop() : (stopNavigation = stop)));
    const stopStore = store.initialize();
    (async () => {
      const initialized = await stopStore.done;
      if (gone || !native) return;
      if (initialized) {
        try {
          if (await commands.beginOnboarding(bridge)) setFlow("first-run");
        } catch (error) {
          store.setError(typeof error === "string" ? error : String(error));
          if (store.state.snapshot.settings.setupProfile === null) setFlow("first-run");
        }
      }
      await store.checkPendingCrash();
      if (!gone) setStarted(true);
    })();
    return () => {
      gone = true;
      stopStore();
      if (stopNavigation) stopNavigation();
    };
  }, [store, bridge, native]);

  // The maximized state follows every resize of the window.
  useEffect(() => {
    if (!native) return undefined;
    const read = () =>
      bridge
        .isWindowMaximized()
        .then((value) => setMaximized(value === true))
        .catch(() => {});
    read();
    window.addEventListener("resize", read);
    return () => window.removeEventListener("resize", read);
  }, [bridge, native]);

  // A crash found at start opens Feedback, once per crash.
  const crash = state.pendingCrash;
  useEffect(() => {
    if (!started || gated || !crash || crash.id === lastCrashShown.current) return;
    lastCrashShown.current = crash.id;
    if (page === "report") {
      setReportCrash(crash);
      return;
    }
    navigate("report", { crash });
  }, [started, gated, crash, page, navigate]);

  // Escape stops what dictation is doing.
  useEffect(() => {
    const onKeyDown = (event) => {
      if (event.key !== "Escape" || event.defaultPrevented || store.state.confirmation) return;
      const current = store.state.snapshot.state;
      if (current === "cleaning") {
        event.preventDefault();
        store.dictation("stop-cleanup");
      } else if (ACTIVE_DICTATION.has(current)) {
        event.preventDefault();
        store.dictation("cancel");
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [store]);

  // Unsaved edits keep the page from unloading, unless the close button closes the window.
  useEffect(() => {
    const onBeforeUnload = (event) => {
      if (!store.state.dirty || closingByButton.current) return;
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", onBeforeUnload);
    return () => window.removeEventListener("beforeunload", onBeforeUnload);
  }, [store]);

  useEffect(() => {
    document.title = `${pageLabel(page)} · Murmlet`;
  }, [page]);

  const windowAction = (action) => store.perform("window", action);
  const minimize = () => windowAction(() => bridge.minimizeWindow());
  const toggleMaximize = () => windowAction(() => bridge.toggleMaximizeWindow());
  const close = () =>
    windowAction(async () => {
      if (
        store.state.dirty &&
        !(await store.confirm("Close without saving?", "This page has changes that have not been saved.", "Close without saving"))
      ) {
        return;
      }
      if (page === "report" && store.state.pendingCrash && !(await store.dismissPendingCrash())) return;
      closingByButton.current = true;
      try {
        await bridge.closeWindow();
      } finally {
        closingByButton.current = false;
      }
    });

  const onTitleMouseDown = (event) => {
    if (event.button !== 0 || !native || event.target.closest(NO_DRAG)) return;
    if (event.detail === 2) toggleMaximize();
    else if (event.detail === 1) bridge.startDraggingWindow().catch(() => {});
  };

  const onAction = (id) => {
    if (id === "setup" || id === "converter" || id === "install-media") navigate("setup");
    else if (id === "retry") store.initialize();
    else if (id === "restart") store.setNotice(restartNotice(snapshot.capabilities.platform));
    else if (id === "copy-text") store.copy(!snapshot.interimText && !snapshot.outputText);
    else navigate(id);
  };

  const openTour = () => {
    if (flow) return;
    store.clearMessages();
    setFlow("tour");
  };
  // The flow's last step: the flow closes on the Dictation page.
  const finishFlow = () => {
    store.clearMessages();
    store.setDirty(false);
    store.setFocusTarget(null);
    setReportCrash(null);
    setPage("dictation");
    setFlow(null);
  };

  const recording = ["loading", "listening"].includes(snapshot.state) || snapshot.meetingRecording;
  const status = titleStatus(snapshot, { ready, native });

  // A crash found at start that Feedback has not taken up yet: the page waits for it rather than
  // preparing a bug report first.
  const crashAwaitingPage = Boolean(crash) && crash.id !== lastCrashShown.current;
  const SettingsPage = SETTINGS_PAGES[page];
  let body;
  if (flow) {
    body = (
      <main class="page-area flow" data-flow={flow} ref={pageArea}>
        <OnboardingFlow key={flow} store={store} state={state} mode={flow} gate={licenceGate} onDone={finishFlow} />
      </main>
    );
  } else if (!started || (native && !ready)) {
    body = (
      <main class="page-area starting" ref={pageArea}>
        <p class="starting-text">Starting Murmlet…</p>
        {/* A start that failed says so, with its way to try again. */}
        <ErrorBanner store={store} state={state} onAction={onAction} />
      </main>
    );
  } else if (!termsAccepted(snapshot.settings)) {
    body = (
      <main class="page-area terms-gate" ref={pageArea}>
        <TermsGate store={store} state={state} />
      </main>
    );
  } else {
    body = (
      <div class="frame-body">
        <aside class="sidebar">
          <Navigation state={state} page={page} onNavigate={navigate} />
          <UpdateControl store={store} state={state} />
        </aside>
        <main class="page-area" ref={pageArea} data-page={page} data-notices={loadNotices ? "on-demand" : undefined}>
          {!native && (
            <section class="banner banner-preview" role="status">
              <h2>Browser preview</h2>
              <p>Explore the interface. Recording, files and saved settings require the desktop app.</p>
            </section>
          )}
          <ErrorBanner store={store} state={state} onAction={onAction} />
          {state.notice && (
            <p class="notice" role="status">
              {state.notice}
            </p>
          )}
          {page !== "about" && <UpdateNotice store={store} state={state} />}
          <h1 class="page-title">{pageLabel(page)}</h1>
          {page === "dictation" && <DictationPage store={store} state={state} onNavigate={navigate} />}
          {page === "meetings" && <MeetingsPage store={store} state={state} onNavigate={navigate} />}
          {page === "setup" && <SetupPage store={store} state={state} gate={licenceGate} />}
          {page === "about" && (
            <AboutPage store={store} state={state} onNavigate={navigate} onTour={openTour} loadNotices={notices} />
          )}
          {page === "report" && !crashAwaitingPage && (
            <FeedbackPage key={reportCrash?.id ?? "bug"} store={store} crash={reportCrash} onClose={() => navigate("about")} />
          )}
          {SettingsPage && <SettingsPage key={page} store={store} state={state} onNavigate={navigate} />}
        </main>
      </div>
    );
  }

  return (
    <div class="frame" data-started={started ? "true" : "false"}>
      <header class="title-area" onMouseDown={onTitleMouseDown}>
        <img class="title-logo" src={snapshot.settings.theme === "slate" ? logoWhite : logoPine} alt="Murmlet" draggable={false} />
        <p class="title-status" aria-live="polite">
          {recording && <span class="recording-dot" aria-hidden="true" />}
          {status}
        </p>
        <WindowButtons
          maximized={maximized}
          disabled={store.busy("window")}
          onMinimize={minimize}
          onMaximize={toggleMaximize}
          onClose={close}
        />
      </header>
      {body}
      <LicenceDialog gate={licenceGate} />
      <ConfirmationDialog store={store} confirmation={state.confirmation} />
    </div>
  );
}
