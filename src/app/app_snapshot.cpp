/*
 * Takes copies of the application state and writes them as JSON in two layouts: the text form in a
 * fixed member order, and the value form with sorted keys, which app_snapshot_to_value also builds
 * as a JSON tree. Publishing runs in one path: build_app_snapshot raises the revision and copies
 * the record under its lock, the copy is written out and sent as an event, and the tray tooltip is
 * then set from the live record. The writers need no lock, since they read only the copy. A new
 * member must be added to each layout by hand.
 */
#include "app/app_snapshot.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <type_traits>
#include <utility>

#include "json/json_append.h"

namespace murmlet {

namespace {

// Both writers answer with this one message, whether the settings or the rest of the snapshot
// could not be written.
constexpr std::string_view kUnwritableSnapshotMessage =
    "The application state could not be written because it holds text that is not valid UTF-8.";

// The text form, written member by member into one span of memory (json_append.h).
struct SnapshotText {
  json::SpanWriter& span;

  // ,"name": (or "name": for the first member of an object), in one step.
  template <std::size_t N>
  void key(const char (&name)[N], bool first = false) {
    // N counts the literal's closing zero byte, which must not reach the output.
    constexpr std::size_t kLength = N - 1;
    // The 4 stands for the comma, two quotes and the colon. For "error" that asks for 5 + 4 = 9
    // bytes, the length of ,"error": in the output. A first member needs one byte less but is held
    // to the same bound, and this single check covers the unchecked writes below.
    if (static_cast<std::size_t>(span.limit - span.at) < kLength + 4) return json::mark_overflow(span);
    if (!first) *span.at++ = ',';
    *span.at++ = '"';
    // Copied without escaping, so a name may hold no quote, backslash or control character.
    std::memcpy(span.at, name, kLength);
    span.at += kLength;
    *span.at++ = '"';
    *span.at++ = ':';
  }
  // Bytes go out as they are; only punctuation and text that is already JSON may pass through
  // here.
  void raw(std::string_view bytes) { json::write_raw(span, bytes); }
  void null() { json::write_null(span); }
  void text(std::string_view value) { json::write_string(span, value); }
  void optional_text(const std::optional<std::string>& value) { value ? text(*value) : null(); }
  void number(std::uint64_t value) { json::write_unsigned(span, value); }
  void optional_number(const std::optional<std::uint64_t>& value) { value ? number(*value) : null(); }
  void boolean(bool value) { json::write_bool(span, value); }
  // The float is passed on at 32 bits, while the value form widens it first. Widened, 0.1f is
  // about 0.1000000015, so the two forms can show different digits.
  void level(float value) { json::write_float32(span, value); }
  void texts(const std::vector<std::string>& values) {
    raw("[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The comma goes before each element but the first, so an empty list gives [] and no comma
      // trails.
      if (i > 0) raw(",");
      text(values[i]);
    }
    raw("]");
  }
};

// Writes the state name first, then the members that belong to the current phase. Idle and
// checking add none, so they come out as an object with state alone.
void write_update_phase(SnapshotText& w, const UpdatePhase& phase) {
  w.raw("{");
  w.key("state", true);
  w.text(update_phase_name(phase));
  // std::visit picks the overload for the phase held. A new alternative in UpdatePhase needs an
  // overload here before the code compiles, and the same goes for the visitors of the value form.
  struct Members {
    SnapshotText& w;
    void operator()(const UpdateIdle&) const {}
    void operator()(const UpdateChecking&) const {}
    void operator()(const UpdateAvailable& available) const {
      w.key("version");
      w.text(available.version);
      w.key("notes");
      w.optional_text(available.notes);
      w.key("size");
      w.optional_number(available.size);
    }
    void operator()(const UpdateDownloading& downloading) const {
      w.key("percent");
      if (downloading.percent) {
        w.number(*downloading.percent);
      } else {
        w.null();
      }
    }
    void operator()(const UpdateReady& ready) const {
      w.key("version");
      w.text(ready.version);
      w.key("notes");
      w.optional_text(ready.notes);
    }
    void operator()(const UpdateFailed& failed) const {
      w.key("message");
      w.text(failed.message);
    }
  };
  std::visit(Members{w}, phase);
  w.raw("}");
}

void write_update_status(SnapshotText& w, const UpdateStatus& update) {
  w.raw("{");
  w.key("currentVersion", true);
  w.text(update.current_version);
  w.key("status");
  write_update_phase(w, update.status);
  w.key("restartBlockedReason");
  w.optional_text(update.restart_blocked_reason);
  w.key("installing");
  w.boolean(update.installing);
  w.key("noticeDismissed");
  w.boolean(update.notice_dismissed);
  w.raw("}");
}

// The same nine members appear sorted in write_model_value and once more in app_snapshot_to_value;
// a change here has to be made in all three.
void write_model(SnapshotText& w, const Model& model) {
  w.raw("{");
  w.key("id", true);
  w.text(model.id);
  w.key("name");
  w.text(model.name);
  w.key("kind");
  w.text(model_kind_name(model.kind));
  w.key("ready");
  w.boolean(model.ready);
  w.key("state");
  w.text(model.state);
  w.key("description");
  w.text(model.description);
  w.key("sizeBytes");
  w.number(model.size_bytes);
  w.key("installable");
  w.boolean(model.installable);
  w.key("removable");
  w.boolean(model.removable);
  w.raw("}");
}

void write_device(SnapshotText& w, const InputDevice& device) {
  w.raw("{");
  w.key("id", true);
  w.text(device.id);
  w.key("name");
  w.text(device.name);
  w.key("isDefault");
  w.boolean(device.is_default);
  w.raw("}");
}

// A guess of the text form's size: every text once plus room for its escapes, so that the
// writing rarely has to start over with more room (json::append_with).
std::size_t estimated_text_size(const AppState& s) {
  // The fixed 4096 bytes pay for keys, punctuation, numbers and the short texts not added below,
  // such as the version and the platform. The settings are not counted either; the callers add
  // their length.
  std::size_t size = 4096;
  // Two more bytes for the quotes: a text of 100 bytes counts as 102.
  auto add = [&size](std::string_view text) { size += text.size() + 2; };
  auto add_optional = [&](const std::optional<std::string>& text) {
    if (text) add(*text);
  };
  for (const std::string* text : {&s.original_text, &s.output_text, &s.interim_text, &s.preview_text}) add(*text);
  for (const auto* text :
       {&s.delivery_notice, &s.pre_model_text, &s.publication_stage, &s.guard_reason, &s.cleanup_status,
        &s.meeting_system_audio, &s.error, &s.active_meeting_id, &s.update.restart_blocked_reason}) {
    add_optional(*text);
  }
  if (s.recognition_progress) add(s.recognition_progress->stage);
  for (const std::string& text : s.recognition_warnings) add(text);
  for (const std::string& text : s.meeting_source_status) add(text);
  std::visit(
      [&](const auto& phase) {
        using Phase = std::decay_t<decltype(phase)>;
        // The other phases write no text of their own. A new phase with text would still compile
        // but go uncounted until it is added.
        if constexpr (std::is_same_v<Phase, UpdateAvailable> || std::is_same_v<Phase, UpdateReady>) {
          add(phase.version);
          add_optional(phase.notes);
        } else if constexpr (std::is_same_v<Phase, UpdateFailed>) {
          add(phase.message);
        }
      },
      s.update.status);
  for (const Model& model : s.models) {
    // The names, quotes, punctuation and three booleans of a model take up to 122 bytes without
    // its contents. That leaves 38 for the kind, at most 20 digits of sizeBytes and the comma.
    size += 160 + model.id.size() + model.name.size() + model.state.size() + model.description.size();
  }
  for (const InputDevice& device : s.devices) size += 48 + device.id.size() + device.name.size();
  // One sixteenth on top allows for escapes. With an idle update and all texts and lists empty or
  // absent, the sum is 4096 + 4 * 2 = 4104, and 4104 + 256 = 4360 is returned.
  return size + size / 16;
}

json::Value text_value_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// An overload for numbers despite the name; a stored 0 stays 0 and only an absent number turns
// into null.
json::Value text_value_or_null(const std::optional<std::uint64_t>& number) {
  return number ? json::Value(*number) : json::Value(nullptr);
}

// Widened to 64 bits, as the control socket has always shown levels.
json::Value level_value(float level) {
  return std::isfinite(level) ? json::Value(static_cast<double>(level)) : json::Value(nullptr);
}

json::Value update_phase_value(const UpdatePhase& phase) {
  json::Value value = json::Value::object();
  value["state"] = update_phase_name(phase);
  struct Members {
    json::Value& value;
    void operator()(const UpdateIdle&) const {}
    void operator()(const UpdateChecking&) const {}
    void operator()(const UpdateAvailable& available) const {
      value["version"] = available.version;
      value["notes"] = text_value_or_null(available.notes);
      value["size"] = text_value_or_null(available.size);
    }
    void operator()(const UpdateDownloading& downloading) const {
      value["percent"] = downloading.percent ? json::Value(*downloading.percent) : json::Value(nullptr);
    }
    void operator()(const UpdateReady& ready) const {
      value["version"] = ready.version;
      value["notes"] = text_value_or_null(ready.notes);
    }
    void operator()(const UpdateFailed& failed) const { value["message"] = failed.message; }
  };
  std::visit(Members{value}, phase);
  return value;
}

// Expects settings to be complete JSON already. Members come as a key followed by its value, and
// only the first key of an object passes true, which leaves out the comma before it.
void write_snapshot_text(SnapshotText& w, const AppState& s, std::string_view settings) {
  w.raw("{");
  w.key("revision", true);
  w.number(s.revision);
  w.key("meetingsRevision");
  w.number(s.meetings_revision);
  w.key("sessionId");
  w.optional_number(s.session_id);
  w.key("tabVisible");
  w.boolean(s.tab_visible);
  w.key("tabExpanded");
  w.boolean(s.tab_expanded);
  w.key("tabTemporary");
  w.boolean(s.tab_temporary);
  w.key("canCopyLast");
  w.boolean(s.can_copy_last);
  w.key("deliveryNotice");
  w.optional_text(s.delivery_notice);
  w.key("resultSessionId");
  w.optional_number(s.result_session_id);
  w.key("recognitionCompleteness");
  // Absent means null; a value other than Complete is written as "incomplete".
  if (s.recognition_completeness) {
    w.text(*s.recognition_completeness == RecognitionCompleteness::Complete ? "complete" : "incomplete");
  } else {
    w.null();
  }
  w.key("recognitionWarnings");
  w.texts(s.recognition_warnings);
  w.key("settings");
  // Spliced in unquoted; passing it to text would turn the object into one long string.
  w.raw(settings);
  w.key("recognitionProgress");
  if (s.recognition_progress) {
    w.raw("{");
    w.key("stage", true);
    w.text(s.recognition_progress->stage);
    w.key("elapsedMs");
    w.number(s.recognition_progress->elapsed_ms);
    w.raw("}");
  } else {
    w.null();
  }
  w.key("state");
  w.text(dictation_state_name(s.state));
  w.key("originalText");
  w.text(s.original_text);
  w.key("outputText");
  w.text(s.output_text);
  w.key("preModelText");
  w.optional_text(s.pre_model_text);
  w.key("publicationStage");
  w.optional_text(s.publication_stage);
  w.key("guardReason");
  w.optional_text(s.guard_reason);
  w.key("cleanupStatus");
  w.optional_text(s.cleanup_status);
  w.key("interimText");
  w.text(s.interim_text);
  w.key("previewText");
  w.text(s.preview_text);
  w.key("audioLevel");
  w.level(s.audio_level);
  w.key("meetingLevels");
  if (s.meeting_levels) {
    w.raw("{");
    w.key("microphone", true);
    w.level(s.meeting_levels->microphone);
    w.key("system");
    w.level(s.meeting_levels->system);
    w.raw("}");
  } else {
    w.null();
  }
  w.key("meetingSourceStatus");
  w.texts(s.meeting_source_status);
  w.key("meetingSystemAudio");
  w.optional_text(s.meeting_system_audio);
  w.key("error");
  w.optional_text(s.error);
  w.key("models");
  w.raw("[");
  for (std::size_t i = 0; i < s.models.size(); ++i) {
    if (i > 0) w.raw(",");
    write_model(w, s.models[i]);
  }
  w.raw("]");
  w.key("devices");
  w.raw("[");
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    if (i > 0) w.raw(",");
    write_device(w, s.devices[i]);
  }
  w.raw("]");
  w.key("meetingRecording");
  w.boolean(s.meeting_recording);
  w.key("activeMeetingId");
  w.optional_text(s.active_meeting_id);
  w.key("capabilities");
  w.raw("{");
  w.key("autoPaste", true);
  w.boolean(s.capabilities.auto_paste);
  w.key("systemAudio");
  w.boolean(s.capabilities.system_audio);
  w.key("systemAudioStatus");
  w.text(permission_state_name(s.capabilities.system_audio_status));
  w.key("globalShortcut");
  w.boolean(s.capabilities.global_shortcut);
  w.key("platform");
  w.text(s.capabilities.platform);
  w.raw("}");
  w.key("version");
  w.text(s.version);
  w.key("update");
  write_update_status(w, s.update);
  w.raw("}");
}

// ---- Value form, written directly ------------------------------------------------------------
// The members of every object in ascending byte order of their keys, as a generic JSON value
// keeps them, and the levels with the digits the generic writer gives the widened double.

// A level widened to 64 bits, in the generic writer's own digits (which are not always the
// shortest), or null when not finite.
std::string widened_level_text(float level) {
  // The check comes before the widening because the result is spliced in raw and must be valid
  // JSON in itself.
  if (!std::isfinite(level)) return "null";
  return json::write_compact(json::Value(static_cast<double>(level))).value_or("null");
}

// Level texts made before the writing begins, so that a second attempt with more room does not
// make them again. microphone and system stay empty when the snapshot has no meeting levels, and
// the writer does not read them then.
struct ValueLevels {
  std::string audio;
  std::string microphone;
  std::string system;
};

// The state has to stand at its sorted place, which depends on the phase: after notes and size but
// before version when an update is available, after percent while downloading, and after message
// on failure. Each overload therefore writes it itself.
void write_update_phase_value(SnapshotText& w, const UpdatePhase& phase) {
  w.raw("{");
  struct Members {
    SnapshotText& w;
    std::string_view state;
    // first is true only where state is the sole member and no comma may come before it.
    void state_member(bool first) const {
      w.key("state", first);
      w.text(state);
    }
    void operator()(const UpdateIdle&) const { state_member(true); }
    void operator()(const UpdateChecking&) const { state_member(true); }
    void operator()(const UpdateAvailable& available) const {
      w.key("notes", true);
      w.optional_text(available.notes);
      w.key("size");
      w.optional_number(available.size);
      state_member(false);
      w.key("version");
      w.text(available.version);
    }
    void operator()(const UpdateDownloading& downloading) const {
      w.key("percent", true);
      if (downloading.percent) {
        w.number(*downloading.percent);
      } else {
        w.null();
      }
      state_member(false);
    }
    void operator()(const UpdateReady& ready) const {
      w.key("notes", true);
      w.optional_text(ready.notes);
      state_member(false);
      w.key("version");
      w.text(ready.version);
    }
    void operator()(const UpdateFailed& failed) const {
      w.key("message", true);
      w.text(failed.message);
      state_member(false);
    }
  };
  std::visit(Members{w, update_phase_name(phase)}, phase);
  w.raw("}");
}

void write_model_value(SnapshotText& w, const Model& model) {
  w.raw("{");
  w.key("description", true);
  w.text(model.description);
  w.key("id");
  w.text(model.id);
  w.key("installable");
  w.boolean(model.installable);
  w.key("kind");
  w.text(model_kind_name(model.kind));
  w.key("name");
  w.text(model.name);
  w.key("ready");
  w.boolean(model.ready);
  w.key("removable");
  w.boolean(model.removable);
  w.key("sizeBytes");
  w.number(model.size_bytes);
  w.key("state");
  w.text(model.state);
  w.raw("}");
}

void write_device_value(SnapshotText& w, const InputDevice& device) {
  w.raw("{");
  w.key("id", true);
  w.text(device.id);
  w.key("isDefault");
  w.boolean(device.is_default);
  w.key("name");
  w.text(device.name);
  w.raw("}");
}

// Keys must be kept in ascending byte order by hand, since nothing here sorts them. Capitals come
// before small letters: meetingSourceStatus and meetingSystemAudio precede meetingsRevision, as S
// is 0x53 and s is 0x73. sorted_settings and the nested objects have to follow the same rule.
void write_snapshot_value_text(SnapshotText& w, const AppState& s, std::string_view sorted_settings,
                               const ValueLevels& levels) {
  w.raw("{");
  w.key("activeMeetingId", true);
  w.optional_text(s.active_meeting_id);
  w.key("audioLevel");
  w.raw(levels.audio);
  w.key("canCopyLast");
  w.boolean(s.can_copy_last);
  w.key("capabilities");
  w.raw("{");
  w.key("autoPaste", true);
  w.boolean(s.capabilities.auto_paste);
  w.key("globalShortcut");
  w.boolean(s.capabilities.global_shortcut);
  w.key("platform");
  w.text(s.capabilities.platform);
  w.key("systemAudio");
  w.boolean(s.capabilities.system_audio);
  w.key("systemAudioStatus");
  w.text(permission_state_name(s.capabilities.system_audio_status));
  w.raw("}");
  w.key("cleanupStatus");
  w.optional_text(s.cleanup_status);
  w.key("deliveryNotice");
  w.optional_text(s.delivery_notice);
  w.key("devices");
  w.raw("[");
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    if (i > 0) w.raw(",");
    write_device_value(w, s.devices[i]);
  }
  w.raw("]");
  w.key("error");
  w.optional_text(s.error);
  w.key("guardReason");
  w.optional_text(s.guard_reason);
  w.key("interimText");
  w.text(s.interim_text);
  w.key("meetingLevels");
  // Tests the same optional as the caller that filled levels, so the empty strings are not
  // written.
  if (s.meeting_levels) {
    w.raw("{");
    w.key("microphone", true);
    w.raw(levels.microphone);
    w.key("system");
    w.raw(levels.system);
    w.raw("}");
  } else {
    w.null();
  }
  w.key("meetingRecording");
  w.boolean(s.meeting_recording);
  w.key("meetingSourceStatus");
  w.texts(s.meeting_source_status);
  w.key("meetingSystemAudio");
  w.optional_text(s.meeting_system_audio);
  w.key("meetingsRevision");
  w.number(s.meetings_revision);
  w.key("models");
  w.raw("[");
  for (std::size_t i = 0; i < s.models.size(); ++i) {
    if (i > 0) w.raw(",");
    write_model_value(w, s.models[i]);
  }
  w.raw("]");
  w.key("originalText");
  w.text(s.original_text);
  w.key("outputText");
  w.text(s.output_text);
  w.key("preModelText");
  w.optional_text(s.pre_model_text);
  w.key("previewText");
  w.text(s.preview_text);
  w.key("publicationStage");
  w.optional_text(s.publication_stage);
  w.key("recognitionCompleteness");
  if (s.recognition_completeness) {
    w.text(*s.recognition_completeness == RecognitionCompleteness::Complete ? "complete" : "incomplete");
  } else {
    w.null();
  }
  w.key("recognitionProgress");
  if (s.recognition_progress) {
    w.raw("{");
    w.key("elapsedMs", true);
    w.number(s.recognition_progress->elapsed_ms);
    w.key("stage");
    w.text(s.recognition_progress->stage);
    w.raw("}");
  } else {
    w.null();
  }
  w.key("recognitionWarnings");
  w.texts(s.recognition_warnings);
  w.key("resultSessionId");
  w.optional_number(s.result_session_id);
  w.key("revision");
  w.number(s.revision);
  w.key("sessionId");
  w.optional_number(s.session_id);
  w.key("settings");
  w.raw(sorted_settings);
  w.key("state");
  w.text(dictation_state_name(s.state));
  w.key("tabExpanded");
  w.boolean(s.tab_expanded);
  w.key("tabTemporary");
  w.boolean(s.tab_temporary);
  w.key("tabVisible");
  w.boolean(s.tab_visible);
  w.key("update");
  // Written in place because write_update_status follows the order of the text form. Here
  // installing and noticeDismissed move ahead of restartBlockedReason and status.
  w.raw("{");
  w.key("currentVersion", true);
  w.text(s.update.current_version);
  w.key("installing");
  w.boolean(s.update.installing);
  w.key("noticeDismissed");
  w.boolean(s.update.notice_dismissed);
  w.key("restartBlockedReason");
  w.optional_text(s.update.restart_blocked_reason);
  w.key("status");
  write_update_phase_value(w, s.update.status);
  w.raw("}");
  w.key("version");
  w.text(s.version);
  w.raw("}");
}

}  // namespace

