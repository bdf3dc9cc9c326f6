// The Models page (page id "setup"): profiles, the role pickers, online models, the catalog's
// downloads, memory and performance options, the models folder and the media converter.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

import "./setup_page.css";

import { errorText } from "./bridge.js";
import { classify_error } from "./classify_error.js";
import { usePoll } from "./poll.js";
import { useScrollIntoViewOnChange } from "./in_view.js";
import * as commands from "./commands.js";
import { DOWNLOAD_CANCELLED } from "./licence_gate.js";
import {
  PROFILES,
  PUNCTUATION_MODEL,
  RULES_CLEANUP,
  SETUP_AREAS,
  addedNotice,
  contextLine,
  deviceLabel,
  deviceLine,
  formatBytes,
  formatRange,
  hardwareLine,
  inProgress,
  isInstalled,
  libraryNeedsPolling,
  matchesSearch,
  MOVING_STATES,
  onlineModelRoles,
  priceLine,
  profileExplanation,
  profileLabel,
  removalBlock,
  removalQuestion,
  removalSwitches,
  removedNotice,
  rulesCleanupName,
  setupAreaState,
  setupNeedsPolling,
  setupStateLabel,
  stateGroup,
  visibleCatalog,
} from "./models.js";

export const SETUP_POLL_MS = 3000;
export const LIBRARY_POLL_MS = 2000;
export const NOTES_PREPARE_POLL_MS = 1000;
export const ACCELERATION_LOADING_POLL_MS = 2000;
export const ACCELERATION_POLL_MS = 5000;
const RESULTS_SHOWN = 20;

const ROUTE_UNCONFIRMED = "OpenRouter could not confirm an active route for this model. It may not run.";
const NOTES_NOT_IN_CATALOG = "The selected notes model is not in the model catalog. Check again in Setup.";
const NOTES_NOT_INSTALLABLE = "The selected notes model cannot be installed on this computer.";

const ROLE_PICKERS = [
  { role: "asr", label: "Speech", setting: "asrModel" },
  { role: "cleanup", label: "Cleanup", setting: "cleanupModel" },
  { role: "notes", label: "Notes", setting: "notesModel" },
  { role: "meeting", label: "Meetings", setting: "meetingAsrModel" },
];

// A loaded value whose late answers never overwrite a newer one.
function useLatest(initial) {
  const [value, setValue] = useState(initial);
  const counter = useRef(0);
  const load = useCallback(async (read) => {
    const ticket = ++counter.current;
    const result = await read();
    if (ticket === counter.current) setValue(result);
    return result;
  }, []);
  const put = useCallback((next) => {
    counter.current += 1;
    setValue(next);
  }, []);
  return [value, load, put];
}

