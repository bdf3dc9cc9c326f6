/*
 * Reads, checks, migrates and stores the user's settings as a versioned JSON file in the data
 * folder. Reading runs from the raw document through deserialize_settings and validate_settings,
 * and may write the file back once to record the meeting-source migration. Storing validates
 * first, then compares with the file's current settings to advance the revision counters, removes
 * dictation traces and replaces the file. Every path that reads or writes the file holds the data
 * store lock, which the public entry points take and read_settings_file expects.
 * load_settings_at_start adds a fallback that sets an unusable file aside and goes on with
 * defaults.
 */
#include "store/settings.h"

#include <array>
#include <fmt/format.h>

#include "base/text_utf8.h"
#include "platform/files.h"
#include "store/openrouter_model_id.h"

namespace murmlet {

namespace fs = std::filesystem;
using json::EnumName;

namespace {

// These name tables serve both directions, decoding in deserialize_settings and writing in
// settings_to_json. Changing a text here therefore also changes which existing files can still be
// read.
constexpr std::array<EnumName<SetupProfile>, 4> kSetupProfileNames = {{
    {"accurate", SetupProfile::Accurate},
    {"balanced", SetupProfile::Balanced},
    {"light", SetupProfile::Light},
    {"custom", SetupProfile::Custom},
}};
constexpr std::array<EnumName<Theme>, 2> kThemeNames = {{{"fog", Theme::Fog}, {"slate", Theme::Slate}}};
constexpr std::array<EnumName<CleanupMode>, 3> kCleanupModeNames = {{
    {"clean", CleanupMode::Clean},
    {"original", CleanupMode::Original},
    {"format", CleanupMode::Format},
}};
constexpr std::array<EnumName<HotkeyMode>, 2> kHotkeyModeNames = {
    {{"toggle", HotkeyMode::Toggle}, {"hold", HotkeyMode::Hold}}};
constexpr std::array<EnumName<TextAcceleration>, 2> kTextAccelerationNames = {{
    {"auto", TextAcceleration::Auto},
    {"cpu", TextAcceleration::Cpu},
}};
constexpr std::array<EnumName<MemoryMode>, 2> kMemoryModeNames = {{
    {"overlap", MemoryMode::Overlap},
    {"sequential", MemoryMode::Sequential},
}};
constexpr std::array<EnumName<ModelRetention>, 4> kModelRetentionNames = {{
    {"immediately", ModelRetention::Immediately},
    {"10m", ModelRetention::TenMinutes},
    {"30m", ModelRetention::ThirtyMinutes},
    {"exit", ModelRetention::Exit},
}};

// The byte limits are compared with std::string::size, so a character outside ASCII uses up more
// than one: "é" takes two in UTF-8.
constexpr std::size_t kHotkeyMaxBytes = 128;
constexpr std::size_t kModelIdMaxBytes = 256;
constexpr std::size_t kProofreaderModelsMax = 4000;
constexpr std::size_t kMicrophoneIdMaxBytes = 1024;

json::Decoded<std::map<std::string, std::string>> decode_string_map(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::DecodeError{json::Pointer(), "expected an object of strings"});
  std::map<std::string, std::string> map;
  for (const auto& [key, member] : value.items()) {
    auto text = json::decode_string(member);
    // The key goes into the error's pointer, so {"a": 1} is reported at /a rather than at the
    // whole map.
    if (!text) return std::unexpected(json::DecodeError{json::Pointer() / key, std::move(text.error().reason)});
    map.emplace(key, std::move(*text));
  }
  return map;
}

// Looser than is_openrouter_model_id: no "/" is needed, so "local-rules" passes here and would
// fail there.
bool is_valid_model_id(std::string_view id) {
  return !id.empty() && id.size() <= kModelIdMaxBytes && !has_control_character(id);
}

fs::path settings_path(const DataStore& store) { return data_root(store) / "settings.json"; }

}  // namespace

Settings default_settings() { return Settings{}; }

Settings clone_settings(const Settings& settings) { return settings; }

std::optional<std::uint32_t> model_retention_seconds(ModelRetention retention) {
  switch (retention) {
    case ModelRetention::Immediately: return 0;
    case ModelRetention::TenMinutes: return 600;
    case ModelRetention::ThirtyMinutes: return 1800;
    // Exit has no duration, and the absent value says so; it must not be confused with 0, which
    // stands for Immediately.
    case ModelRetention::Exit: return std::nullopt;
  }
  // Reached only by a value outside the enumerators, which then gets the same answer as Exit.
  return std::nullopt;
}