// Copies the live record and fills in the update status. Two locks are involved, and the first is
// released before the second is taken, so the two are never held together here. The update status
// goes into the copy only; the live record's own update member is not touched.
Result<AppState> build_app_snapshot(const SnapshotSources& sources) {
  // The lambda bounds the life of the guard. It also confines MURMLET_TRY's early return, which is
  // why the result is checked once more below.
  Result<AppState> snapshot = [&]() -> Result<AppState> {
    auto guard = MURMLET_TRY(lock_app_state(sources.app_state));
    AppState& state = *guard;
    // Raised on the live record, so a snapshot built later carries a higher number. At the largest
    // 64-bit value it stays put instead of wrapping to 0, which would look older than everything
    // before. A failure at the updater lock below still uses up a number, so gaps can occur.
    if (state.revision < std::numeric_limits<std::uint64_t>::max()) ++state.revision;
    state.meetings_revision = sources.store.revision->load(std::memory_order_acquire);
    return state;
  }();
  if (!snapshot) return snapshot;

  auto updater = MURMLET_TRY(lock_update_state(sources.updater));
  snapshot->update = build_update_status(*updater);
  return snapshot;
}

Result<void> write_app_snapshot_json(const AppState& snapshot, std::string& out) {
  // A small record of its own: the settings writer keeps its key order and value names.
  std::optional<std::string> settings = json::write_compact(settings_to_json(snapshot.settings));
  if (!settings) return fail(std::string(kUnwritableSnapshotMessage));
  // The writing may run more than once when the estimate proves too small, so each run starts with
  // a new SnapshotText and changes nothing but the span.
  bool written = json::append_with(out, estimated_text_size(snapshot) + settings->size(), [&](json::SpanWriter& span) {
    SnapshotText w{span};
    write_snapshot_text(w, snapshot, *settings);
  });
  if (!written) return fail(std::string(kUnwritableSnapshotMessage));
  return ok();
}

