// The flows that take the place of the pages: the first run and the tour (one flow of steps), and
// the terms gate. Every fact they show comes from the core; the rules are in onboarding.js.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { legalLinks, termsOfUse } from "virtual:maker-texts";

import "./onboarding.css";

import { errorText } from "./bridge.js";
import { classify_error } from "./classify_error.js";
import * as commands from "./commands.js";
import { DOWNLOAD_CANCELLED } from "./licence_gate.js";
import { PROFILES, inProgress, libraryNeedsPolling, profileExplanation, profileLabel } from "./models.js";
import {
  DETAILS_WAIT_MS,
  DETECTION_POLLS,
  MICROPHONE_POLL_MS,
  PAGE_NOTES,
  RECOMMENDED_PROFILE,
  TERMS_AGREEMENT,
  TERMS_NOT_SAVED,
  TERMS_VERSION_TEXT,
  choiceNames,
  continueCountdown,
  downloadPlan,
  downloadRows,
  downloadSizeText,
  dwellRemaining,
  dwellVisibility,
  flowSteps,
  mediaReadyText,
  meetingsText,
  nextLoudRun,
  permissionRows,
  permissionState,
  profileChoice,
  readinessText,
  rowCheckedAtStart,
  rowSettled,
  rowSize,
  rowStateLabel,
  startDwell,
  stepHeader,
  stepProgress,
  systemAudioNotAllowed,
  termsAcceptance,
  termsGateIntro,
} from "./onboarding.js";
import { navigationGroups, termsAccepted } from "./pages.js";
import { DictationButton, LevelMeter, ShortcutEditor } from "./settings_pages.jsx";

const MODEL_CHOICES_UNREAD = "Model choices could not be read. Try again before downloading.";

const pageVisible = () => document.visibilityState !== "hidden";

// The remaining dwell of the step shown, counting only the time the page is visible.
function useDwell(key, dwellMs) {
  const dwell = useRef(null);
  const [, redraw] = useState(0);
  if (dwell.current?.key !== key) dwell.current = { key, ...startDwell(Date.now(), pageVisible()) };
  useEffect(() => {
    const onVisibility = () => {
      dwell.current = { key, ...dwellVisibility(dwell.current, pageVisible(), Date.now()) };
      redraw((count) => count + 1);
    };
    document.addEventListener("visibilitychange", onVisibility);
    const timer = setInterval(() => {
      redraw((count) => count + 1);
      if (dwellRemaining(dwell.current, Date.now(), dwellMs) === 0) clearInterval(timer);
    }, 250);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      clearInterval(timer);
    };
  }, [key, dwellMs]);
  return dwellRemaining(dwell.current, Date.now(), dwellMs);
}

function ErrorLine({ error, native }) {
  if (!error) return null;
  const classified = classify_error(error, { native });
  return (
    <div class="step-error" role="alert">
      <p class="step-error-title">{classified.title}</p>
      <p>{classified.body}</p>
      <details>
        <summary>Details</summary>
        <pre>{classified.details}</pre>
      </details>
    </div>
  );
}

// ---- terms --------------------------------------------------------------------------------------

function LegalLinks({ store }) {
  const open = (url) => (event) => {
    event.preventDefault();
    // Only the main and the middle button open a page.
    if (event.button !== 0 && event.button !== 1) return;
    store.perform("legal-link", () => commands.openLegalLink(store.bridge, { url }));
  };
  const links = [
    ["Privacy Notice", legalLinks.privacy],
    ["Trademark Policy", legalLinks.trademarks],
  ];
  return (
    <p class="legal-links">
      {links.map(([label, url]) => (
        <a key={label} href="#" data-url={url} onClick={open(url)} onAuxClick={open(url)}>
          {label}
        </a>
      ))}
    </p>
  );
}

function TermsContent({ store, agreed, onAgreed, disabled }) {
  return (
    <div class="terms">
      <pre class="terms-text" tabIndex={0}>
        {termsOfUse}
      </pre>
      <LegalLinks store={store} />
      <label class="toggle terms-agreement">
        <input
          type="checkbox"
          class="terms-box"
          checked={agreed}
          disabled={disabled}
          onChange={(event) => onAgreed(event.currentTarget.checked)}
        />
        {TERMS_AGREEMENT}
      </label>
    </div>
  );
}