std::string_view setup_profile_name(SetupProfile profile) {
  return json::enum_text<SetupProfile>(profile, kSetupProfileNames);
}
std::string_view hotkey_mode_name(HotkeyMode mode) { return json::enum_text<HotkeyMode>(mode, kHotkeyModeNames); }

json::Decoded<Settings> deserialize_settings(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::DecodeError{json::Pointer(), "expected struct Settings"});
  Settings s;
  // Both flags are cleared before the members are read, so a file that lacks them is not taken for
  // one already migrated. read_settings_file relies on this to run the meeting-source step on
  // older files.
  s.meeting_source_migrated = false;
  s.system_audio_default_applied = false;
  // Members are read in ascending key order, so the first problem reported is the first key's.
  json::ObjectReader r(value);
  r.optional("asrModel", s.asr_model);
  r.optional("audioCues", s.audio_cues);
  r.optional("autoMeetingTitles", s.auto_meeting_titles);
  r.optional("autoPaste", s.auto_paste);
  r.optional("autoStopSeconds", s.auto_stop_seconds);
  r.optional("cleanupMode", s.cleanup_mode, kCleanupModeNames);
  r.optional("cleanupModel", s.cleanup_model);
  r.optional("cleanupTrial", s.cleanup_trial);
  r.optional("componentAcknowledgments", s.component_acknowledgments, decode_string_map);
  r.optional("cursorIndicator", s.cursor_indicator);
  r.optional("doNotSaveDictations", s.do_not_save_dictations);
  r.optional("hotkey", s.hotkey);
  r.optional("hotkeyMode", s.hotkey_mode, kHotkeyModeNames);
  r.optional("launchAtLogin", s.launch_at_login);
  r.optional("learnFromCorrections", s.learn_from_corrections);
  r.optional("livePreview", s.live_preview);
  r.optional("material", s.material);
  r.optional("meetingAsrModel", s.meeting_asr_model);
  r.optional("meetingConsentAcknowledged", s.meeting_consent_acknowledged);
  r.optional("meetingSource", s.meeting_source);
  r.optional("meetingSourceMigrated", s.meeting_source_migrated);
  r.optional("meetingSpeakerLabels", s.meeting_speaker_labels);
  r.optional("memoryMode", s.memory_mode, kMemoryModeNames);
  // Null has to be accepted here because settings_to_json writes an unset microphone as null; the
  // same holds for setupProfile and termsAcceptedAt.
  r.optional("microphone", s.microphone, json::Null::Allowed);
  r.optional("modelRetention", s.model_retention, kModelRetentionNames);
  r.optional("notesModel", s.notes_model);
  r.optional("proofreader", s.proofreader);
  r.optional("proofreaderModel", s.proofreader_model);
  r.optional("proofreaderTrainingModels", s.proofreader_training_models);
  r.optional("punctuationRecommendationAcknowledged", s.punctuation_recommendation_acknowledged);
  r.optional("punctuationV2RecommendationAcknowledged", s.punctuation_v2_recommendation_acknowledged);
  r.optional("setupProfile", s.setup_profile, kSetupProfileNames, json::Null::Allowed);
  r.optional("smartLayout", s.smart_layout);
  r.optional("smartLayoutAppHint", s.smart_layout_app_hint);
  r.optional("startTabHidden", s.start_tab_hidden);
  r.optional("systemAudioDefaultApplied", s.system_audio_default_applied);
  r.optional("termsAcceptedAt", s.terms_accepted_at, json::Null::Allowed);
  r.optional("termsAcceptedVersion", s.terms_accepted_version);
  r.optional("textAcceleration", s.text_acceleration, kTextAccelerationNames);
  r.optional("theme", s.theme, kThemeNames);
  r.optional("writtenForm", s.written_form);
  // The reads above return nothing to check, so a problem in any of them comes out only here,
  // before the partly filled settings can reach a caller.
  if (auto error = r.finish()) return std::unexpected(*error);
  return s;
}