Result<std::string> app_snapshot_to_json(AppState snapshot) {
  std::string text;
  MURMLET_TRY_VOID(write_app_snapshot_json(snapshot, text));
  return text;
}

Result<void> write_app_snapshot_value_json(const AppState& snapshot, std::string& out) {
  // The settings are a small record: the generic writer sorts their keys as the value form does.
  std::optional<std::string> settings = json::write_compact(json::Value(settings_to_json(snapshot.settings)));
  if (!settings) return fail(std::string(kUnwritableSnapshotMessage));
  ValueLevels levels{.audio = widened_level_text(snapshot.audio_level)};
  if (snapshot.meeting_levels) {
    levels.microphone = widened_level_text(snapshot.meeting_levels->microphone);
    levels.system = widened_level_text(snapshot.meeting_levels->system);
  }
  bool written = json::append_with(out, estimated_text_size(snapshot) + settings->size(), [&](json::SpanWriter& span) {
    SnapshotText w{span};
    write_snapshot_value_text(w, snapshot, *settings, levels);
  });
  if (!written) return fail(std::string(kUnwritableSnapshotMessage));
  return ok();
}

Result<std::string> app_snapshot_to_value_json(AppState snapshot) {
  std::string text;
  MURMLET_TRY_VOID(write_app_snapshot_value_json(snapshot, text));
  return text;
}