// Saves the acceptance; resolves true when the settings the core answered show the terms accepted.
async function acceptTerms(store) {
  await store.saveSettings(termsAcceptance(Date.now()));
  return termsAccepted(store.state.snapshot.settings);
}

export function TermsGate({ store, state }) {
  const [agreed, setAgreed] = useState(false);
  const [error, setError] = useState(null);
  const saving = store.busy("settings");
  const agree = async () => {
    setError(null);
    if (!(await acceptTerms(store))) setError(TERMS_NOT_SAVED);
  };
  const close = () => store.perform("window", () => store.bridge.closeWindow());
  return (
    <section class="terms-gate-card card">
      <h1 class="page-title">Terms of Use</h1>
      <p class="terms-intro">{termsGateIntro(state.snapshot.settings)}</p>
      <p class="help">{TERMS_VERSION_TEXT}</p>
      <TermsContent store={store} agreed={agreed} onAgreed={setAgreed} disabled={saving} />
      {error && (
        <p class="step-error" role="alert">
          {error}
        </p>
      )}
      <div class="row">
        <button type="button" class="close-gate" onClick={close}>
          Close
        </button>
        <button type="button" class="primary agree" disabled={!agreed || saving} onClick={agree}>
          {saving ? "Saving…" : "Agree and continue"}
        </button>
      </div>
    </section>
  );
}

// ---- permissions --------------------------------------------------------------------------------