// Stops at the first broken rule and returns its sentence. It runs on reading as well as on
// storing, so a stricter rule also turns away files already on disk: load_settings then fails, and
// load_settings_at_start sets the file aside.
Result<void> validate_settings(const Settings& s) {
  // Empty is a valid choice here, unlike for the three models below, which is_valid_model_id
  // requires to be filled in.
  if (!s.meeting_asr_model.empty() && s.meeting_asr_model != kGraniteSpeechModelId) {
    return fail("Choose a meeting transcription model.");
  }
  for (const std::string* model : {&s.asr_model, &s.cleanup_model, &s.notes_model}) {
    if (*model == kGraniteSpeechModelId) return fail("Granite Speech is available for meetings only.");
  }
  if (s.meeting_source != "both" && s.meeting_source != "system" && s.meeting_source != "microphone") {
    return fail("Choose a meeting audio source.");
  }
  if (is_unicode_blank(s.hotkey) || s.hotkey.size() > kHotkeyMaxBytes || has_control_character(s.hotkey)) {
    return fail("Choose a valid shortcut (up to 128 characters).");
  }
  if (s.auto_stop_seconds > 300) return fail("Auto-stop must be between 0 and 300 seconds.");
  // The proofreader's ids are checked even while the proofreader is off, so its model must always
  // have the OpenRouter form. The list of training models may be empty.
  bool proofreader_models_valid =
      is_openrouter_model_id(s.proofreader_model) && s.proofreader_training_models.size() <= kProofreaderModelsMax;
  for (const std::string& model : s.proofreader_training_models) {
    proofreader_models_valid = proofreader_models_valid && is_openrouter_model_id(model);
  }
  if (!proofreader_models_valid) return fail("Choose a proofreader model from the OpenRouter catalog.");
  for (const std::string* model : {&s.asr_model, &s.cleanup_model, &s.notes_model}) {
    if (!is_valid_model_id(*model)) return fail("Choose a valid model identifier.");
  }
  // An unset profile also differs from Custom, so Smart cleanup is refused without a profile too.
  if (s.cleanup_model == kSmartCleanupModelId && s.setup_profile != SetupProfile::Custom) {
    return fail("Choose Custom before selecting Smart cleanup.");
  }
  if (s.notes_model == kSmartCleanupModelId) return fail("Smart cleanup is available for dictation cleanup only.");
  // Immediately means a retention of 0 seconds, which contradicts keeping both models ready.
  if (s.memory_mode == MemoryMode::Overlap && s.model_retention == ModelRetention::Immediately) {
    return fail("Keep speech and cleanup ready requires a non-immediate release setting.");
  }
  // No microphone at all is valid. Unlike in the shortcut, only a NUL is refused among the control
  // characters.
  if (s.microphone && (s.microphone->size() > kMicrophoneIdMaxBytes || s.microphone->find('\0') != std::string::npos)) {
    return fail("The microphone identifier is invalid.");
  }
  return ok();
}

// Writes the keys that deserialize_settings reads. A new setting needs a line in both under the
// same key; left out here, it would be lost at the next store.
json::Record settings_to_json(const Settings& s) {
  auto optional_text = [](const std::optional<std::string>& text) {
    // An empty Record is null, so an unset text is written as a null member instead of being left
    // out.
    return text ? json::Record(*text) : json::Record();
  };
  // Starts as an object so that an empty map is written as {}; a null would be refused by
  // decode_string_map.
  json::Record acknowledgments = json::Record::object();
  for (const auto& [component, version] : s.component_acknowledgments) acknowledgments[component] = version;
  json::Record record;
  record["termsAcceptedVersion"] = s.terms_accepted_version;
  record["termsAcceptedAt"] = optional_text(s.terms_accepted_at);
  record["meetingConsentAcknowledged"] = s.meeting_consent_acknowledged;
  record["componentAcknowledgments"] = std::move(acknowledgments);
  // Null and a missing member mean different things on reading: null stays unset, while
  // read_settings_file turns a missing setupProfile into Custom.
  record["setupProfile"] = s.setup_profile ? json::Record(setup_profile_name(*s.setup_profile)) : json::Record();
  record["punctuationRecommendationAcknowledged"] = s.punctuation_recommendation_acknowledged;
  record["punctuationV2RecommendationAcknowledged"] = s.punctuation_v2_recommendation_acknowledged;
  record["theme"] = json::enum_text<Theme>(s.theme, kThemeNames);
  record["material"] = s.material;
  record["cleanupMode"] = json::enum_text<CleanupMode>(s.cleanup_mode, kCleanupModeNames);
  record["cleanupTrial"] = s.cleanup_trial;
  record["smartLayout"] = s.smart_layout;
  record["smartLayoutAppHint"] = s.smart_layout_app_hint;
  record["proofreader"] = s.proofreader;
  record["proofreaderModel"] = s.proofreader_model;
  record["proofreaderTrainingModels"] = s.proofreader_training_models;
  record["writtenForm"] = s.written_form;
  record["launchAtLogin"] = s.launch_at_login;
  record["hotkey"] = s.hotkey;
  record["hotkeyMode"] = hotkey_mode_name(s.hotkey_mode);
  record["autoPaste"] = s.auto_paste;
  record["audioCues"] = s.audio_cues;
  record["livePreview"] = s.live_preview;
  record["autoStopSeconds"] = s.auto_stop_seconds;
  record["microphone"] = optional_text(s.microphone);
  record["asrModel"] = s.asr_model;
  record["cleanupModel"] = s.cleanup_model;
  record["notesModel"] = s.notes_model;
  record["textAcceleration"] = json::enum_text<TextAcceleration>(s.text_acceleration, kTextAccelerationNames);
  record["startTabHidden"] = s.start_tab_hidden;
  record["cursorIndicator"] = s.cursor_indicator;
  record["meetingSource"] = s.meeting_source;
  record["meetingSourceMigrated"] = s.meeting_source_migrated;
  record["systemAudioDefaultApplied"] = s.system_audio_default_applied;
  record["meetingAsrModel"] = s.meeting_asr_model;
  record["autoMeetingTitles"] = s.auto_meeting_titles;
  record["meetingSpeakerLabels"] = s.meeting_speaker_labels;
  record["doNotSaveDictations"] = s.do_not_save_dictations;
  record["learnFromCorrections"] = s.learn_from_corrections;
  record["memoryMode"] = json::enum_text<MemoryMode>(s.memory_mode, kMemoryModeNames);
  record["modelRetention"] = json::enum_text<ModelRetention>(s.model_retention, kModelRetentionNames);
  return record;
}