// Builds the value form as a tree instead of text. The snapshot is taken by value so that its
// longer texts can be moved out; once moved, a member of s must not be read again.
Result<json::Value> app_snapshot_to_value(AppState s) {
  json::Value value = json::Value::object();
  value["revision"] = s.revision;
  value["meetingsRevision"] = s.meetings_revision;
  value["sessionId"] = text_value_or_null(s.session_id);
  value["tabVisible"] = s.tab_visible;
  value["tabExpanded"] = s.tab_expanded;
  value["tabTemporary"] = s.tab_temporary;
  value["canCopyLast"] = s.can_copy_last;
  value["deliveryNotice"] = text_value_or_null(s.delivery_notice);
  value["resultSessionId"] = text_value_or_null(s.result_session_id);
  value["recognitionCompleteness"] =
      s.recognition_completeness ? completeness_json_value(*s.recognition_completeness) : json::Value(nullptr);
  value["recognitionWarnings"] = std::move(s.recognition_warnings);
  value["settings"] = json::Value(settings_to_json(s.settings));
  if (s.recognition_progress) {
    value["recognitionProgress"] = {{"stage", std::move(s.recognition_progress->stage)},
                                    {"elapsedMs", s.recognition_progress->elapsed_ms}};
  } else {
    value["recognitionProgress"] = nullptr;
  }
  value["state"] = dictation_state_name(s.state);
  value["originalText"] = std::move(s.original_text);
  value["outputText"] = std::move(s.output_text);
  value["preModelText"] = text_value_or_null(s.pre_model_text);
  value["publicationStage"] = text_value_or_null(s.publication_stage);
  value["guardReason"] = text_value_or_null(s.guard_reason);
  value["cleanupStatus"] = text_value_or_null(s.cleanup_status);
  value["interimText"] = std::move(s.interim_text);
  value["previewText"] = std::move(s.preview_text);
  value["audioLevel"] = level_value(s.audio_level);
  if (s.meeting_levels) {
    value["meetingLevels"] = {{"microphone", level_value(s.meeting_levels->microphone)},
                              {"system", level_value(s.meeting_levels->system)}};
  } else {
    value["meetingLevels"] = nullptr;
  }
  value["meetingSourceStatus"] = std::move(s.meeting_source_status);
  value["meetingSystemAudio"] = text_value_or_null(s.meeting_system_audio);
  value["error"] = text_value_or_null(s.error);
  json::Value models = json::Value::array();
  for (Model& model : s.models) {
    models.push_back({{"id", std::move(model.id)},
                      {"name", std::move(model.name)},
                      {"kind", model_kind_name(model.kind)},
                      {"ready", model.ready},
                      {"state", std::move(model.state)},
                      {"description", std::move(model.description)},
                      {"sizeBytes", model.size_bytes},
                      {"installable", model.installable},
                      {"removable", model.removable}});
  }
  value["models"] = std::move(models);
  json::Value devices = json::Value::array();
  for (InputDevice& device : s.devices) {
    devices.push_back(
        {{"id", std::move(device.id)}, {"name", std::move(device.name)}, {"isDefault", device.is_default}});
  }
  value["devices"] = std::move(devices);
  value["meetingRecording"] = s.meeting_recording;
  value["activeMeetingId"] = text_value_or_null(s.active_meeting_id);
  value["capabilities"] = {{"autoPaste", s.capabilities.auto_paste},
                           {"systemAudio", s.capabilities.system_audio},
                           {"systemAudioStatus", permission_state_name(s.capabilities.system_audio_status)},
                           {"globalShortcut", s.capabilities.global_shortcut},
                           {"platform", std::move(s.capabilities.platform)}};
  value["version"] = std::move(s.version);
  value["update"] = {{"currentVersion", std::move(s.update.current_version)},
                     {"status", update_phase_value(s.update.status)},
                     {"restartBlockedReason", text_value_or_null(s.update.restart_blocked_reason)},
                     {"installing", s.update.installing},
                     {"noticeDismissed", s.update.notice_dismissed}};
  return value;
}

