// The Dictation page (page id "dictation", the main window's first page): the shortcut, the current
// result for review, the dictation preferences and the recent dictations with correction,
// comparison, learning and deletion.
import { useEffect, useRef, useState } from "preact/hooks";

import "./dictation_page.css";

import * as commands from "./commands.js";
import {
  ACCOUNT_TRAINING_NOTICE,
  ACTIVE_STATES,
  CLEANUP_MODES,
  CLOUD_NOTICE_KEY,
  CLOUD_WARNING,
  CORRECTION_LIMIT,
  DEFAULT_PROOFREADER,
  FIELD_LIMIT,
  PHRASE_NOT_HEARD,
  accountTrainingBlocked,
  canAddWord,
  canEnableProofreading,
  chosenModel,
  comparedVersions,
  copyNotice,
  correctionHelp,
  correctionNotice,
  currentResultLines,
  currentResultVersions,
  deleteAllQuestion,
  deleteQuestion,
  deletedNotice,
  livePreviewNote,
  modelName,
  modelsInUse,
  noticeAccepted,
  phraseHeard,
  processingDetails,
  proofreadingHelp,
  proofreadingModelHelp,
  recordDirty,
  recordText,
  recordTime,
  resultPage,
  rowText,
  searchModels,
  selectedCleanupMode,
  shapeByTypeBlock,
  shortcutLines,
  sortRecent,
  textModels,
  trainingAllowed,
  trainingQuestion,
} from "./dictation_page.js";

const LEAVE_TITLE = "Leave these changes?";
const LEAVE_DETAIL = "This dictation has changes that have not been saved.";
const NO_EDITS = { correcting: false, text: "", scope: "", heard: "", written: "" };

function Help({ children }) {
  return <p class="help">{children}</p>;
}

// A field of the open record's edits: `field` names its key in `edits`.
function EditField({ label, name, field, placeholder, limit, multiline = false, edits, setEdits }) {
  const Input = multiline ? "textarea" : "input";
  return (
    <label class="field">
      <span>{label}</span>
      <Input
        class={name}
        maxLength={limit}
        placeholder={placeholder}
        value={edits[field]}
        onInput={(event) => setEdits({ ...edits, [field]: event.currentTarget.value })}
      />
    </label>
  );
}

function Toggle({ name, checked, disabled, onChange, children }) {
  return (
    <label class="toggle">
      <input
        type="checkbox"
        class={name}
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.currentTarget.checked)}
      />
      {children}
    </label>
  );
}

// ---- the current result -------------------------------------------------------------------------------

function CurrentResult({ store, state, testSessionId }) {
  const { snapshot } = state;
  const [open, setOpen] = useState(false);
  useEffect(() => setOpen(false), [snapshot.resultSessionId]);
  if (snapshot.resultSessionId == null || ACTIVE_STATES.has(snapshot.state)) return null;
  const lines = currentResultLines(snapshot, testSessionId);
  const copy = (version) => {
    if (version.copy === "pre-model") {
      store.perform(
        "copy-pre-model",
        () => commands.copySmartOriginal(store.bridge, { resultSessionId: snapshot.resultSessionId }),
        "Text before changes copied.",
      );
    } else store.copy(version.copy === "original");
  };
  return (
    <section class="card current-result" aria-label="Current result">
      {lines.map((line) => (
        <p class="result-line" key={line}>
          {line}
        </p>
      ))}
      <button type="button" class="review-result" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? "Close review" : "Review available text"}
      </button>
      {open && (
        <div class="versions result-versions">
          {currentResultVersions(snapshot).map((version) => (
            <div class="version" data-version={version.id} key={version.id}>
              <h3>{version.title}</h3>
              <p class="version-text">{version.text}</p>
              <button
                type="button"
                disabled={store.busy(version.copy === "pre-model" ? "copy-pre-model" : "copy")}
                onClick={() => copy(version)}
              >
                Copy
              </button>
            </div>
          ))}
          <p class="note">
            This current-result review clears when another dictation replaces it or Murmlet closes. Saved history follows
            your retention setting.
          </p>
        </div>
      )}
    </section>
  );
}

