// The Meetings page (page id "meetings"): the saved meetings, starting and finishing a recording,
// importing a file, and one meeting at a time with its transcript, notes, processing, speaker
// labels, deletion and export.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

import "./meetings_page.css";

import { errorText } from "./bridge.js";
import { classify_error } from "./classify_error.js";
import { usePoll } from "./poll.js";
import * as commands from "./commands.js";
import { isInstalled, inProgress, formatBytes } from "./models.js";
import { SOURCE_BUTTONS, recordingAlert } from "./meeting_sources.js";
import { SPEAKER_MODEL } from "./onboarding.js";
import {
  AUDIO_EXPORT_FAILURE,
  EXPORT_FORMATS,
  IMPORT_EXTENSIONS,
  INSTRUCTIONS_LIMIT,
  LIST_POLL_MS,
  NOTES_PRESETS,
  SOURCE_CHOICES,
  SYSTEM_AUDIO_POLL_MS,
  TITLE_ERROR_DELAY_MS,
  TITLE_LIMIT,
  audioExportBlock,
  defaultSpeechModel,
  editsOf,
  exportFileName,
  formatDuration,
  isBusyStatus,
  listNeedsPolling,
  meetingDate,
  meetingDirty,
  meetingLocked,
  missingAudioNotice,
  needsSystemAudio,
  noMatchText,
  notesModelLine,
  notesInstructions,
  outageMark,
  placeOutages,
  recordingSeconds,
  requestCounter,
  saveArguments,
  searchMeetings,
  serialLoader,
  shownWarnings,
  showsBlocks,
  sourceLabel,
  speechModelChoices,
  startQuestion,
  startSettingsChanges,
  statusLabel,
  stoppedLine,
  systemAudioLine,
  systemAudioUndecided,
  transcribeBlock,
  transcribedWithLine,
  transcriptBlocks,
  writeBlocks,
} from "./meetings_page.js";

const LEAVE_TITLE = "Leave these changes?";
const LEAVE_DETAIL = "The title, transcript or notes have changes that have not been saved.";
const SPEAKERS_REFUSAL = "Changing speaker labels rebuilds the transcript and replaces your edits.";
const DICTATION_IDLE = new Set(["idle", "error"]);

function Help({ children, className = "" }) {
  return <p class={`help ${className}`}>{children}</p>;
}

// The current time, renewed every second while `active`.
function useSecondTick(active) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

// ---- the start question -------------------------------------------------------------------------