// A running meeting recording hides the dictation state: with state Error and meeting_recording
// set, the label is still "Meeting recording".
std::string_view tray_state_label(const AppState& state) {
  if (state.meeting_recording) return "Meeting recording";
  // The switch has no default, which lets the compiler warn about an enumerator without a label.
  // The return below serves a value outside the enumerators.
  switch (state.state) {
    case DictationState::Idle: return "Idle";
    case DictationState::Loading: return "Preparing transcription";
    case DictationState::Listening: return "Listening";
    case DictationState::Finishing: return "Finishing";
    case DictationState::Cleaning: return "Cleaning up text";
    case DictationState::Error: return "Needs attention";
  }
  return "Idle";
}

std::string tray_tooltip_text(const AppState& state) {
  return fmt::format("Murmlet \u00B7 {} \u00B7 {}", state.settings.hotkey, tray_state_label(state));
}

void publish_app_state(const SnapshotSources& sources, const shell::EventSink& sink) {
  Result<AppState> snapshot = build_app_snapshot(sources);
  if (!snapshot) return;
  publish_app_snapshot(sources, *snapshot, sink);
}

// Takes a snapshot that is already built, so the revision does not rise again. The tooltip does
// not depend on the event: if the text cannot be written the event is left out, yet the tooltip is
// still refreshed.
void publish_app_snapshot(const SnapshotSources& sources, const AppState& snapshot, const shell::EventSink& sink) {
  // The tab menu's height follows the snapshot, before the pages hear of it.
  shell::run_snapshot_hook(sink, snapshot);

  // Core listeners that read only a few members take them from the record itself.
  std::string text;
  if (write_app_snapshot_json(snapshot, text)) (void)shell::emit_snapshot_event(sink, kAppStateEvent, text, snapshot);

  // Read from the live record after sending, so it may show a state newer than the snapshot.
  std::optional<std::string> tooltip;
  // The guard lives as long as the if statement. The tooltip text is made under the lock and the
  // shell is called without it.
  if (auto guard = lock(sources.app_state)) tooltip = tray_tooltip_text(**guard);
  if (tooltip) (void)shell::set_tray_tooltip(sink, kTrayItemId, *tooltip);
}

// The caller gets the very snapshot that was sent, with the same revision; building another for
// the answer would raise it again. If building fails, the error is returned and nothing is sent.
Result<AppState> publish_and_answer_snapshot(const SnapshotSources& sources, const shell::EventSink& sink) {
  AppState snapshot = MURMLET_TRY(build_app_snapshot(sources));
  publish_app_snapshot(sources, snapshot, sink);
  return snapshot;
}

void set_app_message_and_publish(const SnapshotSources& sources, const shell::EventSink& sink, std::string text) {
  // The lock has to end with this statement, because publish_app_state locks the same record
  // again. If it cannot be taken, the text is dropped and publishing is still tried.
  if (auto guard = lock(sources.app_state)) (**guard).error = std::move(text);
  publish_app_state(sources, sink);
}

}  // namespace murmlet