// ---- preferences ----------------------------------------------------------------------------------------

// The AI settings and the model catalog, with the sign-in; each loads on its own and says so in
// its place when it fails.
function useProofreadingSources(store) {
  const bridge = store.bridge;
  const [ai, setAi] = useState({ state: "loading", view: null });
  const [catalog, setCatalog] = useState({ state: "idle", models: [] });
  const [signingIn, setSigningIn] = useState(false);
  const cancelled = useRef(false);
  const tickets = useRef({ ai: 0, catalog: 0 });

  const loadAi = async () => {
    const ticket = ++tickets.current.ai;
    setAi((current) => ({ ...current, state: "loading" }));
    try {
      const view = await commands.getAiSettings(bridge);
      if (ticket === tickets.current.ai) setAi({ state: "ready", view });
    } catch {
      if (ticket === tickets.current.ai) setAi({ state: "failed", view: null });
    }
  };
  const loadCatalog = async () => {
    const ticket = ++tickets.current.catalog;
    setCatalog({ state: "loading", models: [] });
    try {
      const models = await commands.listAiCatalog(bridge);
      if (ticket === tickets.current.catalog) setCatalog({ state: "ready", models: Array.isArray(models) ? models : [] });
    } catch {
      if (ticket === tickets.current.catalog) setCatalog({ state: "failed", models: [] });
    }
  };
  useEffect(() => {
    loadAi();
  }, []);
  const connected = ai.state === "ready" && ai.view.supported !== false && ai.view.connected === true;
  useEffect(() => {
    if (connected) loadCatalog();
  }, [connected]);

  const connect = () =>
    store.perform("ai-connect", async () => {
      cancelled.current = false;
      setSigningIn(true);
      try {
        setAi({ state: "ready", view: await commands.connectOpenRouter(bridge) });
      } catch (failure) {
        // A sign-in the user cancelled ends as asked.
        if (!cancelled.current) throw failure;
      } finally {
        setSigningIn(false);
      }
    });
  const cancelConnect = () =>
    store.perform("ai-cancel", async () => {
      cancelled.current = true;
      await commands.cancelAiConnect(bridge);
    });
  return { ai, catalog, signingIn, loadAi, loadCatalog, connect, cancelConnect };
}

