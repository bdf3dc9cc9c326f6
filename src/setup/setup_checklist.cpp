/*
 * Turns one application snapshot, one microphone discovery and a set of file checks, all read
 * through the caller's sources record, into a readiness record and its JSON. The builder takes the
 * snapshot first and returns early if that fails. After that one helper per row picks a state and
 * a sentence, so later problems show up as row states instead of errors. Where several models
 * could serve a row, a single installed one satisfies it. The JSON writers work on the finished
 * record alone and read no source again.
 */
#include "setup/setup_checklist.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/path_components.h"
#include "models/installed_models.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"

namespace murmlet {

namespace {

constexpr std::string_view kMoonshineMediumId = "moonshine-medium";
// Also the folder that the checklist names when the selected speech model is missing.
constexpr std::string_view kMoonshineSmallId = "moonshine-small";

// Substrings of a dictation error that the recognizer and its model checks write: such an error
// means the speech files themselves need attention, not the microphone or the paste.
constexpr std::array<std::string_view, 3> kSpeechErrorMarks = {"Moonshine", "recogniz", "speech model"};

// Present when any model is present; else being checked when any is; else missing. One usable
// set of files is enough for a row, so this is not the worst-first fold of the install checks.
InstallCheck any_installed(const std::vector<InstallCheck>& checks) {
  // The order of the two searches is the rule: {Pending, Installed} gives Installed, {Missing,
  // Pending} gives Pending. An empty list falls through to Missing.
  if (std::ranges::find(checks, InstallCheck::Installed) != checks.end()) return InstallCheck::Installed;
  if (std::ranges::find(checks, InstallCheck::Pending) != checks.end()) return InstallCheck::Pending;
  return InstallCheck::Missing;
}

// The models whose files the setup can download: the optional sherpa and Whisper models of the
// recognition engines and the Qwen3-ASR GGUF models of the catalog. Any other missing model is
// one the user brings as a folder.
bool is_downloadable_speech_model(std::string_view id) {
  // The answer only chooses between the "install" and the "locate a folder" wording of a missing
  // speech row.
  return find_optional_sherpa_model(id).has_value() || find_optional_whisper_model(id).has_value() ||
         find_qwen3_gguf_model(id).has_value();
}

bool mentions_speech_failure(const std::optional<std::string>& error) {
  if (!error) return false;
  // The search is case-sensitive and matches anywhere in the text: "recogniz" catches both
  // "recognizer" and "recognize", while "Speech model" with a capital does not match the third
  // mark. A changed error wording can therefore silently change the speech row.
  return std::ranges::any_of(kSpeechErrorMarks,
                             [&](std::string_view mark) { return error->find(mark) != std::string::npos; });
}

// The file state is judged before the dictation state, so Pending or Missing files decide the row
// even during a session. Only installed files reach the second switch.
SetupCheckRow speech_row(const ChecklistSnapshot& snapshot, InstallCheck state) {
  switch (state) {
    case InstallCheck::Pending: return setup_check_row(SetupCheckState::Checking, "Checking speech model files.");
    case InstallCheck::Missing:
      if (is_downloadable_speech_model(snapshot.asr_model)) {
        return setup_check_row(SetupCheckState::Missing,
                               "Install this speech model to download its files. They load when dictation starts.");
      }
      return setup_check_row(SetupCheckState::Missing, "Locate an existing speech model folder.");
    case InstallCheck::Installed: break;
  }
  switch (snapshot.dictation) {
    case ChecklistDictation::Listening:
    case ChecklistDictation::Working:
      // Interim text is the proof that the model is producing output. Until some arrives, a
      // running session counts as still loading.
      if (!snapshot.interim_text.empty()) {
        return setup_check_row(SetupCheckState::Ready, "The speech model is transcribing this session.");
      }
      return setup_check_row(SetupCheckState::Loading, "Listening; preparing transcription.");
    case ChecklistDictation::Error:
      // An error without a speech mark, such as one about the microphone, leaves this switch and
      // the row reads Installed, because the files themselves are not in question.
      if (mentions_speech_failure(snapshot.error)) {
        return setup_check_row(SetupCheckState::Failed,
                               "The speech model needs attention. Locate a verified model folder.");
      }
      break;
    case ChecklistDictation::Idle: break;
  }
  return setup_check_row(SetupCheckState::Installed,
                         "Speech files are present. A phrase test checks that they can run.");
}

SetupCheckRow microphone_row(const ChecklistSnapshot& snapshot, const MicrophoneListResult& devices) {
  // A failed discovery puts its own message under the row. It differs from a successful but empty
  // list, which matches nothing and asks the user to choose a microphone.
  if (!devices) return setup_check_row(SetupCheckState::Failed, devices.error().message);
  // A configured microphone is compared by exact name, with no fallback to the default device when
  // it is absent. The default flag counts only when no microphone is configured.
  const bool matched = std::ranges::any_of(*devices, [&](const MicrophoneInfo& device) {
    return snapshot.microphone ? device.name == *snapshot.microphone : device.is_default;
  });
  if (!matched) return setup_check_row(SetupCheckState::Missing, "Choose an available microphone.");
  // A meeting that records only the system's output leaves the microphone free.
  const bool in_use = snapshot.dictation == ChecklistDictation::Listening ||
                      (snapshot.meeting_recording && snapshot.meeting_source != "system");
  return setup_check_row(in_use ? SetupCheckState::Ready : SetupCheckState::Installed,
                         "Your selected microphone is available.");
}

// Has just two outcomes: a shortcut that is not registered counts as Failed, not Missing.
SetupCheckRow shortcut_row(const ChecklistSnapshot& snapshot) {
  if (snapshot.global_shortcut) return setup_check_row(SetupCheckState::Ready, "Your shortcut is registered.");
  return setup_check_row(SetupCheckState::Failed, "Choose a shortcut that another app is not using.");
}

SetupCheckRow cleanup_row(const SetupChecklistSources& sources) {
  std::vector<InstallCheck> checks;
  for (const TextModelDescriptor& model : text_model_descriptors())
    checks.push_back(sources.text_model_state(model.id));
  // One installed text model is enough, however many others are missing or still being checked.
  // The row concerns an optional feature, so it never reports Failed.
  switch (any_installed(checks)) {
    case InstallCheck::Installed:
      return setup_check_row(SetupCheckState::Installed,
                             "Optional local text models are installed. Local formatting works without them.");
    case InstallCheck::Pending: return setup_check_row(SetupCheckState::Checking, "Checking local text model files.");
    case InstallCheck::Missing: break;
  }
  return setup_check_row(SetupCheckState::Missing,
                         "Optional. Murmlet Punctuation and your vocabulary remain available.");
}

// Why the converter could not be found is the import's own message; the row only says what the
// user can do.
SetupCheckRow media_import_row(const SetupChecklistSources& sources) {
  // The lookup runs before the installation is asked about, so a converter that is already found
  // reads Installed even while media support is being installed. The path it returns is not used,
  // only whether there is one.
  if (sources.locate_converter(sources.configured_converter())) {
    return setup_check_row(SetupCheckState::Installed, "The optional media converter is available.");
  }
  if (sources.media_support_installing()) return setup_check_row(SetupCheckState::Loading, "Installing media support.");
  return setup_check_row(SetupCheckState::Missing,
                         "Optional. Install media support or locate FFmpeg to convert imported recordings.");
}

}  // namespace

std::string_view setup_check_state_name(SetupCheckState state) {
  switch (state) {
    case SetupCheckState::Missing: return "missing";
    case SetupCheckState::Checking: return "checking";
    case SetupCheckState::Installed: return "installed";
    case SetupCheckState::Loading: return "loading";
    case SetupCheckState::Ready: return "ready";
    case SetupCheckState::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, for example one cast from a number. Without a
  // default label in the switch, the compiler can still warn about an enumerator that has no case.
  return "unsupported";
}

SetupCheckRow setup_check_row(SetupCheckState state, std::optional<std::string> detail) {
  return SetupCheckRow{.state = state, .detail = std::move(detail)};
}

Result<SetupReadiness> build_setup_checklist(const SetupChecklistSources& sources) {
  // Everything below depends on the snapshot, so its failure ends the call before the microphones
  // are searched or any model is checked.
  const ChecklistSnapshot snapshot = MURMLET_TRY(sources.snapshot());
  // Kept as a result and not unwrapped, so that a discovery error reaches the microphone row and
  // the other rows are still built.
  const MicrophoneListResult devices = sources.discover_microphones();

  const InstallCheck selected = sources.speech_model_state(snapshot.asr_model);
  // The selected model's own state is kept apart from this list, because the folder choice below
  // needs it alone. With Medium missing and Small installed, the speech row reads Installed.
  std::vector<InstallCheck> speech_checks = {selected};
  // Moonshine Medium falls back to the small model's files.
  if (snapshot.asr_model == kMoonshineMediumId) speech_checks.push_back(sources.speech_model_state(kMoonshineSmallId));

  SetupReadiness readiness;
  readiness.speech = speech_row(snapshot, any_installed(speech_checks));
  readiness.microphone = microphone_row(snapshot, devices);
  readiness.shortcut = shortcut_row(snapshot);
  readiness.cleanup = cleanup_row(sources);
  readiness.media_import = media_import_row(sources);
  // Only Missing switches to the small model's folder; a Pending model keeps its own. In the
  // fallback case of Medium missing and Small installed, the path therefore points to the files
  // that satisfied the row.
  const std::string_view folder_model = selected == InstallCheck::Missing ? kMoonshineSmallId : snapshot.asr_model;
  readiness.models_path = path_text(sources.speech_model_folder(folder_model));
  return readiness;
}

json::Record setup_check_row_json(const SetupCheckRow& row) {
  json::Record record = json::Record::object();
  record["state"] = setup_check_state_name(row.state);
  // The key is written even when the row has no detail, so a reader can rely on both keys being
  // there.
  record["detail"] = json::text_or_null(row.detail);
  return record;
}

json::Record write_setup_readiness_json(const SetupReadiness& readiness) {
  json::Record record = json::Record::object();
  record["microphone"] = setup_check_row_json(readiness.microphone);
  record["speech"] = setup_check_row_json(readiness.speech);
  record["shortcut"] = setup_check_row_json(readiness.shortcut);
  record["cleanup"] = setup_check_row_json(readiness.cleanup);
  // The JSON keys are camelCase where the members are not, so renaming a member must leave these
  // strings alone.
  record["mediaImport"] = setup_check_row_json(readiness.media_import);
  record["modelsPath"] = readiness.models_path;
  return record;
}

}  // namespace murmlet