std::optional<std::string> write_settings_file_json(const SettingsFile& file) {
  json::Record record;
  record["schemaVersion"] = file.schema_version;
  record["settings"] = settings_to_json(file.settings);
  return json::write_pretty(record);
}

// Takes no lock itself. Its callers hold the data store lock around it, which matters because the
// migration at the end writes the file.
Result<Settings> read_settings_file(const DataStore& store) {
  fs::path path = settings_path(store);
  // Only nothing at all means defaults; a link (dangling or not) or any other entry is read, and
  // refused, like a file.
  if (!platform::file_status(path, platform::FollowLinks::No)) {
    Settings settings = default_settings();
    // Without a settings file, a regular setup-seen.json selects the Custom profile over the
    // default one. Nothing is written in this case.
    auto marker = platform::file_status(data_root(store) / "setup-seen.json", platform::FollowLinks::Yes);
    if (marker && marker->kind == platform::FileKind::Regular) settings.setup_profile = SetupProfile::Custom;
    return settings;
  }

  json::Value document = MURMLET_TRY(read_confined_data_file(store, path));
  auto members = document.find("settings");
  // Looked up in the raw document, because the decoded settings cannot tell a missing member from
  // a null one.
  bool holds_profile = members != document.end() && members->is_object() && members->contains("setupProfile");

  SettingsFile file;
  json::ObjectReader reader(document);
  reader.required("schemaVersion", file.schema_version);
  reader.required("settings", file.settings, deserialize_settings);
  if (auto error = reader.finish()) return fail("Cannot read settings: " + json::describe(*error));
  if (file.schema_version != kSettingsSchemaVersion)
    return fail("This settings file uses an unsupported schema version.");

  Settings& settings = file.settings;
  // Files from before set-up had profiles belong to people who chose their models by hand.
  if (!holds_profile) settings.setup_profile = SetupProfile::Custom;
  // Has to follow the profile step above: a file with Smart cleanup and no setupProfile passes
  // only because the profile has become Custom by now.
  MURMLET_TRY_VOID(validate_settings(settings));
  if (settings.meeting_source_migrated) return std::move(settings);

  // Recordings used to default to one source; everyone moves to both once.
  if (settings.meeting_source == "system" || settings.meeting_source == "microphone") settings.meeting_source = "both";
  settings.meeting_source_migrated = true;
  // The document as read is patched, not rebuilt from the decoded settings, so the profile filled
  // in above is not written: a missing setupProfile stays missing and reads as Custom again next
  // time.
  document["settings"]["meetingSource"] = settings.meeting_source;
  document["settings"]["meetingSourceMigrated"] = true;
  // A failed write fails the whole read, so no caller works with a migrated source that the file
  // does not record.
  MURMLET_TRY_VOID(write_json_value_file(store, path, document));
  return std::move(settings);
}

