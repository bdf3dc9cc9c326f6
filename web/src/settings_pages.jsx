// The Microphone, Shortcuts, Vocabulary and Appearance pages, and the dictation button and level
// meter the first-run flow shares with them.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { dictationButton } from "./dictation_button.js";
import { displayLevel, easeLevel } from "./level.js";
import {
  FIELD_LIMIT,
  LEARNED_TEXT_LIMIT,
  ALREADY_SAVED_MESSAGE,
  autoStopOptions,
  canSaveShortcut,
  capturing,
  entryStatus,
  hasHeard,
  learningSavable,
  learningToSave,
  matchesSearch,
  meterSegments,
  meterStatus,
  meterValueText,
  microphoneLevel,
  offeredSuggestions,
  recordKey,
  reviewAvailable,
  reviewWarning,
  reviewableResult,
  sameEntries,
  vocabularyToSave,
} from "./settings_pages.js";
import { errorText } from "./bridge.js";
import * as commands from "./commands.js";

const ACTIVE_STATES = new Set(["loading", "listening", "finishing", "cleaning"]);

function reducedMotion() {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// The displayed level, eased towards `level` on every animation frame of the page clock.
export function useDisplayedLevel(level) {
  const target = displayLevel(level);
  const [shown, setShown] = useState(target);
  const motion = useRef({ from: target, start: 0, shown: target });
  // A layout effect, so that the easing starts when the reading arrives rather than a frame later.
  useLayoutEffect(() => {
    const state = motion.current;
    state.from = state.shown;
    state.start = performance.now();
    if (reducedMotion()) {
      state.shown = target;
      setShown(target);
      return undefined;
    }
    let frame = 0;
    const step = () => {
      const value = easeLevel(state.from, target, performance.now() - state.start);
      state.shown = value;
      setShown(value);
      if (Math.abs(value - target) > 0.0005) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [target]);
  return shown;
}

export function LevelMeter({ snapshot }) {
  const level = microphoneLevel(snapshot);
  const shown = useDisplayedLevel(level);
  const live = capturing(snapshot);
  return (
    <div class="level-meter" data-level={shown.toFixed(4)}>
      <p class="meter-status">{meterStatus(snapshot)}</p>
      <div class="meter-row">
        <span class="meter-end">Quiet</span>
        <div class="meter-segments" role="meter" aria-label="Microphone level" aria-valuemin="0" aria-valuemax="1" aria-valuenow={shown}>
          {meterSegments(live ? shown : 0).map((segment, index) => (
            <span key={index} class={`segment${segment.lit ? " lit" : ""}${segment.high ? " high" : ""}`} />
          ))}
        </div>
        <span class="meter-end">Loud</span>
      </div>
      <p class="meter-value">{meterValueText(live, level)}</p>
    </div>
  );
}

export function DictationButton({ store, state, test = false, onStart }) {
  const button = dictationButton(state, { test });
  const press = () => {
    if (!button.action) return;
    if (button.action === "start" && onStart) onStart();
    store.dictation(button.action, test);
  };
  return (
    <div class="dictation-buttons">
      <button type="button" class="primary dictation-button" disabled={button.disabled} onClick={press}>
        {button.label}
      </button>
      {button.cancel && (
        <button type="button" class="cancel-dictation" disabled={button.cancel.disabled} onClick={() => store.dictation("cancel")}>
          {button.cancel.label}
          <span class="hint">{button.cancel.hint}</span>
        </button>
      )}
    </div>
  );
}

function Help({ children }) {
  return <p class="help">{children}</p>;
}

// ---- Microphone ---------------------------------------------------------------------------------

export function MicrophonePage({ store, state, onNavigate }) {
  const { snapshot } = state;
  const { settings } = snapshot;
  const seenResult = useRef(snapshot.resultSessionId);
  const [tested, setTested] = useState(false);
  const busySettings = store.busy("settings");
  const deviceLocked = ACTIVE_STATES.has(snapshot.state) || snapshot.meetingRecording || busySettings;
  const onDevice = (event) => store.saveSettings({ microphone: event.currentTarget.value || null });
  const refresh = () =>
    store.perform("devices", async () => store.apply(await commands.getSnapshot(store.bridge)));
  const startTest = () => {
    seenResult.current = snapshot.resultSessionId;
    setTested(true);
  };
  return (
    <div class="settings-page microphone-page">
      <section class="card">
        <h2>Your microphone</h2>
        <label class="field">
          <span>Input device</span>
          <select value={settings.microphone ?? ""} disabled={deviceLocked} onChange={onDevice}>
            <option value="">System default microphone</option>
            {snapshot.devices.map((device) => (
              <option key={device.id} value={device.id}>
                {device.isDefault ? `${device.name} (default)` : device.name}
              </option>
            ))}
          </select>
        </label>
        <Help>Choose the device you speak into.</Help>
        <p>
          Check the level while speaking. Your test appears in Dictation, under Recent. Automatic paste follows your
          dictation setting.
        </p>
        <LevelMeter snapshot={snapshot} />
        <DictationButton store={store} state={state} test onStart={startTest} />
        {tested && reviewableResult(snapshot, seenResult.current) && (
          <button type="button" class="review-test" onClick={() => onNavigate("dictation", { focus: { review: snapshot.resultSessionId } })}>
            Review test result
          </button>
        )}
      </section>
      <details class="card more-options">
        <summary>More microphone options</summary>
        <label class="field">
          <span>Stop after silence</span>
          <select
            class="auto-stop"
            value={String(settings.autoStopSeconds)}
            disabled={busySettings}
            onChange={(event) => store.saveSettings({ autoStopSeconds: Number(event.currentTarget.value) })}
          >
            {autoStopOptions(settings.autoStopSeconds).map((option) => (
              <option key={option.value} value={String(option.value)}>
                {option.label}
              </option>
            ))}
          </select>
        </label>
        <Help>Choose how long to wait after you stop speaking.</Help>
        <button type="button" class="refresh-devices" disabled={store.busy("devices")} onClick={refresh}>
          Refresh device list
        </button>
      </details>
    </div>
  );
}

// ---- Shortcuts ----------------------------------------------------------------------------------

// The shortcut field, key recording, saving and the shortcut's mode: the Shortcuts page's editor,
// which the first-run flow shows too. Unsaved edits mark the store dirty.
export function ShortcutEditor({ store, state }) {
  const { settings, capabilities } = state.snapshot;
  const [text, setText] = useState(settings.hotkey);
  const [recording, setRecording] = useState(false);
  const saving = store.busy("settings");

  useEffect(() => store.setDirty(text !== settings.hotkey), [store, text, settings.hotkey]);

  // Listening from the same commit that shows "Press keys…", so no key press slips past.
  useLayoutEffect(() => {
    if (!recording) return undefined;
    const onKeyDown = (event) => {
      event.preventDefault();
      event.stopPropagation();
      const result = recordKey(event);
      if (result.state === "waiting") return;
      if (result.state === "recorded") setText(result.combination);
      setRecording(false);
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [recording]);

  const save = () => store.saveSettings({ hotkey: text.trim() });
  return (
    <>
      <label class="field">
        <span>Keyboard shortcut</span>
        <input
          type="text"
          class="shortcut-field"
          placeholder="Ctrl+Space"
          value={text}
          onInput={(event) => setText(event.currentTarget.value)}
        />
      </label>
      <div class="row">
        <button type="button" class="record-keys" onClick={() => setRecording(!recording)}>
          {recording ? "Press keys…" : "Record keys"}
        </button>
        <button type="button" class="primary save-shortcut" disabled={saving || !canSaveShortcut(text, settings.hotkey)} onClick={save}>
          {saving ? "Saving…" : "Save"}
        </button>
      </div>
      <Help>
        {recording
          ? "Press the combination you want. Escape cancels."
          : "For example, Ctrl+Space or Alt+Shift+D. You can also type a combination."}
      </Help>
      <fieldset class="field choice">
        <legend>How the shortcut works</legend>
        {[
          ["toggle", "Press to start and stop"],
          ["hold", "Hold to speak"],
        ].map(([value, label]) => (
          <label key={value}>
            <input
              type="radio"
              name="hotkey-mode"
              value={value}
              checked={settings.hotkeyMode === value}
              disabled={saving}
              onChange={() => store.saveSettings({ hotkeyMode: value })}
            />
            {label}
          </label>
        ))}
      </fieldset>
      <Help>
        {settings.hotkeyMode === "hold" ? "Speak while holding the keys. Release to finish." : "Press once to begin, again to finish."}
      </Help>
      {!capabilities.globalShortcut && (
        <p class="unavailable">Global shortcuts are unavailable in this environment. Use the dictation button.</p>
      )}
    </>
  );
}

export function ShortcutsPage({ store, state }) {
  const { settings } = state.snapshot;
  const saving = store.busy("settings");
  return (
    <div class="settings-page shortcuts-page">
      <section class="card">
        <h2>Your dictation shortcut</h2>
        <p>Use this shortcut from the app you are writing in.</p>
        <ShortcutEditor store={store} state={state} />
      </section>
      <section class="card">
        <label class="toggle">
          <input
            type="checkbox"
            class="launch-at-login"
            checked={settings.launchAtLogin}
            disabled={saving}
            onChange={(event) => store.saveSettings({ launchAtLogin: event.currentTarget.checked })}
          />
          Start Murmlet when I sign in
        </label>
        <Help>Keep Murmlet available from the system tray.</Help>
      </section>
    </div>
  );
}

// ---- Vocabulary ---------------------------------------------------------------------------------

const newId = () => crypto.randomUUID();
const EMPTY_FORM = { heard: "", written: "", scope: "" };

function VocabularyEntryRow({ entry, open, onOpen, onChange, onRemove }) {
  return (
    <li class="entry" data-heard={entry.heard}>
      <button type="button" class="entry-summary" aria-expanded={open} onClick={onOpen}>
        <span class="heard">{entry.heard}</span> <span class="arrow">→ becomes</span>{" "}
        <span class="written">{entry.written}</span>
      </button>
      <p class="entry-status">{entryStatus(entry)}</p>
      {open && (
        <div class="entry-editor">
          <label class="field">
            <span>When it hears</span>
            <input maxLength={FIELD_LIMIT} value={entry.heard} onInput={(event) => onChange({ heard: event.currentTarget.value })} />
          </label>
          <label class="field">
            <span>Write it as</span>
            <input maxLength={FIELD_LIMIT} value={entry.written} onInput={(event) => onChange({ written: event.currentTarget.value })} />
          </label>
          <label class="field">
            <span>Project or topic</span>
            <input
              maxLength={FIELD_LIMIT}
              placeholder="AI model discussion"
              value={entry.scope ?? ""}
              onInput={(event) => onChange({ scope: event.currentTarget.value })}
            />
          </label>
          <label class="toggle">
            <input type="checkbox" checked={entry.enabled} onChange={(event) => onChange({ enabled: event.currentTarget.checked })} />
            Use this word
          </label>
          <button type="button" class="danger" onClick={onRemove}>
            Remove
          </button>
        </div>
      )}
    </li>
  );
}

function LearnedEntryRow({ entry, open, onOpen, onChange, onRemove }) {
  return (
    <li class="learned-entry">
      <button type="button" class="entry-summary" aria-expanded={open} onClick={onOpen}>
        {entry.text}
      </button>
      {open && (
        <div class="entry-editor">
          <label class="field">
            <span>Saved text</span>
            <input maxLength={LEARNED_TEXT_LIMIT} value={entry.text} onInput={(event) => onChange({ text: event.currentTarget.value })} />
          </label>
          <label class="field">
            <span>Heard form</span>
            <input maxLength={FIELD_LIMIT} value={entry.heard ?? ""} onInput={(event) => onChange({ heard: event.currentTarget.value })} />
          </label>
          <label class="field">
            <span>Project or topic</span>
            <input maxLength={FIELD_LIMIT} value={entry.scope ?? ""} onInput={(event) => onChange({ scope: event.currentTarget.value })} />
          </label>
          <label class="toggle">
            <input type="checkbox" checked={entry.enabled} onChange={(event) => onChange({ enabled: event.currentTarget.checked })} />
            Use this entry
          </label>
          <button type="button" class="danger" onClick={onRemove}>
            Remove from learning
          </button>
          <p class="sources">
            Source references: {entry.sourceIds?.length ? entry.sourceIds.join(", ") : "No source records"}
          </p>
        </div>
      )}
    </li>
  );
}

function LearningSection({ store, state, learning, setLearning }) {
  const { settings } = state.snapshot;
  const [open, setOpen] = useState(null);
  const bridge = store.bridge;
  const dirty = learning.saved !== null && !sameEntries(learning.entries, learning.saved);
  const load = () =>
    store.perform("learning-load", async () => {
      const entries = await commands.getLearning(bridge);
      setLearning({ saved: entries, entries });
    });
  const save = () =>
    store.perform(
      "learning-save",
      async () => {
        const entries = await commands.saveLearning(bridge, { entries: learningToSave(learning.entries) });
        setLearning({ saved: entries, entries });
      },
      "Local learning saved.",
    );
  const change = (id, changes) =>
    setLearning({ ...learning, entries: learning.entries.map((entry) => (entry.id === id ? { ...entry, ...changes } : entry)) });
  const remove = async (entry) => {
    const chosen = await store.confirm(
      "Delete this learned entry?",
      `Remove “${entry.text}” from local learning? Save learning to apply this deletion. Your saved dictations and manual vocabulary remain.`,
      "Delete entry",
      true,
    );
    if (chosen) setLearning((current) => ({ ...current, entries: current.entries.filter((item) => item.id !== entry.id) }));
  };
  const reset = async () => {
    const chosen = await store.confirm(
      "Reset local learning?",
      "This removes all learned entries, including pinned entries, and discards unsaved learning edits. Manual vocabulary, saved dictations and meetings remain. Learning can resume if the opt-in stays on.",
      "Reset learning",
      true,
    );
    if (!chosen) return;
    await store.perform(
      "learning-reset",
      async () => {
        await commands.resetLearning(bridge, { confirmed: true });
        setLearning({ saved: [], entries: [] });
      },
      "Local learning reset.",
    );
  };
  return (
    <section class="card learning">
      <h2>
        Learning from your fixes{dirty ? " (unsaved changes)" : ""}
      </h2>
      <label class="toggle">
        <input
          type="checkbox"
          class="learn-from-corrections"
          checked={settings.learnFromCorrections}
          disabled={store.busy("settings")}
          onChange={(event) => store.saveSettings({ learnFromCorrections: event.currentTarget.checked })}
        />
        Learn from my corrections on this device
      </label>
      <Help>Remember clear word corrections you make in Murmlet. You can inspect, disable or delete learned entries.</Help>
      <p class="note">
        {settings.doNotSaveDictations
          ? "Automatic learning is paused while Save dictation history is off. Existing vocabulary can still be used."
          : "Learning uses explicit corrections saved in Murmlet. Disabling it stops new learning and keeps existing entries."}
      </p>
      <button type="button" class="load-learning" disabled={store.busy("learning-load")} onClick={load}>
        {store.busy("learning-load") ? "Loading…" : "Load learning"}
      </button>
      {learning.saved === null ? (
        <p class="empty">Local learning has not been loaded.</p>
      ) : learning.entries.length === 0 ? (
        <p class="empty">No learned entries.</p>
      ) : (
        <ul class="learned-entries">
          {learning.entries.map((entry) => (
            <LearnedEntryRow
              key={entry.id}
              entry={entry}
              open={open === entry.id}
              onOpen={() => setOpen(open === entry.id ? null : entry.id)}
              onChange={(changes) => change(entry.id, changes)}
              onRemove={() => remove(entry)}
            />
          ))}
        </ul>
      )}
      {learning.saved !== null && (
        <div class="row">
          <button
            type="button"
            class="primary save-learning"
            disabled={store.busy("learning-save") || !learningSavable(learning.entries)}
            onClick={save}
          >
            {store.busy("learning-save") ? "Saving…" : "Save learning"}
          </button>
          <p class="status">{dirty ? "You have unsaved learning changes." : "Learned entries stay on this device."}</p>
        </div>
      )}
      <details class="more-options">
        <summary>More learning options</summary>
        <p>
          Meeting learning and cross-application monitoring are not enabled. Reviewing recent dictations uses the AI selected
          in Models and may send review text to OpenRouter.
        </p>
        <button type="button" class="danger reset-learning" disabled={store.busy("learning-reset")} onClick={reset}>
          Reset learning…
        </button>
      </details>
    </section>
  );
}

function SuggestionsSection({ store, entries, addEntry, review, setReview, latest, ai, loadAi }) {
  const reviewing = review.running;
  const available = ai.settings && reviewAvailable(ai.settings);
  // Only the latest review's answer counts; a cancel makes the running one stale too.
  const run = async () => {
    const request = ++latest.current;
    setReview({ running: true, suggestions: null, added: [], message: null });
    let answer;
    try {
      answer = await commands.suggestVocabulary(store.bridge);
    } catch (error) {
      if (request !== latest.current) return;
      setReview((current) => ({ ...current, running: false }));
      store.setError(errorText(error));
      return;
    }
    if (request !== latest.current) return;
    const suggestions = offeredSuggestions(Array.isArray(answer) ? answer : [], entries());
    setReview((current) => ({
      ...current,
      running: false,
      suggestions,
      message:
        suggestions.length > 0
          ? "Add corrections you want to keep, then choose Save words."
          : "No new supported suggestions found in recent dictations.",
    }));
  };
  const cancel = () =>
    store.perform("vocabulary-cancel", async () => {
      await commands.cancelVocabularySuggestions(store.bridge);
      latest.current += 1;
      setReview((current) => ({ ...current, running: false, message: "Review canceled." }));
    });
  const add = (suggestion) => {
    addEntry({ heard: suggestion.heard, written: suggestion.written, scope: null });
    setReview((current) => ({
      ...current,
      added: [...current.added, suggestion.heard],
      message: "Added to unsaved vocabulary. Choose Save words to apply it.",
    }));
  };
  let availability;
  if (ai.loading) availability = <p class="help">Reading AI settings…</p>;
  else if (ai.failed) {
    availability = (
      <button type="button" onClick={loadAi}>
        Retry AI settings
      </button>
    );
  } else if (!available) availability = <p class="help">Choose an available AI in Models to review dictations.</p>;
  return (
    <section class="card suggestions">
      <h2>Suggestions from recent dictations{reviewing ? " (reviewing…)" : ""}</h2>
      {availability}
      {available && (
        <>
          {reviewWarning(ai.settings) && <p class="warning">{reviewWarning(ai.settings)}</p>}
          <div class="row">
            <button type="button" class="review-dictations" disabled={reviewing} onClick={run}>
              {reviewing ? "Reviewing…" : "Review recent dictations"}
            </button>
            {reviewing && (
              <button type="button" class="cancel-review" disabled={store.busy("vocabulary-cancel")} onClick={cancel}>
                {store.busy("vocabulary-cancel") ? "Canceling…" : "Cancel"}
              </button>
            )}
          </div>
        </>
      )}
      {review.message && <p class="review-message">{review.message}</p>}
      {review.suggestions && review.suggestions.length > 0 && (
        <ul class="suggestion-list">
          {review.suggestions.map((suggestion) => {
            const added = review.added.includes(suggestion.heard);
            return (
              <li key={suggestion.heard} class="suggestion" data-heard={suggestion.heard}>
                <span class="heard">{suggestion.heard}</span> <span class="arrow">→</span>{" "}
                <span class="written">{suggestion.written}</span>
                <span class="reason">{suggestion.reason}</span>
                <button type="button" disabled={added} onClick={() => add(suggestion)}>
                  {added ? "Added" : "Add"}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function VocabularyPage({ store, state }) {
  const bridge = store.bridge;
  const [saved, setSaved] = useState(null);
  const [entries, setEntries] = useState([]);
  const [failed, setFailed] = useState(false);
  const [search, setSearch] = useState("");
  const [form, setForm] = useState(EMPTY_FORM);
  const [addError, setAddError] = useState(null);
  const [open, setOpen] = useState(null);
  const [learning, setLearning] = useState({ saved: null, entries: [] });
  const [review, setReview] = useState({ running: false, suggestions: null, added: [], message: null });
  const latestReview = useRef(0);
  const [ai, setAi] = useState({ loading: true, failed: false, settings: null });
  const entriesRef = useRef(entries);
  entriesRef.current = entries;
  const reviewingRef = useRef(false);
  reviewingRef.current = review.running;

  const load = async () => {
    setFailed(false);
    const loaded = await store.perform("vocabulary-load", () => commands.getVocabulary(bridge));
    if (loaded === undefined) {
      setFailed(true);
      return;
    }
    setSaved(loaded);
    setEntries(loaded);
  };
  const loadAi = async () => {
    setAi({ loading: true, failed: false, settings: null });
    try {
      setAi({ loading: false, failed: false, settings: await commands.getAiSettings(bridge) });
    } catch {
      setAi({ loading: false, failed: true, settings: null });
    }
  };
  useEffect(() => {
    load();
    loadAi();
    // Leaving the page ends a running review.
    return () => {
      if (reviewingRef.current) commands.cancelVocabularySuggestions(bridge).catch(() => {});
    };
  }, []);

  const formHasText = form.heard !== "" || form.written !== "" || form.scope !== "";
  const learningDirty = learning.saved !== null && !sameEntries(learning.entries, learning.saved);
  const listDirty = saved !== null && !sameEntries(entries, saved);
  const dirty = listDirty || formHasText || learningDirty;
  useEffect(() => store.setDirty(dirty), [store, dirty]);

  const addEntry = ({ heard, written, scope }) =>
    setEntries((current) => [...current, { id: newId(), heard, written, enabled: true, scope }]);
  const addFromForm = () => {
    if (hasHeard(entries, form.heard)) {
      setAddError(ALREADY_SAVED_MESSAGE);
      return;
    }
    setAddError(null);
    addEntry({ heard: form.heard, written: form.written, scope: form.scope.trim() === "" ? null : form.scope });
    setForm(EMPTY_FORM);
  };
  const save = async () => {
    const checked = vocabularyToSave(entries);
    if (!checked.ok) {
      store.setError(checked.message);
      return;
    }
    await store.perform(
      "vocabulary-save",
      async () => {
        const result = await commands.saveVocabulary(bridge, { entries: checked.entries });
        setSaved(result);
        setEntries(result);
      },
      "Vocabulary saved.",
    );
  };
  const change = (id, changes) => setEntries(entries.map((entry) => (entry.id === id ? { ...entry, ...changes } : entry)));
  const shown = entries.filter((entry) => matchesSearch(entry, search));
  const saving = store.busy("vocabulary-save");

  let list;
  if (failed) {
    list = (
      <div class="load-failed">
        <p>Vocabulary could not be loaded.</p>
        <button type="button" onClick={load}>
          Try again
        </button>
      </div>
    );
  } else if (saved === null) list = <p class="empty entries-empty">Loading…</p>;
  else if (entries.length === 0) list = <p class="empty entries-empty">No words saved. Choose Add a word to save a correction.</p>;
  else if (shown.length === 0) list = <p class="empty entries-empty">No entries match “{search.trim()}”.</p>;
  else {
    list = (
      <ul class="vocabulary-entries">
        {shown.map((entry) => (
          <VocabularyEntryRow
            key={entry.id}
            entry={entry}
            open={open === entry.id}
            onOpen={() => setOpen(open === entry.id ? null : entry.id)}
            onChange={(changes) => change(entry.id, changes)}
            onRemove={() => setEntries(entries.filter((item) => item.id !== entry.id))}
          />
        ))}
      </ul>
    );
  }

  return (
    <div class="settings-page vocabulary-page" data-loaded={saved !== null ? "true" : "false"}>
      <section class="card">
        <label class="field">
          <span>Find a word</span>
          <input type="search" class="vocabulary-search" value={search} onInput={(event) => setSearch(event.currentTarget.value)} />
        </label>
        {list}
      </section>
      <section class="card add-word">
        <h2>Add a word</h2>
        <label class="field">
          <span>When it hears</span>
          <input
            class="add-heard"
            maxLength={FIELD_LIMIT}
            placeholder="For example, nemotron"
            value={form.heard}
            onInput={(event) => setForm({ ...form, heard: event.currentTarget.value })}
          />
        </label>
        <label class="field">
          <span>Write it as</span>
          <input
            class="add-written"
            maxLength={FIELD_LIMIT}
            placeholder="Nemotron"
            value={form.written}
            onInput={(event) => setForm({ ...form, written: event.currentTarget.value })}
          />
        </label>
        <label class="field">
          <span>Project or topic</span>
          <input
            class="add-scope"
            maxLength={FIELD_LIMIT}
            placeholder="AI model discussion"
            value={form.scope}
            onInput={(event) => setForm({ ...form, scope: event.currentTarget.value })}
          />
        </label>
        <Help>
          Single-word casing corrections work without a project or topic. Phrases and other spelling changes need supported
          context.
        </Help>
        <Help>
          Currently, “AI model discussion” is supported when model-related words appear beside the correction. Other topics
          can be saved but do not activate a correction.
        </Help>
        <button type="button" class="add-entry" disabled={form.heard.trim() === "" || form.written.trim() === ""} onClick={addFromForm}>
          Add
        </button>
        {addError && <p class="field-error" role="alert">{addError}</p>}
        <p>Add the word, then choose Save words. Corrections apply in Clean mode; original recognition stays separate.</p>
      </section>
      <div class="row save-row">
        <button type="button" class="primary save-words" disabled={saving || saved === null} onClick={save}>
          {saving ? "Saving…" : "Save words"}
        </button>
        {listDirty && <p class="status">You have unsaved word changes.</p>}
      </div>
      <SuggestionsSection
        store={store}
        entries={() => entriesRef.current}
        addEntry={addEntry}
        review={review}
        setReview={setReview}
        latest={latestReview}
        ai={ai}
        loadAi={loadAi}
      />
      <LearningSection store={store} state={state} learning={learning} setLearning={setLearning} />
    </div>
  );
}

// ---- Appearance ---------------------------------------------------------------------------------

const THEME_CHOICES = [
  { id: "fog", name: "Fog paper", detail: "Warm white with sage ink" },
  { id: "slate", name: "Slate paper", detail: "Charcoal green with pale ink" },
];

export function AppearancePage({ store, state }) {
  const { snapshot } = state;
  const { settings } = snapshot;
  const saving = store.busy("settings");
  const flipTab = () =>
    store.perform("tab-visibility", async () =>
      store.apply(await commands.setScreenTab(store.bridge, { visible: !snapshot.tabVisible, expanded: false, pinned: true })),
    );
  return (
    <div class="settings-page appearance-page">
      <section class="card themes">
        {THEME_CHOICES.map((theme) => (
          <button
            key={theme.id}
            type="button"
            class="theme-choice"
            data-theme-choice={theme.id}
            aria-pressed={settings.theme === theme.id}
            disabled={saving}
            onClick={() => store.saveSettings({ theme: theme.id })}
          >
            <span class="sample" data-sample={theme.id}>
              Aa
            </span>
            <span class="name">{theme.name}</span>
            <span class="detail">{theme.detail}</span>
          </button>
        ))}
      </section>
      <section class="card">
        <label class="toggle">
          <input
            type="checkbox"
            class="material"
            checked={settings.material}
            disabled={saving}
            onChange={(event) => store.saveSettings({ material: event.currentTarget.checked })}
          />
          Paper and print
        </label>
        <Help>Fine paper tooth, shallow edges and a printed heading.</Help>
        <div class="preview-card">
          <h3>Paper and print</h3>
          <p>Headings, body text and controls.</p>
          <p class="help">
            Turning off paper and print removes texture, lighting and relief. Your system’s reduced-motion and contrast
            preferences are respected.
          </p>
        </div>
      </section>
      <section class="card">
        <h2>Screen tab and cursor</h2>
        <div class="row">
          <span>System tray</span>
          <button type="button" class="tab-visibility" disabled={store.busy("tab-visibility")} onClick={flipTab}>
            {snapshot.tabVisible ? "Hide panel" : "Show panel"}
          </button>
        </div>
        <Help>Hiding closes the panel and leaves the recording running. A new recording opens it.</Help>
        <label class="toggle">
          <input
            type="checkbox"
            class="cursor-indicator"
            checked={settings.cursorIndicator}
            disabled={saving}
            onChange={(event) => store.saveSettings({ cursorIndicator: event.currentTarget.checked })}
          />
          Cursor ring while dictating
        </label>
        <Help>Show a ring by the cursor while dictating.</Help>
      </section>
    </div>
  );
}

export const SETTINGS_PAGES = {
  microphone: MicrophonePage,
  shortcuts: ShortcutsPage,
  vocabulary: VocabularyPage,
  appearance: AppearancePage,
};
