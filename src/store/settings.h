#pragma once
// The user's settings: the record with its defaults and validation, and settings.json.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "store/model_ids.h"
#include "store/store.h"

namespace murmlet {

enum class SetupProfile { Accurate, Balanced, Light, Custom };
enum class Theme { Fog, Slate };
enum class CleanupMode { Clean, Original, Format };
enum class HotkeyMode { Toggle, Hold };
enum class TextAcceleration { Auto, Cpu };
enum class MemoryMode { Overlap, Sequential };
enum class ModelRetention { Immediately, TenMinutes, ThirtyMinutes, Exit };

inline constexpr std::string_view kGraniteSpeechModelId = "granite-speech-4.1-2b-nar-q8";
inline constexpr std::string_view kSmartCleanupModelId = "duzuvuvira-mini-q4_k_m";

// The fields in the order settings.json writes them.
struct Settings {
  std::uint32_t terms_accepted_version = 0;
  std::optional<std::string> terms_accepted_at;
  bool meeting_consent_acknowledged = false;
  std::map<std::string, std::string> component_acknowledgments;  // component id -> licence version
  std::optional<SetupProfile> setup_profile;
  bool punctuation_recommendation_acknowledged = false;
  bool punctuation_v2_recommendation_acknowledged = false;
  Theme theme = Theme::Fog;
  bool material = true;
  CleanupMode cleanup_mode = CleanupMode::Clean;
  bool cleanup_trial = false;
  bool smart_layout = false;
  bool smart_layout_app_hint = false;
  bool proofreader = false;
  std::string proofreader_model = "openai/gpt-6-luna";
  std::vector<std::string> proofreader_training_models;
  bool written_form = true;
  bool launch_at_login = false;
  std::string hotkey = "Ctrl+Space";
  HotkeyMode hotkey_mode = HotkeyMode::Toggle;
  bool auto_paste = true;
  bool audio_cues = true;
  bool live_preview = true;
  std::uint32_t auto_stop_seconds = 0;
  std::optional<std::string> microphone;  // none: the system default input
  std::string asr_model = "moonshine-medium";
  std::string cleanup_model = std::string(kLocalRulesModelId);
  std::string notes_model = "qwen3-4b-instruct-2507";
  TextAcceleration text_acceleration = TextAcceleration::Auto;
  bool start_tab_hidden = false;
  bool cursor_indicator = true;
  std::string meeting_source = "both";  // text until validated: "both", "system" or "microphone"
  bool meeting_source_migrated = true;
  bool system_audio_default_applied = false;
  std::string meeting_asr_model;  // empty: the standard choice
  bool auto_meeting_titles = true;
  bool meeting_speaker_labels = true;
  bool do_not_save_dictations = false;
  bool learn_from_corrections = false;
  MemoryMode memory_mode = MemoryMode::Overlap;
  ModelRetention model_retention = ModelRetention::TenMinutes;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();
Settings clone_settings(const Settings& settings);

// Seconds an idle model is kept; none for "at exit".
std::optional<std::uint32_t> model_retention_seconds(ModelRetention retention);

std::string_view setup_profile_name(SetupProfile profile);
std::string_view hotkey_mode_name(HotkeyMode mode);

// The settings object: unknown keys skipped; a missing key takes its default, except the two
// one-time markers, which read as false.
json::Decoded<Settings> deserialize_settings(const json::Value& value);

// The first failing check's message, in the fixed order of the checks.
Result<void> validate_settings(const Settings& settings);

// The settings object with its 41 keys in declaration order.
json::Record settings_to_json(const Settings& settings);

inline constexpr std::uint32_t kSettingsSchemaVersion = 1;

struct SettingsFile {
  std::uint32_t schema_version = kSettingsSchemaVersion;
  Settings settings;
};

// The pretty text of settings.json, members in declaration order.
std::optional<std::string> write_settings_file_json(const SettingsFile& file);

// Reads settings.json (defaults when it is missing) and migrates the meeting source once.
// The caller holds the store lock.
Result<Settings> read_settings_file(const DataStore& store);

// read_settings_file under the store lock.
Result<Settings> load_settings(const DataStore& store);

struct SettingsAtStart {
  Settings settings;
  // Set when an unusable settings.json was moved aside and the defaults are in use.
  std::optional<std::string> message;
};

// The read at start-up. A settings.json that no longer reads or validates is not fatal, nor is
// anything else at that name (a folder, a FIFO, a link, dangling or leading out of the folder):
// the entry itself is kept as "settings.json.invalid-<UTC time>" and the run starts from the
// defaults.
Result<SettingsAtStart> load_settings_at_start(const DataStore& store);

// Validates and writes `settings`, removes the dictation traces, and advances the store's
// revision when a setting that dictations depend on changed.
Result<void> store_settings(const DataStore& store, const Settings& settings);

Result<void> remove_dictation_traces(const DataStore& store);

// Removes one data-folder file; a file that is already gone counts as removed.
Result<void> remove_owned_data_file(const DataStore& store, const std::filesystem::path& path);

}  // namespace murmlet