function PermissionsStep({ store, state, setError }) {
  const { capabilities } = state.snapshot;
  const rows = permissionRows(capabilities);
  const [statuses, setStatuses] = useState({});
  const [reading, setReading] = useState(true);
  const waiters = useRef([]);
  const bridge = store.bridge;

  const put = (status) => {
    if (!status?.kind) return;
    setStatuses((current) => ({ ...current, [status.kind]: status }));
    for (const waiter of waiters.current.splice(0)) waiter(status);
  };

  const readAll = async () => {
    try {
      for (const row of rows) put(await commands.permissionStatus(bridge, { kind: row.kind }));
    } catch (error) {
      setError(errorText(error));
    } finally {
      setReading(false);
    }
  };

  useEffect(() => {
    let stop = null;
    let gone = false;
    bridge.listen("permission-status", (status) => put(status)).then((off) => (gone ? off() : (stop = off)));
    readAll();
    window.addEventListener("focus", readAll);
    return () => {
      gone = true;
      if (stop) stop();
      window.removeEventListener("focus", readAll);
      for (const waiter of waiters.current.splice(0)) waiter(null);
    };
  }, []);

  const allow = async (kind) => {
    setError(null);
    try {
      const status = await commands.permissionAssistant(bridge, { kind, action: "open" });
      put(status);
      return status;
    } catch (error) {
      setError(errorText(error));
      return null;
    }
  };

  // One after the other: the next assistant opens once this one is granted or its assistant closed.
  const allowAll = () =>
    store.perform("permission-all", async () => {
      for (const row of rows) {
        if (statuses[row.kind]?.granted === true) continue;
        let status = await allow(row.kind);
        while (status && status.granted !== true && status.assistantOpen === true) {
          status = await new Promise((resolve) => waiters.current.push(resolve));
          if (status && status.kind !== row.kind) status = { ...statuses[row.kind], assistantOpen: true };
        }
        if (!status) return;
      }
    });

  const missing = rows.some((row) => statuses[row.kind]?.granted !== true);
  return (
    <>
      <ul class="permission-rows">
        {rows.map((row) => {
          const shown = permissionState(reading ? null : (statuses[row.kind] ?? { granted: false }));
          return (
            <li key={row.kind} class="permission-row" data-kind={row.kind}>
              <div>
                <h3>{row.name}</h3>
                <p class="help">{row.detail}</p>
              </div>
              <span class="status-value">{shown.label}</span>
              {shown.action && (
                <button type="button" onClick={() => allow(row.kind)}>
                  {shown.action === "Allow" ? `Allow ${row.name}` : shown.action}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <p>{missing ? "Allow these now, or skip any and allow it later." : "Everything is allowed."}</p>
      {missing && (
        <button type="button" class="allow-all" disabled={store.busy("permission-all")} onClick={allowAll}>
          Allow all
        </button>
      )}
    </>
  );
}

// ---- microphone ---------------------------------------------------------------------------------

function MicrophoneStep({ store, state, heard, setHeard, setError }) {
  const { snapshot } = state;
  const bridge = store.bridge;
  const [check, setCheck] = useState({ message: "Opening the microphone…", level: 0, active: false });
  const run = useRef(0);
  const generation = useRef(0);
  const timer = useRef(null);

  const stopCheck = async () => {
    generation.current += 1;
    clearTimeout(timer.current);
    try {
      await commands.onboardingMicrophone(bridge, { action: "stop" });
    } catch {
      // A check that cannot be stopped has already ended.
    }
  };

  const fail = async (error) => {
    await stopCheck();
    setCheck({ message: "The microphone is not active.", level: 0, active: false });
    setError(errorText(error));
  };

  const poll = async (mine) => {
    if (mine !== generation.current) return;
    let report;
    try {
      report = await commands.onboardingMicrophone(bridge, { action: "level" });
    } catch (error) {
      if (mine === generation.current) await fail(error);
      return;
    }
    if (mine !== generation.current) return;
    run.current = nextLoudRun(run.current, report.level);
    if (run.current >= DETECTION_POLLS) setHeard((current) => current ?? "detected");
    if (!report.active) {
      setCheck({ message: "The microphone is not active.", level: 0, active: false });
      return;
    }
    setCheck({ message: "Listening…", level: report.level, active: true });
    timer.current = setTimeout(() => poll(mine), MICROPHONE_POLL_MS);
  };

  // A start replaces a check that still runs, so the first start needs no stop before it.
  const startCheck = async () => {
    generation.current += 1;
    clearTimeout(timer.current);
    const mine = generation.current;
    run.current = 0;
    setError(null);
    setCheck({ message: "Opening the microphone…", level: 0, active: false });
    let report;
    try {
      report = await commands.onboardingMicrophone(bridge, { action: "start" });
    } catch (error) {
      if (mine === generation.current) await fail(error);
      return;
    }
    if (mine !== generation.current) return;
    if (!report.active) {
      setCheck({ message: "The microphone is not active.", level: 0, active: false });
      return;
    }
    setCheck({ message: "Listening…", level: report.level, active: true });
    timer.current = setTimeout(() => poll(mine), MICROPHONE_POLL_MS);
  };

  useEffect(() => {
    startCheck();
    return () => {
      stopCheck();
    };
  }, []);

  const onDevice = async (event) => {
    const microphone = event.currentTarget.value || null;
    await stopCheck();
    await store.saveSettings({ microphone });
    startCheck();
  };
  const again = async () => {
    setHeard(null);
    await stopCheck();
    startCheck();
  };
  const meterSnapshot = { ...snapshot, meetingRecording: false, audioLevel: check.level, state: check.active ? "listening" : "idle" };
  return (
    <>
      <label class="field">
        <span>Input device</span>
        <select class="input-device" value={snapshot.settings.microphone ?? ""} disabled={store.busy("settings")} onChange={onDevice}>
          <option value="">System default microphone</option>
          {snapshot.devices.map((device) => (
            <option key={device.id} value={device.id}>
              {device.name}
            </option>
          ))}
        </select>
      </label>
      <p>
        Say a few words and watch the level. This check only measures input. It does not save or transcribe audio.
      </p>
      <LevelMeter snapshot={meterSnapshot} />
      <p class="microphone-message" role="status">
        {heard === "detected"
          ? "Input detected. You can continue."
          : heard === "confirmed"
            ? "Microphone confirmed. You can continue."
            : check.message}
      </p>
      <div class="row">
        <button type="button" class="mic-confirm" disabled={heard !== null} onClick={() => setHeard("confirmed")}>
          It's working
        </button>
        <button type="button" class="mic-again" onClick={again}>
          Try microphone again
        </button>
      </div>
      <p class="help">Check your device and allow Murmlet to use the microphone.</p>
      <div class="row">
        <button
          type="button"
          onClick={() => store.perform("permission-settings", () => commands.openPermissionSettings(bridge, { kind: "microphone" }))}
        >
          Open microphone settings
        </button>
        <button
          type="button"
          onClick={() =>
            store.perform("permission-assistant", () => commands.permissionAssistant(bridge, { kind: "microphone", action: "open" }))
          }
        >
          Allow microphone
        </button>
      </div>
    </>
  );
}

// ---- dictation practice -------------------------------------------------------------------------

function DictationStep({ store, state }) {
  const { snapshot } = state;
  const field = useRef(null);
  const hint =
    snapshot.settings.hotkeyMode === "hold"
      ? "Hold the shortcut while speaking, then release it."
      : "Press the shortcut again to finish.";
  const preparing = snapshot.state === "finishing" || snapshot.state === "cleaning";
  return (
    <>
      <label class="field">
        <span>Your dictation</span>
        <textarea class="practice-field" rows={4} ref={field} />
      </label>
      <p class="help">
        <kbd>{snapshot.settings.hotkey}</kbd> {hint}
      </p>
      {preparing && <p role="status">Preparing your words…</p>}
      <DictationButton store={store} state={state} onStart={() => field.current?.focus()} />
      <p>
        {snapshot.capabilities.autoPaste
          ? "When you finish speaking, Murmlet pastes the text where your cursor is."
          : "When you finish speaking, Murmlet copies the text. Press Ctrl+V to paste it, or allow Paste into apps on the Dictation page."}
      </p>
    </>
  );
}

// ---- models and downloads -----------------------------------------------------------------------

function ModelsStep({ state, tour, profile, setProfile, profileData, library, ai, detailsLate }) {
  const { settings } = state.snapshot;
  const choice = profileChoice(profile, { profileData, settings, ai });
  const names = choiceNames(choice, library);
  const rows = downloadRows(choice, { library, setup: null });
  const size = choice ? downloadSizeText(rows, { waitedMs: detailsLate ? DETAILS_WAIT_MS : 0 }) : null;
  const reasons = profile !== "custom" ? (profileData?.recommendations?.[profile]?.reasons ?? []) : [];
  return (
    <>
      <div class="profile-choices" role="radiogroup" aria-label="Profile">
        {PROFILES.map((item) => (
          <button
            type="button"
            key={item.id}
            role="radio"
            data-profile={item.id}
            aria-checked={profile === item.id}
            onClick={() => setProfile(item.id)}
          >
            {item.label}
            {item.id === RECOMMENDED_PROFILE && <em class="marker">Recommended</em>}
            <span>{item.id === "custom" ? "Keep my models" : item.detail}</span>
          </button>
        ))}
      </div>
      {profile !== "custom" && (
        <section class="why">
          <h3>{`Why we recommend ${profileLabel(profile)}`}</h3>
          <p>{profileExplanation(profile, profileData)}</p>
          {reasons.length > 0 && (
            <ul>
              {reasons.map((reason) => (
                <li key={reason}>{reason}</li>
              ))}
            </ul>
          )}
        </section>
      )}
      {names && (
        <dl class="choice-names">
          <dt>Speech</dt>
          <dd data-role="speech">{names.speech}</dd>
          <dt>Cleanup</dt>
          <dd data-role="cleanup">{names.cleanup}</dd>
          <dt>Notes</dt>
          <dd data-role="notes">{names.notes}</dd>
        </dl>
      )}
      <p class="download-size">{size ?? (detailsLate ? "Model details unavailable" : "Checking download size…")}</p>
      <p class="help">Later, in Models, you can change these or add online OpenRouter models.</p>
      {tour && <p class="help">Your current choices stay in place unless you change them.</p>}
    </>
  );
}

function DownloadRow({ store, row, checked, onCheck, busy }) {
  const openLicence = () =>
    store.perform("licence-link", () =>
      row.group === "media"
        ? commands.openDownloadLicense(store.bridge, { group: "ffmpeg", index: 0 })
        : commands.openModelLicense(store.bridge, { id: row.id }),
    );
  const state = rowStateLabel(row);
  const model = row.model;
  return (
    <li class="download-row" data-row={row.key} data-group={row.group}>
      <label class="toggle">
        <input type="checkbox" checked={checked} disabled={busy} onChange={(event) => onCheck(event.currentTarget.checked)} />
        <span class="row-name">{row.name}</span>
      </label>
      <span class="row-purpose">{row.purpose}</span>
      {rowSize(row) && <span class="row-size">{rowSize(row)}</span>}
      <span class="row-state">{state}</span>
      <a
        href="#"
        class="row-licence"
        onClick={(event) => {
          event.preventDefault();
          openLicence();
        }}
      >
        {`${row.group === "media" ? "FFmpeg license" : "License"} ↗`}
      </a>
      {model && state === "Didn't finish" && (
        <button type="button" disabled={busy} onClick={() => store.perform("model-install", () => store.startModelInstall(row.id))}>
          Retry
        </button>
      )}
      {model && inProgress(model) && (
        <button type="button" disabled={busy} onClick={() => store.perform("model-cancel", () => store.cancelModelInstall(row.id))}>
          Cancel
        </button>
      )}
    </li>
  );
}

function DownloadsStep({ store, rows, checked, onCheck, tour, busy }) {
  return (
    <>
      <p>{tour ? "Check anything you want to download now." : "Uncheck anything to add it later in Models instead."}</p>
      <ul class="download-rows">
        {rows.map((row) => (
          <DownloadRow
            key={row.key}
            store={store}
            row={row}
            checked={checked[row.key] === true}
            busy={busy}
            onCheck={(value) => onCheck(row.key, value)}
          />
        ))}
      </ul>
      <p class="help">You can follow and retry downloads in Models.</p>
    </>
  );
}

// ---- meetings, where things are, ready ----------------------------------------------------------

function MeetingsStep({ state }) {
  const { capabilities } = state.snapshot;
  return (
    <>
      <p class="meetings-text">{meetingsText(capabilities)}</p>
      {systemAudioNotAllowed(capabilities) && (
        <p class="help">System audio isn't allowed yet. Murmlet will offer to fix it when you start a meeting.</p>
      )}
    </>
  );
}

function WhereStep({ state }) {
  const groups = navigationGroups(state.snapshot.capabilities.platform);
  return (
    <div class="where-map">
      {groups.map((group) => (
        <div key={group.label ?? "main"}>
          {group.label && <h3>{group.label}</h3>}
          <ul>
            {group.pages.map((page) => (
              <li key={page.id} data-page={page.id}>
                <strong>{page.label}</strong> <span class="help">{PAGE_NOTES[page.id]}</span>
              </li>
            ))}
          </ul>
        </div>
      ))}
    </div>
  );
}

function ReadyStep({ state, rows }) {
  const { snapshot } = state;
  const readiness = readinessText(snapshot.models);
  const media = mediaReadyText(state.setup);
  return (
    <>
      {readiness && <p class="readiness">{readiness}</p>}
      <ul class="ready-rows">
        {rows
          .filter((row) => row.group !== "media")
          .map((row) => (
            <li key={row.key} data-row={row.key}>{`${row.name} · ${rowStateLabel(row)}`}</li>
          ))}
        {media && <li data-row="ffmpeg">{media}</li>}
      </ul>
      {snapshot.outputText && (
        <blockquote class="latest-dictation" data-no-drag>
          {snapshot.outputText}
        </blockquote>
      )}
      <p class="help">
        If you close setup, you can finish it next time. Downloads begin only after you confirm your choices and any required
        terms.
      </p>
    </>
  );
}

// ---- the flow -----------------------------------------------------------------------------------

// mode: "first-run" or "tour"; gate: the window's licence gate; onDone(): the flow closes and the
// Dictation page opens.
export function OnboardingFlow({ store, state, mode, gate, onDone }) {
  const { snapshot } = state;
  const tour = mode === "tour";
  const steps = flowSteps(snapshot.capabilities.platform);
  const [index, setIndex] = useState(0);
  const step = steps[index];
  const remaining = useDwell(`${index}:${step.id}`, step.dwellMs);
  const [errors, setErrors] = useState({});
  const [agreed, setAgreed] = useState(false);
  const [heard, setHeard] = useState(null);
  const startProfile = tour ? (snapshot.settings.setupProfile ?? "custom") : (snapshot.settings.setupProfile ?? RECOMMENDED_PROFILE);
  const [profile, setProfile] = useState(startProfile);
  const [ai, setAi] = useState(null);
  const [detailsLate, setDetailsLate] = useState(false);
  const [checked, setChecked] = useState({});
  const [working, setWorking] = useState(false);
  const finished = useRef(false);
  const title = useRef(null);
  const area = useRef(null);
  const bridge = store.bridge;

  const setError = (error) => setErrors((current) => ({ ...current, [step.id]: error }));
  const stepError = errors[step.id] ?? null;

  const profileChanged = profile !== (snapshot.settings.setupProfile ?? null);
  const choice = profileChoice(profile, { profileData: state.hardwareProfile, settings: snapshot.settings, ai });
  const rows = downloadRows(choice, { library: state.modelLibrary, setup: state.setup });

  // Each step change puts the reader at its top, on its title, in the same commit that shows it.
  useLayoutEffect(() => {
    if (area.current) area.current.scrollTop = 0;
    const scroller = area.current?.closest(".page-area");
    if (scroller) scroller.scrollTop = 0;
    title.current?.focus();
  }, [index]);

  // What the models, downloads and ready steps read: the hardware recommendation, the library,
  // the setup status (media import) and the AI settings (the notes route).
  useEffect(() => {
    if (!["models", "downloads", "ready"].includes(step.id)) return undefined;
    const fail = (error) => setError(errorText(error));
    if (!state.hardwareProfile) store.readHardwareProfile().catch(fail);
    store.readModelLibrary().catch(fail);
    store.readSetup().catch(() => {});
    if (!ai) commands.getAiSettings(bridge).then(setAi, () => {});
    if (step.id !== "models") return undefined;
    setDetailsLate(false);
    const late = setTimeout(() => setDetailsLate(true), DETAILS_WAIT_MS);
    return () => clearTimeout(late);
  }, [step.id]);

  // Downloads in progress are followed while the steps that show them are open.
  const polling = ["downloads", "ready"].includes(step.id) && libraryNeedsPolling(state.modelLibrary);
  useEffect(() => {
    if (!polling) return undefined;
    const timer = setInterval(() => store.readModelLibrary().catch(() => {}), 2000);
    return () => clearInterval(timer);
  }, [polling]);

  // A row the user has not touched keeps its start: checked on a first run, in the tour only the
  // profile rows of a changed profile.
  const isChecked = (row) => checked[row.key] ?? rowCheckedAtStart(row, { tour, profileChanged });
  const checkedRows = Object.fromEntries(rows.map((row) => [row.key, isChecked(row)]));

  const termsDone = termsAccepted(snapshot.settings);
  const shortcutUnsaved = step.id === "shortcut" && state.dirty;
  let needs = null;
  if (step.id === "terms" && !termsDone && !agreed) needs = "Agree to the terms to continue";
  if (step.id === "microphone" && heard === null) needs = "Check your microphone to continue";
  if (step.id === "shortcut" && (shortcutUnsaved || snapshot.settings.hotkey.trim() === "")) needs = "Save your shortcut to continue";

  async function move(to) {
    if (store.state.dirty) {
      const leave = await store.confirm("Leave these changes?", "Your shortcut has changes that have not been saved.");
      if (!leave) return;
      store.setDirty(false);
    }
    store.clearMessages();
    setIndex(Math.max(0, Math.min(steps.length - 1, to)));
  }

  async function runDownloads() {
    const plan = downloadPlan(rows, checkedRows, { confirmProfile: !tour || profileChanged });
    if (plan.acknowledge.length > 0 && !(await gate.request(plan.acknowledge))) throw DOWNLOAD_CANCELLED;
    if (!tour || profileChanged) {
      let profileData = state.hardwareProfile;
      try {
        profileData = await store.readHardwareProfile();
      } catch {
        profileData = null;
      }
      if (!profileData) throw MODEL_CHOICES_UNREAD;
      store.apply(await commands.confirmOnboardingProfile(bridge, { profile, skip: plan.skip }));
    }
    for (const id of [...plan.queueProfile, ...plan.queueExtra]) {
      await store.queueOnboardingDownload(id);
    }
    // Media support installs in the background; its row follows the setup status.
    if (plan.media) store.installMediaSupport().catch((error) => setErrors((current) => ({ ...current, ready: errorText(error) })));
  }

  async function next() {
    setError(null);
    setWorking(true);
    try {
      if (step.id === "terms" && !termsDone) {
        if (!(await acceptTerms(store))) {
          setError(TERMS_NOT_SAVED);
          return;
        }
      }
      if (step.id === "downloads") await runDownloads();
      if (step.id === "where" && !tour && !finished.current) {
        store.apply(await commands.finishOnboarding(bridge));
        finished.current = true;
      }
      if (step.id === "ready") {
        onDone();
        return;
      }
      await move(index + 1);
    } catch (error) {
      setError(errorText(error));
    } finally {
      setWorking(false);
    }
  }

  const blocked = working || remaining > 0 || needs !== null || store.busy("settings");
  const countdown = continueCountdown(remaining);
  const continueLabel =
    step.id === "terms" && !termsDone
      ? "Agree and continue"
      : step.id === "downloads"
        ? "Download and continue"
        : step.id === "ready"
          ? "Go to Murmlet"
          : "Continue";

  let body = null;
  switch (step.id) {
    case "welcome":
      body = <p>Private local dictation and meetings. A few steps set up your microphone, shortcut and models.</p>;
      break;
    case "terms":
      body = (
        <>
          <p class="help">{TERMS_VERSION_TEXT}</p>
          <TermsContent store={store} agreed={agreed || termsDone} onAgreed={setAgreed} disabled={termsDone || working} />
        </>
      );
      break;
    case "permissions":
      body = <PermissionsStep store={store} state={state} setError={setError} />;
      break;
    case "microphone":
      body = <MicrophoneStep store={store} state={state} heard={heard} setHeard={setHeard} setError={setError} />;
      break;
    case "shortcut":
      body = <ShortcutEditor store={store} state={state} />;
      break;
    case "dictation":
      body = <DictationStep store={store} state={state} />;
      break;
    case "models":
      body = (
        <ModelsStep
          state={state}
          tour={tour}
          profile={profile}
          setProfile={setProfile}
          profileData={state.hardwareProfile}
          library={state.modelLibrary}
          ai={ai}
          detailsLate={detailsLate}
        />
      );
      break;
    case "downloads":
      body = (
        <DownloadsStep
          store={store}
          rows={rows}
          checked={checkedRows}
          onCheck={(key, value) => setChecked({ ...checked, [key]: value })}
          tour={tour}
          busy={working}
        />
      );
      break;
    case "meetings":
      body = <MeetingsStep state={state} />;
      break;
    case "where":
      body = <WhereStep state={state} />;
      break;
    case "ready":
      body = <ReadyStep state={state} rows={rows} />;
      break;
    default:
      body = null;
  }

  return (
    <div class="onboarding" data-step={step.id} data-mode={mode} ref={area}>
      <header class="flow-header">
        <p class="flow-kicker">{tour ? "Murmlet tour" : "First-time setup"}</p>
        <p class="flow-step">{stepHeader(index, steps.length, tour)}</p>
        <div
          class="flow-progress"
          role="progressbar"
          aria-valuemin="0"
          aria-valuemax="100"
          aria-valuenow={Math.round(stepProgress(index, steps.length) * 100)}
        >
          <span style={{ width: `${stepProgress(index, steps.length) * 100}%` }} />
        </div>
      </header>
      <section class="card flow-step-card">
        <h1 class="page-title flow-title" tabIndex={-1} ref={title}>
          {step.title}
        </h1>
        {body}
        {/* The step's own failure, else what the store last failed at (the start's onboarding
            question, a settings save). */}
        <ErrorLine error={stepError ?? state.error} native={state.native} />
      </section>
      <footer class="flow-footer">
        <button type="button" class="flow-back" disabled={index === 0 || working} onClick={() => move(index - 1)}>
          Back
        </button>
        <p class="flow-wait" aria-live="polite">
          {countdown ?? needs ?? ""}
        </p>
        <button type="button" class="primary flow-continue" disabled={blocked} onClick={next}>
          {continueLabel}
        </button>
      </footer>
    </div>
  );
}