Result<Settings> load_settings(const DataStore& store) {
  auto guard = MURMLET_TRY(lock_data_store(store));
  return read_settings_file(store);
}

Result<SettingsAtStart> load_settings_at_start(const DataStore& store) {
  auto guard = MURMLET_TRY(lock_data_store(store));
  // Kept as a result instead of returning at once, since the error is still needed, either as the
  // answer when the fallback fails or as the reason in the notice.
  auto settings = read_settings_file(store);
  if (settings) return SettingsAtStart{std::move(*settings), std::nullopt};

  // Whatever stands at the name (a file, a folder, a FIFO, a link) is moved aside itself; a
  // link's target is never touched.
  fs::path path = settings_path(store);
  // With nothing at the name there is nothing to set aside, so the first error stands.
  if (!platform::file_status(path, platform::FollowLinks::No)) return std::unexpected(settings.error());
  std::string kept_name = "settings.json.invalid-" + utc_timestamp_now();
  if (!platform::rename_path(path, data_root(store) / kept_name)) return std::unexpected(settings.error());

  // The name is free now, so this read takes the no-file branch and yields defaults, with the
  // Custom profile if setup-seen.json is there.
  Settings defaults = MURMLET_TRY(read_settings_file(store));
  std::string reason = settings.error().message;
  // The reason goes inside parentheses in mid-sentence, so "Choose a meeting audio source." loses
  // its full stop.
  if (reason.ends_with('.')) reason.pop_back();
  return SettingsAtStart{
      std::move(defaults),
      fmt::format("Murmlet started with default settings because settings.json could not be used ({}); the old "
                  "file was kept as {}.",
                  reason, kept_name),
  };
}

Result<void> store_settings(const DataStore& store, const Settings& settings) {
  // Checked before the lock and before any side effect, so refused settings leave counters, traces
  // and file untouched.
  MURMLET_TRY_VOID(validate_settings(settings));
  auto guard = MURMLET_TRY(lock_data_store(store));
  // An existing file that cannot be read stops the store here, so it is not overwritten. This read
  // may also carry out the migration.
  Settings current = MURMLET_TRY(read_settings_file(store));
  // Dictations record the revision they started under; these two change what they may keep.
  if (current.do_not_save_dictations != settings.do_not_save_dictations ||
      current.learn_from_corrections != settings.learn_from_corrections) {
    store.revision->fetch_add(1);
  }
  // Turning doNotSaveDictations on or off advances both counters by one; changing only
  // learnFromCorrections advances the first alone. The second counter is optional and may be null.
  if (current.do_not_save_dictations != settings.do_not_save_dictations && store.do_not_save_revision) {
    store.do_not_save_revision->fetch_add(1);
  }
  // Runs on every store, whichever setting changed, and comes before the save: if the traces
  // cannot be removed, the new settings are not written.
  MURMLET_TRY_VOID(remove_dictation_traces(store));

  SettingsFile file{kSettingsSchemaVersion, clone_settings(settings)};
  // Settings stored here hold the user's own choice of source. Without the flag, a stored
  // "microphone" would be turned into "both" at the next read.
  file.settings.meeting_source_migrated = true;
  fs::path path = settings_path(store);
  MURMLET_TRY_VOID(confine_data_path(store, path));
  auto text = write_settings_file_json(file);
  if (!text) return fail("Could not serialize app data.");
  // Checked before saving, so the old file stays in place when the new text is too large.
  if (text->size() > kDataFileCapBytes) return fail("The data file exceeds the 32 MiB limit.");
  return save_file_atomically(path, *text);
}

Result<void> remove_dictation_traces(const DataStore& store) {
  // A failure here ends the call with the delivery log not yet tried.
  MURMLET_TRY_VOID(remove_owned_data_file(store, data_root(store) / "last-published.json"));
  return remove_owned_data_file(store, data_root(store) / "logs" / "delivery.jsonl");
}

Result<void> remove_owned_data_file(const DataStore& store, const fs::path& path) {
  MURMLET_TRY_VOID(confine_data_path(store, path));
  auto removed = platform::remove_file(path);
  // A file that is already missing counts as removed, so the call can be repeated and works when
  // no trace was ever written.
  if (!removed && removed.error().code != ENOENT) {
    return fail("Cannot remove app-owned dictation data: " + platform::error_text(removed.error()));
  }
  return ok();
}

}  // namespace murmlet