function Proofreading({ store, state, sources }) {
  const { settings } = state.snapshot;
  const { ai, catalog, signingIn } = sources;
  const [query, setQuery] = useState("");
  const [pages, setPages] = useState(1);
  const search = useRef(null);
  const saving = store.busy("settings");
  const help = proofreadingHelp({ ai, signingIn, settings, catalog });
  const chosen = chosenModel(settings, catalog);

  const acceptNotice = async () => {
    if (!(await store.confirm("Use online proofreading?", ai.view?.help ?? "", "Accept online notice"))) return null;
    return { componentAcknowledgments: { ...settings.componentAcknowledgments, [CLOUD_NOTICE_KEY]: "1" } };
  };
  // The training models list with `model` added once the user allows it; null when declined, {}
  // when nothing needs asking.
  const allowTraining = async (model) => {
    if (!model?.trainingRequired || trainingAllowed(settings, model.id)) return {};
    const question = trainingQuestion(modelName(model.id, catalog.models), model.id);
    if (!(await store.confirm(question.title, question.detail, question.label))) return null;
    return { proofreaderTrainingModels: [...settings.proofreaderTrainingModels, model.id] };
  };

  const turnOn = async () => {
    const notice = noticeAccepted(settings) ? {} : await acceptNotice();
    if (!notice) return;
    const training = await allowTraining(chosen);
    if (!training) return;
    await store.saveSettings({ ...notice, ...training, proofreader: true });
  };
  const onSwitch = (on) => (on ? turnOn() : store.saveSettings({ proofreader: false }));
  const choose = async (model) => {
    const training = await allowTraining(model);
    if (!training) return;
    await store.saveSettings({ ...training, proofreaderModel: model.id });
  };
  const onHelpButton = async () => {
    switch (help.state) {
      case "ai-failed":
        return sources.loadAi();
      case "signing-in":
        return sources.cancelConnect();
      case "not-connected":
        return sources.connect();
      case "notice": {
        const notice = await acceptNotice();
        return notice ? store.saveSettings(notice) : undefined;
      }
      case "models-failed":
        return sources.loadCatalog();
      case "missing":
        return search.current?.focus();
      case "training": {
        const training = await allowTraining(chosen);
        return training ? store.saveSettings(training) : undefined;
      }
      default:
        return undefined;
    }
  };
  const helpButtonBusy =
    (help.state === "signing-in" && store.busy("ai-cancel")) || (help.state === "not-connected" && store.busy("ai-connect"));

  const results = searchModels(textModels(catalog.models), query);
  const page = resultPage(results, pages);
  return (
    <div class="proofreading" data-help={help.state}>
      <Toggle
        name="proofreader"
        checked={settings.proofreader}
        disabled={saving || (!settings.proofreader && !canEnableProofreading(help, settings, catalog))}
        onChange={onSwitch}
      >
        Proofread with an online model (experimental)
      </Toggle>
      <p class="help proofreading-help">{help.text}</p>
      {help.button && (
        <button type="button" class="proofreading-action" disabled={helpButtonBusy} onClick={onHelpButton}>
          {help.button}
        </button>
      )}
      <div class="field proofreading-model">
        <span>Proofreading model</span>
        <p class="chosen-model">
          <strong>{modelName(settings.proofreaderModel, catalog.models)}</strong>
          {settings.proofreaderModel === DEFAULT_PROOFREADER && <span class="marker">Default</span>}
        </p>
        <Help>{proofreadingModelHelp(settings, chosen)}</Help>
      </div>
      {catalog.state === "ready" && (
        <div class="model-search">
          <label class="field">
            <span>Search OpenRouter models</span>
            <input
              type="search"
              ref={search}
              class="model-query"
              placeholder="Model name or provider"
              value={query}
              onInput={(event) => {
                setQuery(event.currentTarget.value);
                setPages(1);
              }}
            />
          </label>
          {results.length === 0 ? (
            <p class="empty">No text model matches. Try another name.</p>
          ) : (
            <ul class="model-results">
              {page.shown.map((model) => {
                const selected = model.id === settings.proofreaderModel;
                return (
                  <li key={model.id} data-model={model.id}>
                    <span class="model-name">{modelName(model.id, catalog.models)}</span>
                    <span class="model-id">{model.id}</span>
                    {model.id === DEFAULT_PROOFREADER && <span class="marker">Default</span>}
                    {model.trainingRequired && <span class="training-mark">Provider may train on your text</span>}
                    <button type="button" disabled={selected || saving} onClick={() => choose(model)}>
                      {selected ? "Selected" : "Use"}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          {page.more && (
            <button type="button" class="show-more" onClick={() => setPages(pages + 1)}>
              {page.more}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

// The Accessibility row: the status the paste check reports, then what the assistant answers.
function AccessibilityRow({ store }) {
  const bridge = store.bridge;
  const [granted, setGranted] = useState(null);
  const [assisted, setAssisted] = useState(false);
  useEffect(() => {
    commands.onboardingPastePermission(bridge)
      .then((notice) => setGranted(notice === null))
      .catch(() => setGranted(null));
  }, []);
  const follow = (status) => {
    if (status && typeof status.granted === "boolean") setGranted(status.granted || status.required === false);
  };
  const grant = () =>
    store.perform("permission-assistant", async () => {
      follow(await commands.permissionAssistant(bridge, { kind: "accessibility", action: "open" }));
      setAssisted(true);
    });
  const reset = () =>
    store.perform("permission-reset", async () => follow(await commands.permissionReset(bridge, { kind: "accessibility" })));
  return (
    <div class="accessibility-row">
      <h3>Accessibility access</h3>
      {granted === true && <p class="status">On. Murmlet can paste into the app you were using.</p>}
      {granted === false && <p class="status">Needed to paste on this computer. Until then, press Ctrl+V to paste.</p>}
      {granted === false && (
        <button type="button" class="grant-accessibility" disabled={store.busy("permission-assistant")} onClick={grant}>
          Grant Accessibility
        </button>
      )}
      {assisted && (
        <Help>
          In the desktop's settings, switch Murmlet on. If it isn't listed, click + and choose Murmlet in Applications, or drag the
          icon from the Murmlet helper into the list.
        </Help>
      )}
      {(granted === true || assisted) && (
        <>
          <button type="button" class="reset-accessibility" disabled={store.busy("permission-reset")} onClick={reset}>
            Reset and ask again
          </button>
          <Help>
            If Murmlet is already switched on but paste still doesn't work, reset it. The desktop will ask again; switch Murmlet on.
          </Help>
        </>
      )}
    </div>
  );
}

function Preferences({ store, state, sources, models, onNavigate }) {
  const { snapshot } = state;
  const { settings, capabilities } = snapshot;
  const saving = store.busy("settings");
  const save = (changes) => store.saveSettings(changes);
  const modesLocked = saving || ACTIVE_STATES.has(snapshot.state);
  const mode = selectedCleanupMode(settings);
  const shapeBlock = shapeByTypeBlock(settings, models);
  const preview = livePreviewNote(settings, models);
  const lines = modelsInUse(settings, models, sources.ai);
  return (
    <div class="preferences">
      <section class="card cleanup">
        <h2>Text cleanup</h2>
        <div class="cleanup-modes" role="radiogroup">
          {CLEANUP_MODES.map((entry) => (
            <button
              type="button"
              role="radio"
              key={entry.id}
              data-mode={entry.id}
              aria-checked={entry.id === mode.id}
              disabled={modesLocked}
              onClick={() => save({ cleanupMode: entry.id })}
            >
              <strong>{entry.title}</strong>
              <span>{entry.subtitle}</span>
            </button>
          ))}
        </div>
        <div class="example">
          <h3>Example</h3>
          <p class="example-text">{mode.example}</p>
        </div>
        <Toggle
          name="smart-layout"
          checked={settings.smartLayout}
          disabled={saving || (!settings.smartLayout && shapeBlock !== null)}
          onChange={(on) => save({ smartLayout: on })}
        >
          Shape by type (experimental)
        </Toggle>
        <Help>Lays out emails, lists, notes and steps with a local text model.</Help>
        {shapeBlock === "mode" && (
          <p class="unavailable shape-block">
            Choose Format only or Clean to use Shape by type.{" "}
            <button type="button" disabled={saving} onClick={() => save({ cleanupMode: "format" })}>
              Use Format only
            </button>
          </p>
        )}
        {shapeBlock === "model" && (
          <p class="unavailable shape-block">
            Choose a ready local text model for Cleanup or Notes.{" "}
            <button type="button" onClick={() => onNavigate("setup", { focus: "notes" })}>
              Choose text model
            </button>
          </p>
        )}
        <Toggle
          name="smart-layout-app-hint"
          checked={settings.smartLayoutAppHint}
          disabled={saving || !settings.smartLayout || shapeBlock !== null}
          onChange={(on) => save({ smartLayoutAppHint: on })}
        >
          Use the app I'm in (experimental)
        </Toggle>
        <Help>Use the app's type as a hint when your words support it.</Help>
        <Proofreading store={store} state={state} sources={sources} />
      </section>

      <section class="card delivery">
        <Toggle
          name="auto-paste"
          checked={settings.autoPaste}
          disabled={saving || !capabilities.autoPaste}
          onChange={(on) => save({ autoPaste: on })}
        >
          Paste into the app I was using
        </Toggle>
        <Help>
          {capabilities.autoPaste ? "Otherwise the text is copied and waits for you." : "Automatic paste is unavailable in this environment."}
        </Help>
        {capabilities.platform === "macos" && <AccessibilityRow store={store} />}
        <Toggle name="audio-cues" checked={settings.audioCues} disabled={saving} onChange={(on) => save({ audioCues: on })}>
          Sound cues
        </Toggle>
        <Help>Hear a short cue when dictation starts and stops.</Help>
        <Toggle
          name="live-preview"
          checked={settings.livePreview}
          disabled={saving || preview.disabled}
          onChange={(on) => save({ livePreview: on })}
        >
          Live preview
        </Toggle>
        <Help>{`A quick draft of your words while you speak. It can be wrong and never reaches your text.${preview.note}`}</Help>
        <Toggle
          name="written-form"
          checked={settings.writtenForm}
          disabled={saving || settings.cleanupMode !== "clean"}
          onChange={(on) => save({ writtenForm: on })}
        >
          Written form
        </Toggle>
        <Help>Write numbers, symbols and AI model names in their usual form. Applies to Clean.</Help>
      </section>

      <section class="card models-in-use">
        <div class="row">
          <h2>Models in use</h2>
          <button type="button" class="change-models" onClick={() => onNavigate("setup", { focus: "asr" })}>
            Change
          </button>
        </div>
        <ul>
          {lines.map((line) => (
            <li key={line.role} data-role={line.role}>
              <span class="model-line">{line.text}</span>
              <button type="button" onClick={() => onNavigate("setup", { focus: line.role })}>
                Change
              </button>
              {line.cloud && <p class="warning">{CLOUD_WARNING}</p>}
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}

// ---- recent dictations ------------------------------------------------------------------------------------

function Version({ version, busy, onCopy }) {
  return (
    <div class="version" data-version={version.id}>
      <h3>{version.title}</h3>
      <p class="version-text">{version.text}</p>
      <button type="button" disabled={busy} onClick={onCopy}>
        Copy
      </button>
    </div>
  );
}

function RecordView({ store, state, record, edits, setEdits, onBack, onDeleted, onSaved }) {
  const bridge = store.bridge;
  const { settings } = state.snapshot;
  const [comparing, setComparing] = useState(false);
  const [adding, setAdding] = useState(false);
  const [details, setDetails] = useState(false);
  const incomplete = record.recognitionCompleteness === "incomplete";
  const copyBusy = store.busy("history-copy");

  const copy = (original) =>
    store.perform("history-copy", () => commands.copyHistory(bridge, { id: record.id, original }), copyNotice(record, original));
  const copyVersion = (version) => {
    if (version.id === "pre-model") {
      return store.perform("history-copy", () => commands.copyHistoryPreModel(bridge, { id: record.id }), "Text before AI changes copied.");
    }
    return copy(version.id === "raw");
  };
  const openEditor = () =>
    setEdits(edits.correcting ? { ...edits, correcting: false, text: "" } : { ...edits, correcting: true, text: record.published });
  const saveCorrection = async () => {
    const answer = await store.perform("history-correct", () =>
      commands.saveDictationCorrection(bridge, { id: record.id, text: edits.text.trim(), scope: edits.scope.trim() || null }),
    );
    if (!answer) return;
    onSaved(answer.record);
    setEdits({ ...edits, correcting: false, text: "", scope: "" });
    store.setNotice(correctionNotice(answer.learnedCount));
  };
  const addWord = async () => {
    const answer = await store.perform(
      "history-learn",
      () => commands.learnCorrection(bridge, { id: record.id, heard: edits.heard.trim(), written: edits.written.trim() }),
      "Correction added to your vocabulary.",
    );
    if (answer !== undefined) setEdits({ ...edits, heard: "", written: "" });
  };
  const remove = async () => {
    let learning = null;
    try {
      learning = await commands.getLearning(bridge);
    } catch {
      // Only the sentence about derived learning is lost.
    }
    const question = deleteQuestion(record.id, Array.isArray(learning) ? learning : null);
    if (!(await store.confirm(question.title, question.detail, question.label, true))) return;
    const snapshot = await store.perform("history-delete", () => commands.deleteDictation(bridge, { id: record.id, confirmed: true }));
    if (!snapshot) return;
    store.apply(snapshot);
    onDeleted(record.id);
    store.setNotice("Dictation deleted.");
  };

  const heardMissing = edits.heard.trim() !== "" && !phraseHeard(record.raw, edits.heard);
  const processing = details ? processingDetails(record) : null;
  return (
    <section class="card record" data-record={record.id}>
      <button type="button" class="back" onClick={onBack}>
        All recent dictations
      </button>
      <p class="record-time">{recordTime(record.createdAt)}</p>
      {incomplete && <p class="warning">Recognition was incomplete. Review any available text before copying.</p>}
      <p class="record-text">{recordText(record)}</p>
      {accountTrainingBlocked(record) && (
        <p class="warning account-training">
          {ACCOUNT_TRAINING_NOTICE}{" "}
          <button
            type="button"
            class="link"
            onClick={() => store.perform("openrouter-privacy", () => commands.openOpenRouterPrivacy(bridge))}
          >
            Open account privacy settings
          </button>
        </p>
      )}
      <div class="row record-actions">
        <button type="button" class="copy-record" disabled={copyBusy} onClick={() => copy(false)}>
          Copy
        </button>
        <button type="button" class="fix-mistake" onClick={openEditor}>
          {edits.correcting ? "Close editor" : "Fix a mistake"}
        </button>
        <button type="button" class="compare" onClick={() => setComparing(!comparing)}>
          {comparing ? "Hide versions" : "Compare versions"}
        </button>
      </div>
      {edits.correcting && (
        <div class="editor">
          <EditField
            label="Finished text"
            name="correction-text"
            field="text"
            limit={CORRECTION_LIMIT}
            multiline
            edits={edits}
            setEdits={setEdits}
          />
          <EditField
            label="Project or topic"
            name="correction-scope"
            field="scope"
            placeholder="For example, Spring launch"
            limit={FIELD_LIMIT}
            edits={edits}
            setEdits={setEdits}
          />
          <Help>{correctionHelp(settings.doNotSaveDictations)}</Help>
          <button
            type="button"
            class="primary save-correction"
            disabled={store.busy("history-correct") || edits.text.trim() === ""}
            onClick={saveCorrection}
          >
            {store.busy("history-correct") ? "Saving…" : "Save correction"}
          </button>
        </div>
      )}
      {comparing && (
        <div class="versions record-versions">
          {comparedVersions(record).map((version) => (
            <Version key={version.id} version={version} busy={copyBusy} onCopy={() => copyVersion(version)} />
          ))}
        </div>
      )}
      <details class="more-options">
        <summary>More</summary>
        <div class="more-buttons">
          <button type="button" class="add-word-open" aria-expanded={adding} onClick={() => setAdding(!adding)}>
            Add a word to Vocabulary…
          </button>
          <button type="button" class="details-open" aria-expanded={details} onClick={() => setDetails(!details)}>
            Processing details
          </button>
          <button type="button" class="danger delete-record" disabled={store.busy("history-delete")} onClick={remove}>
            Delete this dictation
          </button>
        </div>
      </details>
      {adding && (
        <div class="add-word">
          <EditField
            label="When it hears"
            name="word-heard"
            field="heard"
            placeholder="The recognized phrase"
            limit={FIELD_LIMIT}
            edits={edits}
            setEdits={setEdits}
          />
          <EditField
            label="Write it as"
            name="word-written"
            field="written"
            placeholder="Your correction"
            limit={FIELD_LIMIT}
            edits={edits}
            setEdits={setEdits}
          />
          {heardMissing && <p class="field-error">{PHRASE_NOT_HEARD}</p>}
          <button
            type="button"
            class="primary add-word-save"
            disabled={store.busy("history-learn") || !canAddWord(record.raw, edits.heard, edits.written)}
            onClick={addWord}
          >
            {store.busy("history-learn") ? "Adding…" : "Add to vocabulary"}
          </button>
        </div>
      )}
      {processing && (
        <div class="processing-details">
          <dl>
            {processing.rows.map(([label, value]) => (
              <div class="detail-row" key={label}>
                <dt>{label}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
          {processing.lines.map((line, index) => (
            <p class="detail-line" key={index}>
              {line}
            </p>
          ))}
        </div>
      )}
    </section>
  );
}

function Recent({ store, state, recent, reload, openId, setOpenId, edits, setEdits, replaceRecord, dropRecords, leaveRecord }) {
  const bridge = store.bridge;
  const { snapshot } = state;
  const historyOff = snapshot.settings.doNotSaveDictations;
  const dictating = ACTIVE_STATES.has(snapshot.state);
  const records = recent.records;
  const open = records.find((record) => record.id === openId) ?? null;

  const copyLatest = () =>
    store.perform("history-copy", () => commands.copyHistory(bridge, { id: records[0].id, original: false }), copyNotice(records[0], false));
  const deleteAll = async () => {
    const count = await store.perform("history-count", () => commands.countDictations(bridge));
    if (count === undefined) return;
    if (count === 0) {
      store.setNotice("There are no saved dictations to delete.");
      return;
    }
    const question = deleteAllQuestion(count);
    if (!(await store.confirm(question.title, question.detail, question.label, true))) return;
    const answer = await store.perform("history-delete-all", () => commands.deleteAllDictations(bridge, { confirmed: true }));
    if (!answer) return;
    store.apply(answer.snapshot);
    dropRecords();
    store.setNotice(deletedNotice(answer.deletedCount));
  };

  if (open) {
    return (
      <RecordView
        key={open.id}
        store={store}
        state={state}
        record={open}
        edits={edits}
        setEdits={setEdits}
        onBack={leaveRecord}
        onSaved={replaceRecord}
        onDeleted={(id) => dropRecords(id)}
      />
    );
  }

  let list;
  if (recent.state === "failed") list = <p class="empty recent-failed">Recent dictations could not be loaded. Try refreshing.</p>;
  else if (recent.state === "ready" && records.length === 0) {
    list = <p class="empty recent-empty">{historyOff ? "There are no saved dictations." : "Your completed dictations will appear here."}</p>;
  } else {
    list = (
      <ul class="recent-list">
        {records.map((record, index) => (
          <li key={record.id} data-record={record.id}>
            <button type="button" class="recent-row" onClick={() => setOpenId(record.id)}>
              <span class="recent-text">{rowText(record)}</span>
              <span class="recent-time">{recordTime(record.createdAt)}</span>
              {index === 0 && <span class="marker">Latest</span>}
            </button>
          </li>
        ))}
      </ul>
    );
  }
  return (
    <div class="recent">
      <section class="card recent-dictations">
        <h2>Recent</h2>
        <div class="row recent-header">
          <p class="status">Newest first · Last 100 dictations</p>
          <button type="button" class="copy-latest" disabled={records.length === 0 || store.busy("history-copy")} onClick={copyLatest}>
            Copy latest
          </button>
          <button type="button" class="refresh-recent" disabled={store.busy("history-load")} onClick={reload}>
            Refresh list
          </button>
        </div>
        {list}
      </section>
      <section class="card history-options">
        <h2>History options</h2>
        <Toggle
          name="save-history"
          checked={!historyOff}
          disabled={dictating || store.busy("settings")}
          onChange={(on) => store.saveSettings({ doNotSaveDictations: !on })}
        >
          Save dictation history
        </Toggle>
        <Help>
          Save new dictations for review and automatic learning. Turning this off keeps existing dictations until you delete
          them.
        </Help>
        {dictating && <p class="unavailable">Finish the current dictation to change retention.</p>}
        {historyOff && (
          <p class="note history-off">
            New dictations are not saved. You can still paste them or use Copy last on the screen tab until the next dictation
            or app exit. Existing dictations stay until you delete them. Meeting recordings use their own retention.
          </p>
        )}
        <button
          type="button"
          class="danger delete-all"
          disabled={store.busy("history-count") || store.busy("history-delete-all")}
          onClick={deleteAll}
        >
          Delete all dictations
        </button>
      </section>
    </div>
  );
}

// ---- the page -------------------------------------------------------------------------------------------

// The recent list: loaded while the view shows and again whenever the store's dictationRevision
// moves; a reload asked for during a load runs once that load is done.
function useRecentList(store, active, revision) {
  const [recent, setRecent] = useState({ state: "idle", records: [] });
  const again = useRef(false);
  const load = async () => {
    if (store.busy("history-load")) {
      again.current = true;
      return;
    }
    do {
      again.current = false;
      const records = await store.perform("history-load", () => commands.listDictations(store.bridge, { limit: 100 }));
      if (records === undefined) setRecent((current) => ({ ...current, state: "failed" }));
      else setRecent({ state: "ready", records: sortRecent(records) });
    } while (again.current);
  };
  useEffect(() => {
    if (active) load();
  }, [active, revision]);
  return [recent, setRecent, load];
}

export function DictationPage({ store, state, onNavigate }) {
  const { snapshot } = state;
  // Sent here to review a session (the Microphone page's test): Recent, with that result marked.
  const [testSessionId] = useState(() => state.focusTarget?.review ?? null);
  const [view, setView] = useState(testSessionId != null ? "recent" : "preferences");
  useEffect(() => {
    if (testSessionId != null) store.setFocusTarget(null);
  }, []);
  const [openId, setOpenId] = useState(null);
  const [edits, setEdits] = useState(NO_EDITS);
  // The library's models from the store's slice, which the Models page shares; null until read,
  // and when this page's read failed.
  const [libraryFailed, setLibraryFailed] = useState(false);
  const models = libraryFailed || !state.modelLibrary ? null : Array.isArray(state.modelLibrary.models) ? state.modelLibrary.models : [];
  const sources = useProofreadingSources(store);
  const [recent, setRecent, reload] = useRecentList(store, view === "recent", state.dictationRevision);

  useEffect(() => {
    store
      .readModelLibrary()
      .then(() => setLibraryFailed(false))
      .catch(() => setLibraryFailed(true));
  }, []);

  const open = recent.records.find((record) => record.id === openId) ?? null;
  // A reload that no longer lists the open record closes it.
  useEffect(() => {
    if (openId !== null && recent.state === "ready" && !open) {
      setOpenId(null);
      setEdits(NO_EDITS);
    }
  }, [recent]);

  const dirty = recordDirty(open, edits);
  useEffect(() => store.setDirty(dirty), [store, dirty]);

  const confirmLeaving = async () => !recordDirty(open, edits) || store.confirm(LEAVE_TITLE, LEAVE_DETAIL);
  const switchView = async (next) => {
    if (next === view || !(await confirmLeaving())) return;
    setOpenId(null);
    setEdits(NO_EDITS);
    setView(next);
  };
  const leaveRecord = async () => {
    if (!(await confirmLeaving())) return;
    setOpenId(null);
    setEdits(NO_EDITS);
  };
  const openRecord = (id) => {
    setEdits(NO_EDITS);
    setOpenId(id);
  };
  const replaceRecord = (record) =>
    setRecent((current) => ({ ...current, records: current.records.map((entry) => (entry.id === record.id ? record : entry)) }));
  const dropRecords = (id) => {
    setRecent((current) => ({ ...current, records: id === undefined ? [] : current.records.filter((entry) => entry.id !== id) }));
    setOpenId(null);
    setEdits(NO_EDITS);
  };

  const lines = shortcutLines(snapshot.settings, snapshot.capabilities.platform);
  return (
    <div class="settings-page dictation-page" data-view={view}>
      <section class="shortcut-heading">
        <p class="shortcut-line">{lines.instruction}</p>
        <p class="help">{lines.where}</p>
      </section>
      <CurrentResult store={store} state={state} testSessionId={testSessionId} />
      <div class="view-switch" role="tablist">
        {[
          ["preferences", "Preferences"],
          ["recent", "Recent"],
        ].map(([id, label]) => (
          <button type="button" role="tab" key={id} data-view={id} aria-selected={view === id} onClick={() => switchView(id)}>
            {label}
          </button>
        ))}
      </div>
      {view === "preferences" ? (
        <Preferences store={store} state={state} sources={sources} models={models} onNavigate={onNavigate} />
      ) : (
        <Recent
          store={store}
          state={state}
          recent={recent}
          reload={reload}
          openId={openId}
          setOpenId={openRecord}
          edits={edits}
          setEdits={setEdits}
          replaceRecord={replaceRecord}
          dropRecords={dropRecords}
          leaveRecord={leaveRecord}
        />
      )}
    </div>
  );
}