function StartDialog({ question, onAnswer }) {
  const first = useRef(null);
  useEffect(() => first.current?.focus(), [question]);
  if (!question) return null;
  const onKeyDown = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onAnswer(null);
    }
  };
  return (
    <div class="dialog-backdrop" onKeyDown={onKeyDown}>
      <div class="dialog start-dialog" role="alertdialog" aria-modal="true" aria-labelledby="start-dialog-title">
        <h2 id="start-dialog-title">{question.title}</h2>
        {question.reminder && <p class="start-reminder">{question.reminder}</p>}
        {question.warningTitle && <h3 class="start-warning-title">{question.warningTitle}</h3>}
        {question.texts.map((text) => (
          <p class="start-warning-text" key={text}>
            {text}
          </p>
        ))}
        <div class="dialog-buttons">
          <button type="button" class="start-cancel" onClick={() => onAnswer(null)}>
            {SOURCE_BUTTONS.cancel}
          </button>
          {question.buttons.map((button, index) => (
            <button
              type="button"
              key={button.label}
              ref={index === 0 ? first : undefined}
              class={index === 0 ? "primary start-choice" : "start-choice"}
              data-kind={button.kind}
              onClick={() => onAnswer(button)}
            >
              {button.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

// ---- the list -----------------------------------------------------------------------------------

function MeetingList({ meetings, loading, query, onQuery, onOpen, onStart, now }) {
  const shown = meetings ? searchMeetings(meetings, query) : [];
  return (
    <section class="card meeting-list-card">
      <h2>Your meetings</h2>
      <label class="field">
        <span>Find a meeting</span>
        <input type="search" class="meeting-search" value={query} onInput={(event) => onQuery(event.currentTarget.value)} />
      </label>
      {meetings === null && loading && <Help className="meetings-loading">Loading your meetings…</Help>}
      {meetings !== null && meetings.length === 0 && (
        <div class="meetings-empty">
          <h3>No meetings yet</h3>
          <Help>Start a meeting or import an audio or video file.</Help>
          <button type="button" class="primary empty-start" onClick={onStart}>
            Start a meeting
          </button>
        </div>
      )}
      {meetings !== null && meetings.length > 0 && shown.length === 0 && <Help className="meetings-no-match">{noMatchText(query)}</Help>}
      {shown.length > 0 && (
        <ul class="meeting-list">
          {shown.map((meeting) => (
            <li key={meeting.id} data-meeting={meeting.id} data-busy={isBusyStatus(meeting.status) ? "true" : undefined}>
              <button type="button" class="meeting-row" onClick={() => onOpen(meeting.id)}>
                <span class="meeting-title">{meeting.title}</span>
                <span class="meeting-date">{meetingDate(meeting.createdAt)}</span>
                <span class="meeting-duration">
                  {formatDuration(meeting.status === "recording" ? recordingSeconds(meeting.createdAt, now) : meeting.durationSeconds)}
                </span>
                <span class="meeting-status">{statusLabel(meeting.status)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// ---- meeting defaults ---------------------------------------------------------------------------

function MeetingDefaults({ store, state, onNavigate }) {
  const { settings } = state.snapshot;
  const speakerModel = state.modelLibrary?.models?.find((model) => model.id === SPEAKER_MODEL) ?? null;
  const installing = store.busy("meeting-speaker-install") || inProgress(speakerModel);
  const checking = speakerModel?.state === "checking" || state.modelLibrary === null;
  const ready = isInstalled(speakerModel) || checking;
  const progress =
    inProgress(speakerModel) && speakerModel.totalBytes > 0
      ? `${formatBytes(speakerModel.downloadedBytes ?? 0)} of ${formatBytes(speakerModel.totalBytes)}`
      : null;
  const install = () => store.perform("meeting-speaker-install", () => store.startModelInstall(SPEAKER_MODEL));
  return (
    <section class="card meeting-defaults">
      <h2>Meeting defaults</h2>
      <label class="toggle">
        <input
          type="checkbox"
          class="auto-titles"
          checked={settings.autoMeetingTitles}
          onChange={(event) => store.saveSettings({ autoMeetingTitles: event.currentTarget.checked })}
        />
        <span>Name meetings automatically</span>
      </label>
      <Help>From what was said. Uses local AI when no title was entered.</Help>
      <label class="toggle">
        <input
          type="checkbox"
          class="label-speakers"
          checked={settings.meetingSpeakerLabels}
          onChange={(event) => store.saveSettings({ meetingSpeakerLabels: event.currentTarget.checked })}
        />
        <span>Label speakers</span>
      </label>
      {ready ? (
        <Help>Separates voices on this computer after transcription.</Help>
      ) : (
        <div class="row">
          <Help>Downloads Nemotron 3 Diarization ({formatBytes(speakerModel?.sizeBytes ?? 0)}).</Help>
          <button type="button" class="install-speakers" disabled={installing || !speakerModel} onClick={install}>
            {installing ? "Installing…" : "Install"}
          </button>
        </div>
      )}
      {checking && speakerModel && <Help>Checking…</Help>}
      {progress && <Help className="speaker-progress">{progress}</Help>}
      <button type="button" class="link-button" onClick={() => onNavigate("setup")}>
        Speaker package in Models
      </button>
    </section>
  );
}

// ---- starting and recording ---------------------------------------------------------------------

function RecordingCard({ store, state, onOpenRecording }) {
  const { snapshot } = state;
  const alert = recordingAlert(snapshot.meetingSystemAudio);
  const finishing = store.busy("meeting-record");
  const finish = () => store.perform("meeting-record", () => commands.stopMeeting(store.bridge));
  const allow = () =>
    store.perform("meeting-fix", () => commands.permissionAssistant(store.bridge, { kind: "system_audio", action: "open" }));
  return (
    <section class="card recording-card">
      <h2>Recording this meeting</h2>
      {snapshot.meetingSourceStatus.length > 0 && <p class="recording-sources">{snapshot.meetingSourceStatus.join(" · ")}</p>}
      {alert && (
        <div class="recording-alert" role="status">
          <p>{alert.text}</p>
          {alert.allow && (
            <button type="button" class="allow-system-audio" disabled={store.busy("meeting-fix")} onClick={allow}>
              {SOURCE_BUTTONS.allow}
            </button>
          )}
        </div>
      )}
      <div class="row">
        <button type="button" class="primary finish-recording" disabled={finishing} onClick={finish}>
          {finishing ? "Finishing…" : "Finish recording"}
        </button>
        {snapshot.activeMeetingId && (
          <button type="button" class="open-recording" onClick={() => onOpenRecording(snapshot.activeMeetingId)}>
            Open recording
          </button>
        )}
      </div>
    </section>
  );
}

function StartCard({ store, state, systemAudio, title, onTitle, onStart, onImport, onSource, onFix }) {
  const { snapshot } = state;
  const source = snapshot.settings.meetingSource;
  const line = systemAudioLine(systemAudio);
  const dictating = !DICTATION_IDLE.has(snapshot.state);
  const starting = store.busy("meeting-record");
  const importing = store.busy("meeting-import");
  return (
    <section class="card start-card">
      <h2>Start a meeting</h2>
      <fieldset class="record-from">
        <legend>Record from</legend>
        {SOURCE_CHOICES.map((choice) => (
          <label key={choice.id} class="source-choice">
            <input
              type="radio"
              name="meeting-source"
              value={choice.id}
              checked={source === choice.id}
              onChange={() => onSource(choice.id)}
            />
            <span>{choice.label}</span>
          </label>
        ))}
      </fieldset>
      <div class="system-audio-line" data-status={systemAudio ?? "unknown"}>
        <p class="system-audio-text">{systemAudio ? line.text : "System audio: Checking…"}</p>
        {systemAudio && <Help>{line.detail}</Help>}
        {systemAudio && line.button && (
          <button type="button" class="fix-system-audio" disabled={store.busy("meeting-fix")} onClick={onFix}>
            {line.button}
          </button>
        )}
      </div>
      <label class="field">
        <span>
          Title <span class="optional">(optional)</span>
        </span>
        <input
          type="text"
          class="start-title"
          maxLength={TITLE_LIMIT}
          placeholder="Murmlet can name it for you"
          value={title}
          onInput={(event) => onTitle(event.currentTarget.value)}
        />
      </label>
      {dictating && <p class="field-error start-blocked">Finish dictation before recording a meeting.</p>}
      <div class="row">
        <button type="button" class="primary start-recording" disabled={starting || dictating || !state.native} onClick={onStart}>
          {starting ? "Starting…" : "Start recording"}
        </button>
        <button type="button" class="import-recording" disabled={importing || !state.native} onClick={onImport}>
          {importing ? "Importing…" : "Import a recording"}
        </button>
      </div>
    </section>
  );
}

// ---- one meeting --------------------------------------------------------------------------------

function TranscriptEditor({ text, outages, readOnly, onChange }) {
  const blocks = transcriptBlocks(text);
  if (!showsBlocks(blocks)) {
    return (
      <>
        {(outages ?? []).map((outage) => (
          <p class="outage-mark" key={`${outage.source}-${outage.startSeconds}`}>
            {outageMark(outage)}
          </p>
        ))}
        <label class="field">
          <span>Meeting transcript</span>
          <textarea class="transcript-text" rows={14} readOnly={readOnly} value={text} onInput={(event) => onChange(event.currentTarget.value)} />
        </label>
      </>
    );
  }
  const edit = (index, value) => onChange(writeBlocks(blocks.map((entry, at) => (at === index ? { ...entry, text: value } : entry))));
  return (
    <div class="transcript-blocks">
      {placeOutages(blocks, outages).map((entry) =>
        entry.outage ? (
          <p class="outage-mark" key={`outage-${entry.outage.source}-${entry.outage.startSeconds}`}>
            {outageMark(entry.outage)}
          </p>
        ) : (
          <label class="field transcript-block" key={`block-${entry.index}`} data-side={entry.block.side}>
            <span class="block-speaker">
              {entry.block.speaker}
              {entry.block.time && <span class="block-time"> {entry.block.time}</span>}
            </span>
            <textarea
              class="block-text"
              rows={Math.min(8, Math.max(2, Math.ceil(entry.block.text.length / 90)))}
              readOnly={readOnly}
              value={entry.block.text}
              onInput={(event) => edit(entry.index, event.currentTarget.value)}
            />
          </label>
        ),
      )}
    </div>
  );
}

function Tabs({ tab, hasNotes, onTab }) {
  const tabs = hasNotes ? ["transcript", "notes"] : ["transcript"];
  const labels = { transcript: "Transcript", notes: "Notes" };
  const onKeyDown = (event) => {
    const at = tabs.indexOf(tab);
    let next = null;
    if (event.key === "ArrowRight" || event.key === "ArrowDown") next = tabs[(at + 1) % tabs.length];
    else if (event.key === "ArrowLeft" || event.key === "ArrowUp") next = tabs[(at - 1 + tabs.length) % tabs.length];
    else if (event.key === "Home") next = tabs[0];
    else if (event.key === "End") next = tabs.at(-1);
    if (next === null) return;
    event.preventDefault();
    onTab(next);
    event.currentTarget.querySelector(`[data-tab="${next}"]`)?.focus();
  };
  return (
    <div class="meeting-tabs" role="tablist" onKeyDown={onKeyDown}>
      {tabs.map((id) => (
        <button
          type="button"
          role="tab"
          key={id}
          data-tab={id}
          aria-selected={tab === id}
          tabIndex={tab === id ? 0 : -1}
          onClick={() => onTab(id)}
        >
          {labels[id]}
        </button>
      ))}
    </div>
  );
}

function ExportDrawer({ store, meeting, edits, version, dirty }) {
  const [format, setFormat] = useState("markdown");
  const chosen = EXPORT_FORMATS.find((entry) => entry.id === format);
  const audioBlocked = audioExportBlock(meeting, { saving: store.busy("meeting-export-audio") });
  const exportDocument = () =>
    store.perform(
      "meeting-export",
      async () => {
        const path = await store.bridge.saveFileDialog({
          title: "Export meeting",
          defaultPath: exportFileName(edits.title, chosen.extension),
          filters: [{ name: "Meeting document", extensions: [chosen.extension] }],
        });
        if (typeof path !== "string" || !path) return false;
        await commands.exportMeeting(store.bridge, {
          id: meeting.id,
          path,
          format,
          transcriptVersion: version === "cleaned" && edits.cleaned !== null ? "cleaned" : "recognized",
        });
        store.setNotice("Meeting exported.");
        return true;
      },
      undefined,
      { savedRecording: meeting.hasAudio },
    );
  const exportAudio = () =>
    store.perform("meeting-export-audio", async () => {
      const path = await store.bridge.saveFileDialog({
        title: "Save original recording",
        defaultPath: exportFileName(edits.title, "wav"),
        filters: [{ name: "Original recording (WAV)", extensions: ["wav"] }],
      });
      if (typeof path !== "string" || !path) return;
      try {
        await commands.exportMeetingAudio(store.bridge, { id: meeting.id, path });
      } catch (error) {
        throw errorText(error) || AUDIO_EXPORT_FAILURE;
      }
    });
  return (
    <section class="card export-drawer">
      <h2>Save a copy</h2>
      <h3>Document</h3>
      <label class="field">
        <span>Format</span>
        <select class="export-format" value={format} onChange={(event) => setFormat(event.currentTarget.value)}>
          {EXPORT_FORMATS.map((entry) => (
            <option key={entry.id} value={entry.id}>
              {entry.label}
            </option>
          ))}
        </select>
      </label>
      {dirty && <Help className="export-blocked">Save your changes before exporting.</Help>}
      <button type="button" class="primary export-document" disabled={dirty || store.busy("meeting-export")} onClick={exportDocument}>
        Export
      </button>
      <h3>Original audio</h3>
      <Help>Saves a copy of the original recording. Available while transcription or notes are processing.</Help>
      {audioBlocked && <Help className="audio-blocked">{audioBlocked}</Help>}
      <button type="button" class="export-audio" disabled={Boolean(audioBlocked)} onClick={exportAudio}>
        Original audio
      </button>
    </section>
  );
}

function MeetingView({ store, state, meeting, edits, setEdits, ai, failure, transcribingHere, onTranscribe, onReload, onBack, onDeleted, onNavigate }) {
  const { snapshot } = state;
  const bridge = store.bridge;
  const [tab, setTab] = useState("transcript");
  const [version, setVersion] = useState(meeting.cleanedTranscript !== null && meeting.cleanedTranscript !== undefined ? "cleaned" : "recognized");
  const [renaming, setRenaming] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [preset, setPreset] = useState("summary");
  const [instructions, setInstructions] = useState("");
  // Until the user picks one, the model follows the settings and the AI settings as they arrive.
  const [picked, setModel] = useState(null);
  const model = picked ?? defaultSpeechModel(snapshot.settings, ai);
  const [done, setDone] = useState(null);
  const renameTitle = useRef(edits.title);
  const dirty = meetingDirty(meeting, edits);
  const changingSpeakers = store.busy("meeting-speakers");
  const locked = meetingLocked(meeting, { changingSpeakers }) || transcribingHere;
  const dictating = !DICTATION_IDLE.has(snapshot.state);
  const hasCleaned = edits.cleaned !== null;
  const shownVersion = hasCleaned ? version : "recognized";
  const context = { savedRecording: meeting.hasAudio };

  useEffect(() => {
    if (!hasCleaned && version === "cleaned") setVersion("recognized");
  }, [hasCleaned, version]);

  const save = () => {
    const saving = saveArguments(meeting.id, edits);
    if (saving.error) {
      store.setError(saving.error);
      return;
    }
    store.perform(
      "meeting-save",
      async () => {
        const saved = await commands.saveMeeting(bridge, saving.args);
        onReload(saved, true);
      },
      "Meeting saved.",
      context,
    );
  };

  const clean = () =>
    store.perform(
      "meeting-clean",
      async () => {
        const cleaned = await commands.cleanMeeting(bridge, { id: meeting.id });
        onReload(cleaned, true);
        setVersion("cleaned");
        setDone("clean");
      },
      undefined,
      context,
    );

  const notes = () =>
    store.perform(
      "meeting-notes",
      async () => {
        const written = await commands.generateNotes(bridge, { id: meeting.id, preset, instructions: notesInstructions(preset, instructions) });
        onReload(written, true);
        setTab("notes");
        setDone("notes");
      },
      undefined,
      context,
    );

  const toggleSpeakers = (enabled) =>
    store.perform(
      "meeting-speakers",
      async () => {
        let changed;
        try {
          changed = await commands.setMeetingSpeakerLabels(bridge, { id: meeting.id, enabled, confirmed: false });
        } catch (error) {
          if (errorText(error) !== SPEAKERS_REFUSAL) throw error;
          const replace = await store.confirm(
            "Replace your transcript edits?",
            "Changing speaker labels rebuilds the transcript from the recording's recognized speech. Any cleaned copy is also replaced.",
            "Replace edits",
            true,
          );
          if (!replace) return;
          changed = await commands.setMeetingSpeakerLabels(bridge, { id: meeting.id, enabled, confirmed: true });
        }
        onReload(changed, true);
      },
      undefined,
      context,
    );

  const cancel = () =>
    store.perform("meeting-cancel", async () => {
      await commands.cancelMeeting(bridge, { id: meeting.id });
      onReload(null, false);
    });

  const remove = async () => {
    const sure = await store.confirm(
      "Delete this meeting?",
      `“${meeting.title}” and its files in Murmlet will be deleted.`,
      "Delete meeting",
      true,
    );
    if (!sure) return;
    const deleted = await store.perform(
      "meeting-delete",
      async () => {
        await commands.deleteMeeting(bridge, { id: meeting.id });
        return true;
      },
      "Meeting deleted.",
    );
    if (deleted) onDeleted();
  };

  const choices = speechModelChoices(state.modelLibrary?.models, ai);
  const blocked = transcribeBlock(meeting, { dirty, dictating, locked });
  const notice = missingAudioNotice(meeting);
  const warnings = shownWarnings(meeting.recognitionWarnings);
  const stopped = stoppedLine(meeting);
  const transcribed = transcribedWithLine(meeting.transcriptionModel);
  const duration = meeting.status === "recording" ? recordingSeconds(meeting.createdAt, Date.now()) : meeting.durationSeconds;
  const hasNotes = Boolean(edits.notes.trim());
  const shownTab = hasNotes ? tab : "transcript";
  const text = shownVersion === "cleaned" ? edits.cleaned : edits.transcript;
  const setText = (value) => setEdits(shownVersion === "cleaned" ? { ...edits, cleaned: value } : { ...edits, transcript: value });
  const busyOperation = isBusyStatus(meeting.status) || transcribingHere;

  return (
    <div class="meeting-view" data-meeting={meeting.id}>
      <div class="meeting-header">
        <button type="button" class="all-meetings" onClick={onBack}>
          All meetings
        </button>
        {renaming ? (
          <div class="row rename-row">
            <label class="field">
              <span>Meeting title</span>
              <input
                type="text"
                class="rename-field"
                maxLength={TITLE_LIMIT}
                value={edits.title}
                onInput={(event) => setEdits({ ...edits, title: event.currentTarget.value })}
                onKeyDown={(event) => event.key === "Enter" && setRenaming(false)}
              />
            </label>
            <button type="button" class="rename-done" onClick={() => setRenaming(false)}>
              Done
            </button>
            <button
              type="button"
              class="rename-cancel"
              onClick={() => {
                setEdits({ ...edits, title: renameTitle.current });
                setRenaming(false);
              }}
            >
              Cancel rename
            </button>
          </div>
        ) : (
          <h2 class="meeting-heading">{edits.title}</h2>
        )}
        <div class="row">
          <button type="button" class="save-copy" aria-expanded={exporting} onClick={() => setExporting(!exporting)}>
            Save a copy
          </button>
          <details class="meeting-more">
            <summary>More</summary>
            <div class="menu">
              <button
                type="button"
                class="rename"
                disabled={locked}
                onClick={(event) => {
                  renameTitle.current = edits.title;
                  setRenaming(true);
                  event.currentTarget.closest("details").open = false;
                }}
              >
                Rename
              </button>
              <button
                type="button"
                class="transcribe-again-menu"
                disabled={Boolean(blocked)}
                onClick={(event) => {
                  event.currentTarget.closest("details").open = false;
                  onTranscribe(model);
                }}
              >
                Transcribe again…
              </button>
              <button type="button" class="delete-meeting danger" disabled={meeting.status === "recording"} onClick={remove}>
                Delete meeting…
              </button>
            </div>
          </details>
        </div>
        <p class="meeting-line">
          {[meetingDate(meeting.createdAt), formatDuration(duration), sourceLabel(meeting.source), statusLabel(meeting.status)]
            .filter(Boolean)
            .join(" · ")}
        </p>
        {transcribed && <Help className="transcribed-with">{transcribed}</Help>}
      </div>

      {exporting && <ExportDrawer store={store} meeting={meeting} edits={edits} version={shownVersion} dirty={dirty} />}

      {(notice || warnings.length > 0 || stopped || failure) && (
        <section class="meeting-notices" role="status">
          {notice && <p class="missing-audio">{notice}</p>}
          {warnings.map((warning) => (
            <p class="recognition-warning" key={warning}>
              {warning}
            </p>
          ))}
          {stopped && <p class="stopped-line">{stopped}</p>}
          {failure && <p class="field-error transcription-failure">{failure}</p>}
        </section>
      )}

      <section class="card meeting-actions">
        <div class="row">
          <button type="button" class="primary save-meeting" disabled={!dirty || store.busy("meeting-save") || locked} onClick={save}>
            Save changes
          </button>
          {busyOperation && (
            <button type="button" class="cancel-processing" disabled={store.busy("meeting-cancel")} onClick={cancel}>
              {store.busy("meeting-cancel") ? "Cancelling…" : "Cancel processing"}
            </button>
          )}
        </div>
        <div class="transcribe">
          {!meeting.hasTranscript && <Help>Transcribe the recording to put the conversation here.</Help>}
          <div class="row">
            <label class="field">
              <span>Speech model</span>
              <select class="speech-model" value={model} onChange={(event) => setModel(event.currentTarget.value)}>
                {choices.map((choice) => (
                  <option key={choice.id} value={choice.id} disabled={choice.disabled}>
                    {choice.label}
                  </option>
                ))}
                {!choices.some((choice) => choice.id === model) && <option value={model}>{model}</option>}
              </select>
            </label>
            <button type="button" class="link-button" onClick={() => onNavigate("setup", { focus: "meeting" })}>
              Change in Models
            </button>
          </div>
          {meeting.hasTranscript && <Help>Transcribing again replaces the transcript and any cleaned copy. Notes stay saved.</Help>}
          {blocked && <Help className="transcribe-blocked">{blocked}</Help>}
          <button type="button" class="transcribe-meeting" disabled={Boolean(blocked)} onClick={() => onTranscribe(model)}>
            {transcribingHere ? "Transcribing…" : meeting.hasTranscript ? "Transcribe again" : "Transcribe recording"}
          </button>
        </div>
        {meeting.hasTranscript && (
          <div class="clean-up">
            <h3>Clean up the transcript</h3>
            <Help>Removes filler words and repeats, fixes punctuation. The original stays.</Help>
            <button type="button" class="clean-meeting" disabled={locked || dirty || dictating || store.busy("meeting-clean")} onClick={clean}>
              {store.busy("meeting-clean") ? "Cleaning…" : "Clean up"}
            </button>
            {done === "clean" && hasCleaned && <Help>Done. Switch between cleaned and as recognized below.</Help>}
          </div>
        )}
        {meeting.hasTranscript && (
          <div class="process-notes">
            <h3>Process notes</h3>
            <Help>Summary, tasks by person, executive brief or your own instructions.</Help>
            <div class="row">
              <p class="notes-model">{notesModelLine(snapshot.settings, ai, state.modelLibrary?.models)}</p>
              <button type="button" class="link-button" onClick={() => onNavigate("setup", { focus: "notes" })}>
                Change in Models
              </button>
            </div>
            <label class="field">
              <span>Format</span>
              <select class="notes-preset" value={preset} onChange={(event) => setPreset(event.currentTarget.value)}>
                {NOTES_PRESETS.map((entry) => (
                  <option key={entry.id} value={entry.id}>
                    {entry.label}
                  </option>
                ))}
              </select>
            </label>
            {preset === "formattedTranscript" ? (
              <>
                <Help>This format uses its own correction instructions.</Help>
                <Help>Creates an AI-corrected transcript in Notes. Both transcript versions stay available.</Help>
              </>
            ) : (
              <label class="field">
                <span>{preset === "custom" ? "Your instructions" : "Add instructions (optional)"}</span>
                <textarea
                  class="notes-instructions"
                  rows={3}
                  maxLength={INSTRUCTIONS_LIMIT}
                  placeholder="For example, decisions and action items with owners."
                  value={instructions}
                  onInput={(event) => setInstructions(event.currentTarget.value)}
                />
              </label>
            )}
            <button type="button" class="process-notes-button" disabled={locked || dirty || dictating || store.busy("meeting-notes")} onClick={notes}>
              {store.busy("meeting-notes") ? "Writing notes…" : hasNotes ? "Process again" : "Process notes"}
            </button>
            {done === "notes" && <Help>Done. Open the Notes tab, or process again in another format.</Help>}
          </div>
        )}
        {meeting.hasTranscript && (
          <div class="speaker-labels">
            <label class="toggle">
              <input
                type="checkbox"
                class="meeting-speaker-labels"
                checked={meeting.speakerLabels}
                disabled={locked || dictating}
                onChange={(event) => {
                  const wanted = event.currentTarget.checked;
                  // The box shows the record until the core has changed it.
                  event.currentTarget.checked = meeting.speakerLabels;
                  toggleSpeakers(wanted);
                }}
              />
              <span>Speaker labels</span>
            </label>
            <Help>Applies to the transcript, saved copies and new notes.</Help>
          </div>
        )}
      </section>

      <section class="card meeting-content">
        <Tabs tab={shownTab} hasNotes={hasNotes} onTab={setTab} />
        {!hasNotes && <Help className="no-notes">No notes yet. Use Process notes above to create them.</Help>}
        {shownTab === "transcript" ? (
          <div class="transcript-pane" role="tabpanel">
            {hasCleaned && (
              <div class="version-switch" role="radiogroup">
                {[
                  ["cleaned", "Cleaned"],
                  ["recognized", "As recognized"],
                ].map(([id, label]) => (
                  <button type="button" role="radio" key={id} data-version={id} aria-checked={shownVersion === id} onClick={() => setVersion(id)}>
                    {label}
                  </button>
                ))}
              </div>
            )}
            {hasCleaned && <Help>You can edit this version. Original recognition stays in the meeting history.</Help>}
            <TranscriptEditor text={text ?? ""} outages={meeting.audioOutages} readOnly={locked} onChange={setText} />
          </div>
        ) : (
          <div class="notes-pane" role="tabpanel">
            <Help>Generated notes can miss details. Review them against the transcript.</Help>
            <label class="field">
              <span>Notes</span>
              <textarea class="notes-text" rows={14} readOnly={locked} value={edits.notes} onInput={(event) => setEdits({ ...edits, notes: event.currentTarget.value })} />
            </label>
          </div>
        )}
      </section>
    </div>
  );
}

// ---- the page -----------------------------------------------------------------------------------

export function MeetingsPage({ store, state, onNavigate }) {
  const bridge = store.bridge;
  const { snapshot, native } = state;
  const [view, setView] = useState("list");
  const [meetings, setMeetings] = useState(null);
  const [loading, setLoading] = useState(false);
  const [query, setQuery] = useState("");
  const [open, setOpen] = useState(null);
  const [edits, setEdits] = useState(null);
  const [systemAudio, setSystemAudio] = useState(null);
  const [ai, setAi] = useState(null);
  const [title, setTitle] = useState("");
  const [question, setQuestion] = useState(null);
  const [showDefaults, setShowDefaults] = useState(false);
  const [failures, setFailures] = useState({});
  const [transcribing, setTranscribing] = useState(null);
  const alive = useRef(true);
  const answerQuestion = useRef(null);
  const openRequests = useRef(requestCounter());
  const openRef = useRef(open);
  openRef.current = open;
  const editsRef = useRef(edits);
  editsRef.current = edits;
  const transcribingRef = useRef(transcribing);
  transcribingRef.current = transcribing;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (answerQuestion.current) answerQuestion.current(null);
    };
  }, []);

  // Shows `record` as the open meeting; the edits follow it unless the user has changed them.
  const showMeeting = useCallback((record, replaceEdits) => {
    const current = openRef.current;
    const same = current && current.id === record.id;
    const keep = same && !replaceEdits && meetingDirty(current, editsRef.current);
    setOpen(record);
    if (!keep) setEdits(editsOf(record));
  }, []);

  const readMeeting = useCallback(
    async (id, replaceEdits) => {
      const number = openRequests.current.next();
      const record = await commands.getMeeting(bridge, { id });
      if (alive.current && openRequests.current.latest(number)) showMeeting(record, replaceEdits);
      return record;
    },
    [bridge, showMeeting],
  );

  const [requestList] = useState(() =>
    serialLoader(async () => {
      if (!alive.current) return;
      setLoading(true);
      try {
        const list = await commands.listMeetings(bridge);
        if (!alive.current) return;
        setMeetings(list);
        const current = openRef.current;
        // The open meeting follows the list, unless a transcription started here still runs: its
        // record would show the transcript half-replaced.
        if (current && !transcribingRef.current && list.some((entry) => entry.id === current.id)) {
          await readMeeting(current.id, false).catch(() => {});
        }
      } catch (error) {
        if (alive.current) store.setError(errorText(error));
      } finally {
        if (alive.current) setLoading(false);
      }
    }),
  );

  // On open: the list, the AI settings, the model library and the system-audio status.
  const readSystemAudio = useCallback(async () => {
    try {
      const status = await commands.systemAudioStatus(bridge);
      if (alive.current) setSystemAudio(status);
    } catch {
      if (alive.current) setSystemAudio("unsupported");
    }
  }, [bridge]);

  useEffect(() => {
    if (!native) {
      setMeetings([]);
      return undefined;
    }
    commands.getAiSettings(bridge).then(
      (settings) => alive.current && setAi(settings),
      () => {},
    );
    if (state.modelLibrary === null) store.readModelLibrary().catch(() => {});
    readSystemAudio();
    let stop = null;
    let gone = false;
    bridge
      .listen("permission-status", (payload) => {
        if (!payload || payload.kind === "system_audio") readSystemAudio();
      })
      .then((off) => (gone ? off() : (stop = off)));
    const onFocus = () => requestList();
    window.addEventListener("focus", onFocus);
    return () => {
      gone = true;
      if (stop) stop();
      window.removeEventListener("focus", onFocus);
    };
  }, [bridge, native]);

  // The list loads on open and whenever the store's meeting revision rises.
  useEffect(() => {
    if (native) requestList();
  }, [native, state.meetingRevision]);

  usePoll(() => requestList(), LIST_POLL_MS, native && (listNeedsPolling(meetings) || transcribing !== null));
  usePoll(readSystemAudio, SYSTEM_AUDIO_POLL_MS, native && systemAudioUndecided(systemAudio));

  const dirty = meetingDirty(open, edits);
  useEffect(() => store.setDirty(dirty), [store, dirty]);

  // A meeting saved without its automatic title says so, but only after the title had its chance.
  const titleError = open?.error && classify_error(open.error).family === "meeting-title" ? open.error : null;
  useEffect(() => {
    if (!titleError) return undefined;
    const timer = setTimeout(() => store.setError(titleError), TITLE_ERROR_DELAY_MS);
    return () => clearTimeout(timer);
  }, [store, titleError]);

  const recordingNow = Boolean(snapshot.meetingRecording) || open?.status === "recording" || (meetings ?? []).some((entry) => entry.status === "recording");
  const now = useSecondTick(recordingNow);

  const confirmLeaving = async () => !meetingDirty(openRef.current, editsRef.current) || store.confirm(LEAVE_TITLE, LEAVE_DETAIL);

  const openMeeting = async (id) => {
    if (openRef.current?.id !== id && !(await confirmLeaving())) return;
    // Not under a busy key: a second open while the first still loads must win, and the request
    // number keeps the first one's late answer from showing.
    try {
      await readMeeting(id, true);
    } catch (error) {
      if (alive.current) store.setError(errorText(error));
    }
  };

  const closeMeeting = async () => {
    if (!(await confirmLeaving())) return;
    openRequests.current.next();
    setOpen(null);
    setEdits(null);
  };

  const ask = (next) =>
    new Promise((resolve) => {
      answerQuestion.current = (answer) => {
        answerQuestion.current = null;
        setQuestion(null);
        resolve(answer);
      };
      setQuestion(next);
    });

  const openAssistant = () =>
    store.perform("meeting-fix", async () => {
      await commands.permissionAssistant(bridge, { kind: "system_audio", action: "open" });
      await readSystemAudio();
    });

  const chooseSource = async (source) => {
    await store.saveSettings({ meetingSource: source });
    if (needsSystemAudio(source) && systemAudioUndecided(systemAudio)) openAssistant();
  };

  const startRecording = async () => {
    if (!(await confirmLeaving())) return;
    await store.perform("meeting-record", async () => {
      const status = await commands.systemAudioStatus(bridge);
      if (alive.current) setSystemAudio(status);
      const settings = store.state.snapshot.settings;
      let source = settings.meetingSource;
      const asked = startQuestion({ source, systemAudio: status, consentAcknowledged: settings.meetingConsentAcknowledged });
      if (asked) {
        const answer = await ask(asked);
        // Cancelling the question is the user's choice, not a failure.
        if (!answer) return;
        if (answer.kind === "fix") {
          await commands.permissionAssistant(bridge, { kind: "system_audio", action: "open" });
          await readSystemAudio();
          return;
        }
        source = answer.source;
      }
      const changes = startSettingsChanges(store.state.snapshot.settings, source);
      if (changes) {
        const settingsNow = store.state.snapshot.settings;
        store.apply(await commands.saveSettings(bridge, { settings: { ...settingsNow, ...changes } }));
      }
      // The world may have moved while the question was open.
      const latest = store.state.snapshot;
      if (!alive.current || latest.meetingRecording || !DICTATION_IDLE.has(latest.state)) return;
      const started = await commands.startMeeting(bridge, { title: title.trim(), source });
      store.apply(await commands.getSnapshot(bridge));
      if (!alive.current) return;
      setTitle("");
      showMeeting(started, true);
      requestList();
    });
  };

  const importRecording = () =>
    store.perform("meeting-import", async () => {
      const path = await bridge.openFileDialog({
        title: "Import a recording",
        directory: false,
        filters: [{ name: "Audio and video", extensions: IMPORT_EXTENSIONS }],
      });
      if (typeof path !== "string" || !path) return;
      const imported = await commands.importMedia(bridge, { path });
      if (!alive.current) return;
      showMeeting(imported, true);
      requestList();
    });

  const transcribe = (model) => {
    const meeting = openRef.current;
    if (!meeting || transcribingRef.current) return;
    setTranscribing(meeting.id);
    setFailures((known) => ({ ...known, [meeting.id]: null }));
    store
      .perform(
        "meeting-transcribe",
        async () => {
          try {
            const done = await commands.transcribeMeeting(bridge, { id: meeting.id, model });
            if (alive.current && openRef.current?.id === done.id) showMeeting(done, true);
          } catch (error) {
            // The failure stays beside the meeting after the banner is dismissed.
            if (alive.current) setFailures((known) => ({ ...known, [meeting.id]: errorText(error) }));
            throw error;
          }
        },
        undefined,
        { savedRecording: meeting.hasAudio },
      )
      .finally(() => {
        if (!alive.current) return;
        setTranscribing(null);
        requestList();
      });
  };

  // After an action on the open meeting: the record it answered, or a fresh read.
  const reloadOpen = (record, replaceEdits) => {
    if (record) showMeeting(record, replaceEdits);
    else if (openRef.current) readMeeting(openRef.current.id, replaceEdits).catch(() => {});
    requestList();
  };

  const afterDelete = () => {
    openRequests.current.next();
    setOpen(null);
    setEdits(null);
    requestList();
  };

  const switchView = async (next) => {
    if (open && !(await confirmLeaving())) return;
    if (open) {
      openRequests.current.next();
      setOpen(null);
      setEdits(null);
    }
    setView(next);
  };

  let body;
  if (open && edits) {
    body = (
      <MeetingView
        key={open.id}
        store={store}
        state={state}
        meeting={open}
        edits={edits}
        setEdits={setEdits}
        ai={ai}
        failure={failures[open.id] ?? null}
        transcribingHere={transcribing === open.id}
        onTranscribe={transcribe}
        onReload={reloadOpen}
        onBack={closeMeeting}
        onDeleted={afterDelete}
        onNavigate={onNavigate}
      />
    );
  } else if (view === "start") {
    body = snapshot.meetingRecording ? (
      <RecordingCard store={store} state={state} onOpenRecording={openMeeting} />
    ) : (
      <StartCard
        store={store}
        state={state}
        systemAudio={systemAudio}
        title={title}
        onTitle={setTitle}
        onStart={startRecording}
        onImport={importRecording}
        onSource={chooseSource}
        onFix={openAssistant}
      />
    );
  } else {
    body = (
      <MeetingList
        meetings={meetings}
        loading={loading}
        query={query}
        onQuery={setQuery}
        onOpen={openMeeting}
        onStart={() => switchView("start")}
        now={now}
      />
    );
  }

  return (
    <div class="meetings-page" data-view={open ? "meeting" : view}>
      {!open && (
        <div class="meetings-bar">
          <div class="view-switch" role="tablist">
            {[
              ["list", "View meetings"],
              ["start", "Start a meeting"],
            ].map(([id, label]) => (
              <button type="button" role="tab" key={id} data-view={id} aria-selected={view === id} onClick={() => switchView(id)}>
                {label}
              </button>
            ))}
          </div>
          <details class="meetings-more">
            <summary>More</summary>
            <div class="menu">
              <button
                type="button"
                class="open-defaults"
                onClick={(event) => {
                  event.currentTarget.closest("details").open = false;
                  setShowDefaults(!showDefaults);
                }}
              >
                Meeting defaults…
              </button>
              <button
                type="button"
                class="refresh-list"
                onClick={(event) => {
                  event.currentTarget.closest("details").open = false;
                  requestList();
                }}
              >
                Refresh list
              </button>
            </div>
          </details>
        </div>
      )}
      {body}
      {!open && showDefaults && <MeetingDefaults store={store} state={state} onNavigate={onNavigate} />}
      <StartDialog question={question} onAnswer={(answer) => answerQuestion.current?.(answer)} />
    </div>
  );
}