function PageBanner({ error, native, onAction, onDismiss }) {
  const banner = useRef(null);
  useScrollIntoViewOnChange(banner, error || null);
  if (!error) return null;
  const classified = classify_error(error, { native });
  return (
    <section class="banner banner-error setup-banner" role="alert" data-family={classified.family} ref={banner}>
      <h2>{classified.title}</h2>
      <p>{classified.body}</p>
      <div class="banner-buttons">
        <button type="button" class="primary" onClick={() => onAction(classified.action.id)}>
          {classified.action.label}
        </button>
        <button type="button" onClick={onDismiss}>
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

function ModelRow({ model, context, busy, onInstall, onCancel, onRemove, failed }) {
  const group = stateGroup(model.state);
  const block = group === "installed" || group === "checking" || group === "progress" ? removalBlock(model, context) : null;
  const error = failed ?? model.error;
  const unavailable = !model.supported || (!model.installable && group === "available");
  const progress =
    group === "progress"
      ? model.stage
        ? `Downloading ${model.stage}`
        : "Downloading"
      : null;
  return (
    <li class="model-row" data-model={model.id} data-group={group}>
      <div class="model-head">
        <strong>{model.name}</strong>
        <span class="model-device">{deviceLabel(model)}</span>
      </div>
      <p class="model-detail">
        {[`Disk ${formatBytes(model.diskBytes)}`, `RAM ${formatRange(model.ramMinBytes, model.ramMaxBytes)}`, deviceLine(model)].join(" · ")}
      </p>
      {progress && (
        <p class="model-progress">
          {progress} · {formatBytes(model.downloadedBytes)} of {formatBytes(model.totalBytes)}
        </p>
      )}
      {error && <p class="model-error">{error}</p>}
      {!error && unavailable && <p class="model-error">{model.compatibility || "Unavailable on this computer."}</p>}
      <div class="model-actions">
        {group === "available" && model.installable && model.supported && (
          <button type="button" disabled={busy} onClick={() => onInstall(model)}>
            Install
          </button>
        )}
        {group === "progress" && (
          <button type="button" disabled={busy} onClick={() => onCancel(model)}>
            Cancel
          </button>
        )}
        {(group === "installed" || group === "checking") && model.removable && (
          <button type="button" class="danger" disabled={busy || block !== null} title={block ?? undefined} onClick={() => onRemove(model)}>
            Remove
          </button>
        )}
        {block && group !== "available" && <span class="model-block">{block}</span>}
      </div>
    </li>
  );
}

export function SetupPage({ store, state, gate }) {
  const bridge = store.bridge;
  // The model library, the setup status, the acceleration and the hardware profile are the
  // store's, which every page that shows them shares.
  const { snapshot, native, setup, modelLibrary: library, hardwareProfile: profileData, acceleration } = state;
  const settings = snapshot.settings;
  const [ai, loadAi, putAi] = useLatest(null);
  const [aiList, setAiList] = useState({ which: "recommended", models: null, error: null });
  const [search, setSearch] = useState("");
  const [error, setError] = useState(null);
  const [pending, setPending] = useState([]);
  const [failedInstalls, setFailedInstalls] = useState({});
  const [routeChecks, setRouteChecks] = useState({});
  const [notesPreparing, setNotesPreparing] = useState(null);
  const [connecting, setConnecting] = useState(false);
  const routeTickets = useRef({});
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  const busy = (key) => pending.includes(key);
  const anyBusy = pending.length > 0;
  const settingsSaving = state.pending.includes("settings");

  const report = useCallback((failure) => setError(errorText(failure)), []);

  // Runs `action` under `key`: one at a time per key, failures into the page's banner.
  const pendingKeys = useRef([]);
  const run = useCallback(async (key, action, notice) => {
    if (pendingKeys.current.includes(key)) return undefined;
    pendingKeys.current = [...pendingKeys.current, key];
    setPending(pendingKeys.current);
    setError(null);
    try {
      const result = await action();
      if (notice) store.setNotice(notice);
      return result;
    } catch (failure) {
      setError(errorText(failure));
      return undefined;
    } finally {
      pendingKeys.current = pendingKeys.current.filter((entry) => entry !== key);
      setPending(pendingKeys.current);
    }
  }, [store]);

  // The AI settings calls, one at a time in order.
  const [aiCommands] = useState(() => commands.serialAiSettingsCommands(bridge));

  const readSetup = useCallback(() => store.readSetup().catch(report), [store, report]);
  const readLibrary = useCallback(
    () =>
      store
        .readModelLibrary()
        .then((value) => {
          setFailedInstalls({});
          return value;
        })
        .catch(report),
    [store, report],
  );
  const readAi = useCallback(() => loadAi(() => aiCommands.getAiSettings()).catch(report), [aiCommands, loadAi, report]);
  const readAcceleration = useCallback(() => store.readAcceleration().catch(() => null), [store]);

  // Start: every area is read on its own, so that one refusal leaves the rest usable.
  useEffect(() => {
    if (!native) return;
    readSetup();
    readLibrary();
    store.readHardwareProfile().catch(report);
    readAi();
    readAcceleration();
  }, [native]);

  // Refreshes on focus and when the page becomes visible again.
  useEffect(() => {
    if (!native) return undefined;
    const refresh = () => {
      if (document.visibilityState === "visible") readLibrary();
    };
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", refresh);
    return () => {
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", refresh);
    };
  }, [native, readLibrary]);

  usePoll(readSetup, SETUP_POLL_MS, native && setupNeedsPolling(setup));
  usePoll(readLibrary, LIBRARY_POLL_MS, native && libraryNeedsPolling(library) && !notesPreparing);
  usePoll(readAcceleration, acceleration?.state === "loading" ? ACCELERATION_LOADING_POLL_MS : ACCELERATION_POLL_MS, native && acceleration !== null);

  const models = library?.models ?? [];
  const notesOnCloud = ai?.backend === "openrouter";
  const context = { models, settings, notesOnCloud };
  const modelBusy = models.some((model) => inProgress(model) || MOVING_STATES.has(model.state));
  const dictationFree = snapshot.state === "idle" || snapshot.state === "error";
  const profileBusy = busy("setup-profile") || busy("ai-settings") || settingsSaving;
  const canApplyProfile = native && !profileBusy && library !== null && dictationFree && !snapshot.meetingRecording && !modelBusy;
  const pickersDisabled =
    !native || !dictationFree || snapshot.meetingRecording || modelBusy || profileBusy;
  const currentProfile = settings.setupProfile ?? "balanced";
  const [draftProfile, setDraftProfile] = useState(currentProfile);
  useEffect(() => setDraftProfile(currentProfile), [currentProfile]);

  // Opened at a role by another page: Custom, and that role's picker in view and focused (once it
  // can take the focus).
  const focusRole = ROLE_PICKERS.some((picker) => picker.role === state.focusTarget) ? state.focusTarget : null;
  useEffect(() => {
    if (!focusRole) return;
    setDraftProfile("custom");
    const picker = document.getElementById(`setup-${focusRole}`);
    picker?.scrollIntoView({ block: "center" });
    if (pickersDisabled) return;
    picker?.focus();
    store.setFocusTarget(null);
  }, [focusRole, pickersDisabled]);

  const saveSettings = (changes) => store.saveSettings(changes).then((result) => {
    if (result === undefined && store.state.error) throw store.state.error;
    return result;
  });

  // ---- profiles ----------------------------------------------------------------------------------

  const prepareNotes = useCallback(async (notesModel) => {
    setNotesPreparing(notesModel);
    try {
      for (;;) {
        const now = store.state.snapshot.settings;
        if (now.notesModel !== notesModel || now.setupProfile === "custom") return;
        const value = await store.refreshModelLibrary();
        const model = value.models?.find((entry) => entry.id === notesModel);
        if (!model) throw NOTES_NOT_IN_CATALOG;
        if (model.state === "checking") {
          await new Promise((resolve) => setTimeout(resolve, NOTES_PREPARE_POLL_MS));
          continue;
        }
        if (isInstalled(model) || inProgress(model)) return;
        if (!model.installable) throw NOTES_NOT_INSTALLABLE;
        if (!(await gate.request([model.id]))) throw DOWNLOAD_CANCELLED;
        await store.startModelInstall(model.id);
        return;
      }
    } catch (failure) {
      setError(`SETUP_NOTES_DOWNLOAD: ${errorText(failure)}`);
    } finally {
      setNotesPreparing(null);
    }
  }, [gate, store]);

  const applyProfile = (profile) =>
    run("setup-profile", async () => {
      // A settings save still out would cross the profile's own.
      await store.settled("settings");
      if (profile !== "custom") {
        let aiSettings;
        try {
          aiSettings = await aiCommands.getAiSettings();
          putAi(aiSettings);
        } catch {
          throw "The Notes route could not be checked. Try again in Online models.";
        }
        if (aiSettings.backend === "openrouter") {
          try {
            putAi(await aiCommands.saveAiSettings({ settings: { ...pickAi(aiSettings), backend: "local" } }));
          } catch {
            throw "Models were saved, but Notes still uses OpenRouter. Choose a local Notes model in Custom.";
          }
        }
      }
      const applied = await commands.applySetupProfile(bridge, { profile });
      store.apply(applied);
      if (setup?.complete !== true) await commands.completeSetup(bridge);
      store.setNotice("Setup saved.");
      readLibrary();
      if (profile !== "custom") prepareNotes(applied.settings.notesModel);
    });

  const chooseProfile = async (profile) => {
    if (profile === draftProfile) return;
    if (profile === "custom") {
      setDraftProfile("custom");
      return;
    }
    if (currentProfile === "custom") {
      const label = profileLabel(profile);
      const yes = await store.confirm(`Use ${label}?`, "Replace your Speech, Cleanup and Notes model choices with this profile.", "Use this");
      if (!yes) return;
    }
    setDraftProfile(profile);
    await applyProfile(profile);
  };

  // ---- role pickers ------------------------------------------------------------------------------

  const checkRoute = async (role, model) => {
    const ticket = (routeTickets.current[role] ?? 0) + 1;
    routeTickets.current[role] = ticket;
    setRouteChecks((checks) => ({ ...checks, [role]: { state: "checking" } }));
    let result;
    try {
      const check = await commands.checkAiModel(bridge, { model });
      result = { state: check.activeRoutes > 0 ? "ok" : "unconfirmed", check };
    } catch (failure) {
      result = { state: "unconfirmed", error: errorText(failure) };
    }
    if (routeTickets.current[role] === ticket) setRouteChecks((checks) => ({ ...checks, [role]: result }));
  };

  const profileChange = () => (settings.setupProfile && settings.setupProfile !== "custom" ? { setupProfile: "custom" } : {});

  const chooseLocal = (setting, id) =>
    run("settings-choice", async () => {
      if (setting === "meetingAsrModel") {
        try {
          await saveSettings({ meetingAsrModel: id });
        } catch {
          throw "The meeting model choice could not be saved.";
        }
        return;
      }
      await saveSettings({ [setting]: id, ...profileChange() });
      if (setting === "notesModel" && notesOnCloud) {
        try {
          putAi(await aiCommands.saveAiSettings({ settings: { ...pickAi(ai), backend: "local" } }));
        } catch {
          throw "The local Notes route could not be saved.";
        }
      }
      readLibrary();
    });

  const chooseOnlineNotes = (model) =>
    run("ai-settings", async () => {
      const before = ai;
      putAi(await aiCommands.saveAiSettings({ settings: { ...pickAi(ai), backend: "openrouter", model } }));
      const change = profileChange();
      if (change.setupProfile) {
        try {
          await saveSettings(change);
        } catch (failure) {
          putAi(await aiCommands.saveAiSettings({ settings: pickAi(before) }).catch(() => before));
          throw `${errorText(failure)} The online route changed, but the profile could not be saved.`;
        }
      }
      checkRoute("notes", model);
    });

  const chooseOnlineMeeting = (model) =>
    run("ai-settings", async () => {
      let current;
      try {
        current = await aiCommands.getAiSettings();
      } catch {
        throw "OpenRouter settings could not be checked. Use Try again in Online models below.";
      }
      try {
        putAi(await aiCommands.saveAiSettings({ settings: { ...pickAi(current), speechModel: model } }));
      } catch {
        throw "The meeting model choice could not be saved.";
      }
      checkRoute("meeting", model);
    });

  const onPick = (picker, value) => {
    if (value.startsWith("openrouter:")) {
      const model = value.slice("openrouter:".length);
      if (picker.role === "notes") chooseOnlineNotes(model);
      else chooseOnlineMeeting(model);
      return;
    }
    chooseLocal(picker.setting, value);
  };

  // ---- catalog entries ---------------------------------------------------------------------------

  const install = (model) =>
    run("model-install", async () => {
      let allowed;
      try {
        allowed = await gate.request([model.id]);
      } catch (failure) {
        setFailedInstalls((failed) => ({ ...failed, [model.id]: errorText(failure) }));
        throw failure;
      }
      if (!allowed) return;
      try {
        await store.startModelInstall(model.id);
      } catch (failure) {
        setFailedInstalls((failed) => ({ ...failed, [model.id]: errorText(failure) }));
        throw failure;
      }
      if (model.id === PUNCTUATION_MODEL && !settings.punctuationV2RecommendationAcknowledged) {
        await saveSettings({ punctuationV2RecommendationAcknowledged: true }).catch(() => {});
      }
    });

  const cancel = (model) =>
    run("model-cancel", async () => {
      await store.cancelModelInstall(model.id);
    });

  const remove = async (model) => {
    const block = removalBlock(model, context);
    if (block) {
      setError(block);
      return;
    }
    const question = removalQuestion(model, context);
    const seen = JSON.stringify([model.state, settingsRef.current]);
    if (!(await store.confirm(question.title, question.detail, "Remove", true))) return;
    await run("model-remove", async () => {
      const fresh = await store.refreshModelLibrary();
      const now = fresh.models?.find((entry) => entry.id === model.id);
      if (!now || JSON.stringify([now.state, settingsRef.current]) !== seen) {
        throw `${model.name} changed while the question was open. Review it and try again.`;
      }
      const nowBlock = removalBlock(now, { ...context, models: fresh.models });
      if (nowBlock) throw nowBlock;
      const { changes } = removalSwitches(now, { ...context, models: fresh.models });
      if (model.id === PUNCTUATION_MODEL) changes.punctuationV2RecommendationAcknowledged = true;
      if (Object.keys(changes).length > 0) await saveSettings(changes);
      await store.removeModel(model.id);
      store.apply(await commands.getSnapshot(bridge));
    });
  };

  // ---- online models -----------------------------------------------------------------------------

  const connect = () =>
    run("ai-connect", async () => {
      setConnecting(true);
      try {
        putAi(await aiCommands.connectOpenRouter());
      } finally {
        setConnecting(false);
      }
    });
  const cancelConnect = () => commands.cancelAiConnect(bridge).catch(report);
  const disconnect = () =>
    run("ai-settings", async () => {
      if (notesOnCloud || settings.notesModel === "openrouter") {
        const local = models.find((model) => model.kind === "cleanup" && model.id !== RULES_CLEANUP && isInstalled(model));
        if (local && settings.notesModel !== local.id) await saveSettings({ notesModel: local.id });
        putAi(await aiCommands.saveAiSettings({ settings: { ...pickAi(ai), backend: "local" } }));
      }
      putAi(await aiCommands.disconnectOpenRouter());
    });

  // The model lists load on their own: a list that fails says so in its place, not in the banner.
  const listTicket = useRef(0);
  const loadAiList = async (which) => {
    const ticket = ++listTicket.current;
    setAiList({ which, models: null, error: null });
    let next;
    try {
      const listed = await (which === "all" ? commands.listAiCatalog(bridge) : commands.listAiModels(bridge));
      next = { which, models: Array.isArray(listed) ? listed : [], error: null };
    } catch (failure) {
      next = { which, models: [], error: errorText(failure) };
    }
    if (ticket === listTicket.current) setAiList(next);
  };
  useEffect(() => {
    if (native && ai?.connected && aiList.models === null && !aiList.error) loadAiList(aiList.which);
  }, [native, ai?.connected]);

  const quickModels = ai?.quickModels ?? [];
  const addModel = (model) =>
    run("ai-settings", async () => {
      const roles = onlineModelRoles(model);
      const added = roles.includes("speech") ? [{ id: model.id, role: "speech" }] : [{ id: model.id, role: "text" }];
      putAi(await aiCommands.saveAiSettings({ settings: { ...pickAi(ai), quickModels: [...quickModels, ...added] } }));
      store.setNotice(addedNotice(model.name, roles.includes("speech") ? ["meeting"] : ["text", "notes"]));
    });
  const removeQuick = (id) =>
    run("ai-settings", async () => {
      const notes = ai.backend === "openrouter" && ai.model === id;
      const meeting = ai.speechModel === id;
      const next = { ...pickAi(ai), quickModels: quickModels.filter((entry) => entry.id !== id) };
      if (notes) next.backend = "local";
      if (meeting) next.speechModel = "";
      if (notes && settings.notesModel === "openrouter") {
        const local = models.find((model) => model.kind === "cleanup" && model.id !== RULES_CLEANUP && isInstalled(model));
        if (local) await saveSettings({ notesModel: local.id });
      }
      putAi(await aiCommands.saveAiSettings({ settings: next }));
      store.setNotice(removedNotice({ notes, meeting }));
    });

  // ---- storage -----------------------------------------------------------------------------------

  const locateModels = () =>
    run("models-folder", async () => {
      const path = await bridge.openFileDialog({ directory: true, title: "Locate an existing models folder" });
      if (!path) return;
      await store.locateModels(path);
      store.apply(await commands.getSnapshot(bridge));
      store.setNotice("Models verified and located.");
    });
  const openModels = () => run("models-open", () => commands.openPath(bridge, { kind: "models" }));
  const locateConverter = () =>
    run("converter", async () => {
      const path = await bridge.openFileDialog({ directory: false, title: "Locate FFmpeg" });
      if (!path) return;
      await store.locateConverter(path);
      store.setNotice("Media converter located.");
    });
  const installMedia = () =>
    run("install-media", async () => {
      if (!(await gate.request(["ffmpeg"]))) return;
      await store.installMediaSupport();
      store.setNotice("Media support installed.");
    });

  const onBannerAction = (id) => {
    setError(null);
    if (id === "install-media") installMedia();
    else if (id === "setup") locateModels();
    else if (id === "converter") locateConverter();
    else if (id === "microphone") store.initialize();
    else if (id === "shortcuts") store.setNotice(null);
    else {
      readSetup();
      readLibrary();
      readAi();
    }
  };

  // ---- rendering ---------------------------------------------------------------------------------

  const installedOf = (predicate) => models.filter((model) => isInstalled(model) && predicate(model));
  const options = {
    asr: installedOf((model) => model.kind === "asr" && (model.roles ?? []).includes("asr")),
    cleanup: [
      { id: RULES_CLEANUP, name: rulesCleanupName(models) },
      ...installedOf((model) => model.kind === "cleanup" && model.id !== RULES_CLEANUP && (model.roles ?? []).includes("cleanup")),
    ],
    notes: installedOf((model) => model.kind === "cleanup" && (model.roles ?? []).includes("notes")),
    meeting: installedOf((model) => model.kind === "asr" && (model.roles ?? []).includes("meetingSpeech")),
  };
  const online = {
    notes: ai?.connected ? quickModels.filter((entry) => entry.role === "text") : [],
    meeting: ai?.connected ? quickModels.filter((entry) => entry.role === "speech") : [],
  };
  const pickerValue = (picker) => {
    if (picker.role === "notes" && notesOnCloud) return `openrouter:${ai.model}`;
    if (picker.role === "meeting" && ai?.speechModel && ai?.connected) return `openrouter:${ai.speechModel}`;
    return settings[picker.setting] ?? "";
  };
  const punctuation = models.find((model) => model.id === PUNCTUATION_MODEL);
  const showPunctuationBanner =
    settings.setupProfile && !settings.punctuationV2RecommendationAcknowledged && punctuation?.installable && !isInstalled(punctuation);
  const shownList = (aiList.models ?? []).filter((model) => matchesSearch(model, search));
  const memoryLocked = models.some((model) => model.state === "busy" || model.state === "loading" || model.state === "unloading");

  return (
    <div class="setup-page">
      <p class="page-intro">Choose how Murmlet balances accuracy and speed on this computer.</p>
      <PageBanner error={error} native={native} onAction={onBannerAction} onDismiss={() => setError(null)} />

      <section class="setup-status" aria-label="Setup status">
        <ul>
          {SETUP_AREAS.map((area) => (
            <li key={area.id} data-area={area.id}>
              <span>{area.label}</span>
              <span class="status-value">{setupStateLabel(area.id, setupAreaState(setup, area.id))}</span>
            </li>
          ))}
        </ul>
      </section>

      <section class="setup-profiles" aria-label="Profiles">
        <h2>Profile</h2>
        <p class="hardware-line" data-hardware>
          Computer hardware: {profileData ? hardwareLine(profileData.hardware) : "Checking…"}
        </p>
        <div class="profile-choices" role="radiogroup">
          {PROFILES.map((profile) => (
            <button
              type="button"
              key={profile.id}
              role="radio"
              data-profile={profile.id}
              aria-checked={draftProfile === profile.id}
              disabled={!canApplyProfile}
              onClick={() => chooseProfile(profile.id)}
            >
              <strong>{profile.label}</strong>
              <span>{profile.detail}</span>
            </button>
          ))}
        </div>
        {draftProfile !== "custom" && <p class="profile-explanation">{profileExplanation(draftProfile, profileData)}</p>}
        {notesPreparing && <p class="profile-notes">Preparing the notes model…</p>}
      </section>

      {showPunctuationBanner && (
        <section class="banner setup-recommended" role="status">
          <h2>Recommended download</h2>
          <p>{punctuation.name}: Fixes punctuation and helps write numbers and symbols in Clean dictation; runs on CPU. Adds written numbers, money and dates.</p>
          <div class="banner-buttons">
            <button type="button" class="primary" onClick={() => install(punctuation)}>
              Install punctuation
            </button>
            <button type="button" onClick={() => saveSettings({ punctuationV2RecommendationAcknowledged: true }).catch(report)}>
              Dismiss
            </button>
          </div>
        </section>
      )}

      <section class="setup-roles" aria-label="Models">
        {ROLE_PICKERS.map((picker) => {
          const check = routeChecks[picker.role];
          return (
            <div class="role-picker" key={picker.role}>
              <label for={`setup-${picker.role}`}>{picker.label}</label>
              <select
                id={`setup-${picker.role}`}
                value={pickerValue(picker)}
                disabled={pickersDisabled}
                onChange={(event) => onPick(picker, event.currentTarget.value)}
              >
                {picker.role === "meeting" && <option value="">Same as Speech</option>}
                {options[picker.role].map((model) => (
                  <option key={model.id} value={model.id}>
                    {model.name}
                  </option>
                ))}
                {(online[picker.role] ?? []).map((entry) => (
                  <option key={entry.id} value={`openrouter:${entry.id}`}>
                    {`${entry.id} · OpenRouter`}
                  </option>
                ))}
              </select>
              {check?.state === "checking" && <p class="route-check">Checking model routes…</p>}
              {check?.state === "unconfirmed" && (
                <p class="route-check route-unconfirmed" data-role={picker.role}>
                  {ROUTE_UNCONFIRMED}
                  {check.error && (
                    <details>
                      <summary>Route details</summary>
                      <pre>{check.error}</pre>
                    </details>
                  )}
                </p>
              )}
            </div>
          );
        })}
      </section>

      <section class="setup-online" aria-label="Online models (OpenRouter)">
        <h2>Online models (OpenRouter)</h2>
        <p>Optional. Audio and text sent to OpenRouter leave this computer and are billed to your account.</p>
        {ai?.connected ? (
          <p class="ai-connected">
            <span>Connected</span>
            <button type="button" disabled={busy("ai-settings")} onClick={disconnect}>
              Disconnect
            </button>
          </p>
        ) : connecting ? (
          <p class="ai-connecting">
            Finish connecting in your browser…{" "}
            <button type="button" onClick={cancelConnect}>
              Cancel
            </button>
          </p>
        ) : (
          <button type="button" id="ai-connect" disabled={!native || ai === null || busy("ai-connect")} onClick={connect}>
            Connect OpenRouter
          </button>
        )}
        {ai?.connected && (
          <>
            <h3>Your OpenRouter models</h3>
            <p>Available in the Notes and Meeting transcription pickers. Adding a model does not select it.</p>
            {quickModels.length === 0 ? (
              <p class="empty">No models yet. Add one below.</p>
            ) : (
              <ul class="quick-models">
                {quickModels.map((entry) => (
                  <li key={`${entry.id}-${entry.role}`} data-quick={entry.id}>
                    <span>{entry.id}</span>
                    <button type="button" disabled={busy("ai-settings")} onClick={() => removeQuick(entry.id)}>
                      Remove
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <h3>Add a model</h3>
            <div class="ai-list-tabs">
              <button type="button" aria-pressed={aiList.which === "recommended"} onClick={() => loadAiList("recommended")}>
                Recommended
              </button>
              <button type="button" aria-pressed={aiList.which === "all"} onClick={() => loadAiList("all")}>
                All models
              </button>
              <button type="button" disabled={aiList.models === null && !aiList.error} onClick={() => loadAiList(aiList.which)}>
                Refresh
              </button>
            </div>
            <input
              type="search"
              placeholder="Search by model, provider or role"
              value={search}
              onInput={(event) => setSearch(event.currentTarget.value)}
            />
            {aiList.which === "recommended" && <p>Recommended models. Use All models for the full text and speech catalog.</p>}
            {aiList.error && <p class="model-error">{aiList.error}</p>}
            {aiList.models && shownList.length === 0 && !aiList.error && <p class="empty">No catalog model matches.</p>}
            <ul class="ai-results">
              {shownList.slice(0, RESULTS_SHOWN).map((model) => (
                <li key={model.id} data-ai-model={model.id}>
                  <strong>{model.name}</strong>
                  <span>{[contextLine(model.contextLength), priceLine(model)].filter(Boolean).join(" · ")}</span>
                  {quickModels.some((entry) => entry.id === model.id) ? (
                    <span class="in-list">In your list</span>
                  ) : (
                    <button type="button" disabled={busy("ai-settings")} onClick={() => addModel(model)}>
                      Add
                    </button>
                  )}
                </li>
              ))}
            </ul>
            {shownList.length > RESULTS_SHOWN && <p>{`${shownList.length - RESULTS_SHOWN} more results`}</p>}
          </>
        )}
      </section>

      <section class="setup-library" aria-label="Manage downloads">
        <h2>Manage downloads</h2>
        {library === null ? (
          <p>Checking…</p>
        ) : (
          ["installed", "progress", "checking", "available"].map((group) => {
            const rows = visibleCatalog(models, settings).filter((model) => stateGroup(model.state) === group);
            if (rows.length === 0) return null;
            const heading = { installed: "Installed", progress: "Downloading", checking: "Checking…", available: "Available" }[group];
            return (
              <div class="library-group" data-library-group={group} key={group}>
                <h3>{heading}</h3>
                <ul>
                  {rows.map((model) => (
                    <ModelRow
                      key={model.id}
                      model={model}
                      context={context}
                      busy={!native || anyBusy}
                      failed={failedInstalls[model.id]}
                      onInstall={install}
                      onCancel={cancel}
                      onRemove={remove}
                    />
                  ))}
                </ul>
              </div>
            );
          })
        )}
      </section>

      <section class="setup-performance" aria-label="Performance and storage">
        <h2>Performance and storage</h2>
        {memoryLocked && <p>Finish model processing to change settings.</p>}
        <label>
          Memory use
          <select value={settings.memoryMode} disabled={memoryLocked || !native} onChange={(event) => saveSettings({ memoryMode: event.currentTarget.value }).catch(report)}>
            <option value="overlap">Keep speech and cleanup ready</option>
            <option value="sequential">Load one stage at a time</option>
          </select>
        </label>
        <label>
          Release unused models
          <select
            value={settings.modelRetention}
            disabled={memoryLocked || !native}
            onChange={(event) => saveSettings({ modelRetention: event.currentTarget.value }).catch(report)}
          >
            <option value="immediately" disabled={settings.memoryMode !== "sequential"}>
              Immediately
            </option>
            <option value="10m">After 10 minutes</option>
            <option value="30m">After 30 minutes</option>
            <option value="exit">When Murmlet closes</option>
          </select>
        </label>
        {settings.memoryMode !== "sequential" && <p class="hint">To release immediately, choose Load one stage at a time.</p>}
        <label>
          Text model processing
          <select
            value={settings.textAcceleration}
            disabled={memoryLocked || !native}
            onChange={(event) => saveSettings({ textAcceleration: event.currentTarget.value }).catch(report)}
          >
            <option value="auto">{acceleration?.device ?? acceleration?.backend ?? "Automatic"}</option>
            <option value="cpu">CPU only</option>
          </select>
        </label>
        <div class="storage-row">
          <span>Models folder</span>
          <button type="button" disabled={!native || busy("models-folder")} onClick={locateModels}>
            {busy("models-folder") ? "Checking folder…" : "Change…"}
          </button>
          <button type="button" disabled={!native || busy("models-open")} onClick={openModels}>
            {busy("models-open") ? "Opening…" : "Open"}
          </button>
        </div>
        <div class="storage-row" data-area="mediaImport">
          <span>Audio and video import</span>
          <span class="hint">Needed to import recordings.</span>
          <span class="status-value">{setupStateLabel("mediaImport", setupAreaState(setup, "mediaImport"))}</span>
          {["missing", "failed", "unsupported"].includes(setupAreaState(setup, "mediaImport")) && (
            <button type="button" disabled={!native || busy("install-media")} onClick={installMedia}>
              {busy("install-media") ? "Installing media support…" : "Install media support"}
            </button>
          )}
          <button type="button" disabled={!native || busy("converter")} onClick={locateConverter}>
            {busy("converter") ? "Checking…" : "Locate converter"}
          </button>
        </div>
      </section>
    </div>
  );
}

// The AI settings keys that save_ai_settings takes.
function pickAi(ai) {
  return {
    backend: ai?.backend ?? "local",
    model: ai?.model ?? "",
    speechModel: ai?.speechModel ?? "",
    quickModels: ai?.quickModels ?? [],
  };
}
