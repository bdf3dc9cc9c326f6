// Meeting transcription on real record files in a fresh data folder: prepare's checks and
// choices, the track plan with a scripted recognizer in place of the engines, the apply step
// over the statuses it writes, the run's release wait on a manual clock, and finished recordings.
#include "meetings/transcription.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ai/openrouter_key.h"
#include "base/text_utf8.h"
#include "json/json.h"
#include "meetings/meeting_operations.h"
#include "meetings/recording_outages.h"
#include "models/diarization_model.h"
#include "models/model_pins.h"
#include "store/settings.h"
#include "support/carried_runtimes.h"
#include "support/fake_keychain.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/meeting_library.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::meeting_in_status;

// File names in the tests, such as m1.wav and m1.asr, are written out to match this id, and the
// track plan test strips its two characters from a file name. A longer id would break both.
constexpr std::string_view kMeetingId = "m1";
// The key file names this account, and the fake keychain holds the key under it. The prepare test
// then expects to get the same key back in the job.
const std::string kKeyAccount = "6a1f0c2e-8d4b-4f7a-b3c9-0e5d7f2a1b36";
const std::string kKey = "sk-or-v1-meeting0123456789";

// Counts the meeting tokens held at this moment. A refused or finished transcription must bring it
// back to 0, while a prepared job holds 1.
std::size_t busy_meeting_tokens() {
  return testing::resource_state_snapshot().busy_counters[static_cast<std::size_t>(BusyKind::Meeting)]->load();
}

// A data folder with a meeting, its models folder for labelling and the process-wide state a
// fresh process has.
struct TranscriptionFolder : testing::MeetingLibraryFolder {
  testing::FreshResourceState resources;
  // Declared before models_env, which takes its value from this path. The name differs from the
  // "models" folder of the speech engines, so a test can tell which of the two folders a job was
  // given.
  fs::path models = data / "rewrite-models";
  testing::ScopedEnv models_env{"MURMLET_MODELS", models.c_str()};

  // Both folders are created up front, because the base class is not relied on for them.
  TranscriptionFolder() {
    fs::create_directories(models);
    // A settings save clears the dictation traces in here, as the running application has it.
    fs::create_directories(data / "logs");
  }

  // Only builds the record; the caller changes it as needed and stores it. The title counts as
  // never edited, so that a usable transcription may ask for an automatic one. The duration of 60
  // is the bound for outages in the recording tests.
  MeetingRecord stored_meeting(std::string status = "ready", std::string source = "microphone") {
    MeetingRecord record = meeting_in_status(std::string(kMeetingId), std::move(status));
    record.detail.source = std::move(source);
    record.detail.duration_seconds = 60;
    record.title_user_edited = false;
    return record;
  }
  // Starts from the default settings on each call, so a second call would drop the changes of the
  // first.
  void store_settings_with(const std::function<void(Settings&)>& change) {
    Settings settings = default_settings();
    change(settings);
    auto stored = store_settings(meetings.store, settings);
    // An ASSERT leaves only this helper, not the test that called it. The test would go on with
    // the failure already recorded.
    ASSERT_TRUE(stored) << stored.error().message;
  }
  // Writes the file directly instead of through the settings code. The model goes into the JSON
  // without escaping, so it must not contain quotes or backslashes.
  void store_ai_speech_model(const std::string& model) {
    testing::write_file(data / "ai-settings.json",
                        fmt::format(R"({{"backend":"local","model":"","speechModel":"{}","quickModels":[]}})", model));
  }
  // The connection has two halves, the file with the account and the keychain entry with the key.
  // Both must use the same account for the key to be found.
  void connect_openrouter(testing::FakeKeychain& keychain) {
    testing::write_file(data / kOpenRouterKeyFileName,
                        "{\n  \"version\": 1,\n  \"account\": \"" + kKeyAccount + "\"\n}");
    keychain.put(std::string(kOpenRouterKeychainService), kKeyAccount, kKey);
  }
  // The three model files and the runtime of the diarization model, pinned as written; `broken`
  // changes one file after its pin was taken.
  void install_diarization_model(testing::ScopedCarriedRuntimes&, std::optional<testing::ScopedModelPins>& pins,
                                 bool broken) {
    const fs::path folder = diarization_model_dir(models);
    // Starts from the built-in pins and replaces just the entries of this model, so the pins of
    // other models stay as they are.
    ModelPins chosen = built_in_model_pins();
    // The seed goes up for each generated file, so no two of them are made from the same one and a
    // mix-up of files would not go unnoticed.
    unsigned seed = 70;
    for (std::string_view name : {"preprocessor_core.onnx", "model.int8.onnx", "constants.npz", "LICENSE"}) {
      chosen.files.insert_or_assign(fmt::format("Nemotron-3-Diarization-ONNX/{}", name),
                                    testing::write_model_file(folder / name, testing::model_bytes(80, ++seed)));
    }
    // The runtime library is pinned under the path of its release archive but stored directly in
    // the model folder, so the pin name and the file name differ. The same holds for its licence
    // below.
    chosen.files.insert_or_assign(
        "onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib",
        testing::write_model_file(folder / "libonnxruntime.1.28.2.dylib", testing::model_bytes(90, ++seed)));
    chosen.files.insert_or_assign("onnxruntime-osx-arm64-1.28.2/LICENSE",
                                  testing::write_model_file(folder / "ONNXRUNTIME-LICENSE", "MIT"));
    // The caller owns the optional, so the pins stay in force after this helper returns. They are
    // put in place only once the last file has been added.
    pins.emplace(std::move(chosen));
    // Has to come after the pins were taken. Written earlier, the changed bytes would be pinned
    // themselves and the model would count as intact.
    if (broken) testing::write_file(folder / "model.int8.onnx", testing::model_bytes(80, 999));
  }
  // Lists the stored recognitions of the meeting, one file for each run that was preserved. No
  // folder means that none was stored, which is a normal answer here.
  std::vector<fs::path> history_files() const {
    std::vector<fs::path> files;
    const fs::path history = folder() / (std::string(kMeetingId) + ".asr");
    // Iterating over a folder that does not exist would throw, so this case is answered first.
    if (!fs::exists(history)) return files;
    for (const auto& entry : fs::directory_iterator(history)) files.push_back(entry.path());
    // The order of a directory iteration is unspecified, so the paths are sorted to give the same
    // list each time.
    std::sort(files.begin(), files.end());
    return files;
  }
  // Tells whether the meeting has a running operation. It also answers false when the table cannot
  // be locked.
  bool operation_registered() {
    auto table = lock(*meetings.operations);
    return table && (*table)->contains(std::string(kMeetingId));
  }
};

// ---- Prepare ---------------------------------------------------------------------------------

TEST(PrepareMeetingTranscription, RefusesWithTheFirstFailingCheckAndChangesNothing) {
  // Each case arranges a meeting that prepare must refuse, together with the exact message.
  struct Case {
    const char* name;
    // No value means that the caller leaves the choice to the settings, which is not the same as
    // the empty string, an invalid choice.
    std::optional<std::string> model;
    std::string status;
    bool mixed_track;
    // Runs after the meeting and its track are stored, for cases that need more than a status and
    // a track.
    std::function<void(TranscriptionFolder&, testing::FakeKeychain&)> arrange;
    std::string error;
  };
  const auto nothing = [](TranscriptionFolder&, testing::FakeKeychain&) {};
  const std::string choose = "Choose an installed speech model.";
  const std::string wait = "Wait for the recording to finish saving before using its audio.";
  // The case without an OpenRouter speech model has no key either, yet the message is about the
  // speech model, so that check comes first. The next case adds the model and thereby reaches the
  // key check. The NUL case gives its length, 10, because a plain literal would end at the null.
  const Case cases[] = {
      {"an empty model", "", "ready", true, nothing, choose},
      {"a model of 129 bytes", std::string(129, 'm'), "ready", true, nothing, choose},
      {"a model with a NUL", std::string("moon\0shine", 10), "ready", true, nothing, choose},
      {"still recording", std::nullopt, "recording", true, nothing, wait},
      {"still finalizing", std::nullopt, "finalizing", true, nothing, wait},
      {"no mixed track", std::nullopt, "ready", false, nothing,
       "This meeting has no saved audio for the selected source."},
      {"openrouter without a speech model", "openrouter", "ready", true, nothing,
       "Choose an OpenRouter speech model in Setup before transcribing."},
      {"openrouter without a key", "openrouter", "ready", true,
       [](TranscriptionFolder& folder, testing::FakeKeychain&) { folder.store_ai_speech_model("v/listen"); },
       "Connect to OpenRouter before using a cloud model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and keychain for each case, so nothing arranged for one can satisfy a check in
    // the next.
    TranscriptionFolder folder;
    testing::FakeKeychain keychain;
    const MeetingRecord record = folder.stored_meeting(c.status);
    folder.store(record);
    if (c.mixed_track) folder.write_track(std::string(kMeetingId), 2);
    c.arrange(folder, keychain);
    // Read back from disk after the arrangement, so the comparison below sees just what prepare
    // did.
    const MeetingRecord before = folder.load(std::string(kMeetingId));

    // The view points into the string of the case, which outlives the call. The explicit
    // conversion keeps "no model" apart from an empty one.
    auto job = prepare_meeting_transcription(folder.meetings, kMeetingId,
                                             c.model ? std::optional<std::string_view>(*c.model) : std::nullopt);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message, c.error);
    // The status in particular must not have moved to transcribing, or a refused meeting would
    // look busy with no operation behind it.
    EXPECT_EQ(folder.load(std::string(kMeetingId)), before);
    EXPECT_FALSE(folder.operation_registered());
    EXPECT_EQ(busy_meeting_tokens(), 0u) << "the refused prepare let its token go";
  }
}

// The cases vary one input at a time around a dictation model of moonshine-medium, and check what
// ends up in the job.
TEST(PrepareMeetingTranscription, ChoosesTheModelTheLabellingAndTheTracks) {
  // Off has the labelling model installed but the setting switched off. Missing has the setting on
  // without a model, Failed has a model with one changed file, and Ready has both the setting and
  // an intact model.
  enum class Labels { Off, Missing, Failed, Ready };
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::string meeting_asr_model;
    Labels labels;
    std::string source;
    bool imported;
    std::vector<std::string> separate_files;  // the suffixes written beside the mixed track
    std::string model_id;
    // Whether the job gets a folder for the labelling models. Without one the transcription still
    // goes ahead, so a missing or damaged model is no error.
    bool labelled;
    bool pair;
  };
  // The model is chosen in the order given model, meeting setting, dictation setting. The separate
  // tracks need a recording of both sources, both files on disk and no import; with one file
  // missing the job falls back to the mixed track.
  const Case cases[] = {
      {"the meeting model setting wins over the dictation model",
       std::nullopt,
       "granite-speech-4.1-2b-nar-q8",
       Labels::Ready,
       "microphone",
       false,
       {},
       "granite-speech-4.1-2b-nar-q8",
       true,
       false},
      {"the dictation model without a meeting model",
       std::nullopt,
       "",
       Labels::Ready,
       "microphone",
       false,
       {},
       "moonshine-medium",
       true,
       false},
      {"the given model",
       "whisper-small",
       "granite-speech-4.1-2b-nar-q8",
       Labels::Ready,
       "microphone",
       false,
       {},
       "whisper-small",
       true,
       false},
      {"a cloud transcription never labels",
       "openrouter",
       "",
       Labels::Ready,
       "microphone",
       false,
       {},
       "openrouter:v/listen",
       false,
       false},
      {"labels switched off", std::nullopt, "", Labels::Off, "microphone", false, {}, "moonshine-medium", false, false},
      {"the labelling model missing",
       std::nullopt,
       "",
       Labels::Missing,
       "microphone",
       false,
       {},
       "moonshine-medium",
       false,
       false},
      {"the labelling model damaged",
       std::nullopt,
       "",
       Labels::Failed,
       "microphone",
       false,
       {},
       "moonshine-medium",
       false,
       false},
      {"both tracks of a recording of both sources",
       std::nullopt,
       "",
       Labels::Missing,
       "both",
       false,
       {".mic.wav", ".system.wav"},
       "moonshine-medium",
       false,
       true},
      {"an import always uses the mixed track",
       std::nullopt,
       "",
       Labels::Missing,
       "both",
       true,
       {".mic.wav", ".system.wav"},
       "moonshine-medium",
       false,
       false},
      {"one track missing",
       std::nullopt,
       "",
       Labels::Missing,
       "both",
       false,
       {".mic.wav"},
       "moonshine-medium",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionFolder folder;
    testing::FakeKeychain keychain;
    testing::ScopedCarriedRuntimes macos_values;
    std::optional<testing::ScopedModelPins> pins;
    // Off installs the model as well, so that the setting alone is the reason for the missing
    // labels.
    if (c.labels == Labels::Ready || c.labels == Labels::Failed || c.labels == Labels::Off) {
      folder.install_diarization_model(macos_values, pins, c.labels == Labels::Failed);
    }
    // Every case sets the dictation model, so a case with an empty meeting model shows the
    // fallback to it.
    folder.store_settings_with([&](Settings& settings) {
      settings.asr_model = "moonshine-medium";
      settings.meeting_asr_model = c.meeting_asr_model;
      settings.meeting_speaker_labels = c.labels != Labels::Off;
    });
    // The cloud is fully set up in each case. A local choice must therefore leave job->cloud empty
    // although OpenRouter could be used.
    folder.store_ai_speech_model("v/listen");
    folder.connect_openrouter(keychain);
    MeetingRecord record = folder.stored_meeting("ready", c.source);
    // A source media path is what marks the meeting as an import here.
    if (c.imported) record.source_media = folder.data / "talk.mp4";
    folder.store(record);
    folder.write_track(std::string(kMeetingId), 2);
    // Written beside the mixed track for the import as well, which shows that the import is what
    // rules the pair out and not a missing file.
    for (const std::string& suffix : c.separate_files) {
      folder.write_track_file(folder.folder() / (std::string(kMeetingId) + suffix), 2);
    }

    auto job = prepare_meeting_transcription(folder.meetings, kMeetingId,
                                             c.model ? std::optional<std::string_view>(*c.model) : std::nullopt);
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->model_id, c.model_id);
    // Comparing an empty optional with a string gives false, so this also holds for cases without
    // a given model.
    EXPECT_EQ(job->cloud.has_value(), c.model == "openrouter");
    if (job->cloud) {
      EXPECT_EQ(job->cloud->model, "v/listen");
      EXPECT_EQ(job->cloud->key, kKey);
    }
    EXPECT_EQ(job->labelling_models_folder.has_value(), c.labelled);
    if (c.labelled) {
      EXPECT_EQ(*job->labelling_models_folder, folder.models);
    }
    EXPECT_EQ(job->mixed_track, folder.folder() / "m1.wav");
    ASSERT_EQ(job->separate_tracks.has_value(), c.pair);
    if (c.pair) {
      EXPECT_EQ(job->separate_tracks->microphone, folder.folder() / "m1.mic.wav");
      EXPECT_EQ(job->separate_tracks->system, folder.folder() / "m1.system.wav");
    }
    // The speech engines look in the data folder, not in the folder that MURMLET_MODELS names for
    // labelling.
    EXPECT_EQ(job->engine_host.models_folder, folder.data / "models");
    // A successful prepare leaves the meeting claimed: the stored status is transcribing, the
    // operation is registered and the job holds one busy token. The run has to undo all three.
    EXPECT_EQ(folder.load(std::string(kMeetingId)).detail.status, "transcribing");
    EXPECT_TRUE(folder.operation_registered());
    EXPECT_EQ(busy_meeting_tokens(), 1u);
  }
}

// ---- The track plan --------------------------------------------------------------------------

RecognitionResult heard(std::string text, float start = 0, float end = 2) {
  RecognitionResult result;
  // Copied, because the same string is moved into the segment below.
  result.text = text;
  // An empty text has no segment, as when nothing was heard. A text of spaces still gets one,
  // which the blank result in the apply tests uses.
  if (!text.empty()) {
    result.segments.push_back(Segment{.id = 0, .start_seconds = start, .end_seconds = end, .text = std::move(text)});
  }
  return result;
}

// Each case scripts the answers of the recognizer and checks which tracks it was asked for, in
// which order, and what was made of the answers.
TEST(MeetingTrackPlan, UsesTheSeparateTracksOnlyWhenBothSayMoreThanTheMix) {
  struct Case {
    const char* name;
    bool system_audible;
    std::map<std::string, Result<RecognitionResult>> script;  // by track suffix
    std::vector<std::string> recognised;
    std::string labeled_text;
    std::vector<std::string> warnings;
  };
  // A silent system track means that only the mix is recognised. With both tracks audible, the
  // microphone becomes "You" and the system track "Other speakers", and the mix is not read. A
  // failed system track leaves the microphone text in use and turns the error into a warning. A
  // blank answer from one track makes the plan go back to the mix as a third recognition.
  const Case cases[] = {
      {"a silent system track", false, {{".wav", heard("mixed words")}}, {".wav"}, "mixed words", {}},
      {"both tracks audible",
       true,
       {{".mic.wav", heard("my words", 0, 2)}, {".system.wav", heard("their words", 3, 5)}},
       {".mic.wav", ".system.wav"},
       "[0:00] You: my words\n\n[0:03] Other speakers: their words",
       {}},
      {"a failing system track",
       true,
       {{".mic.wav", heard("my words")}, {".system.wav", fail("The system track could not be read.")}},
       {".mic.wav", ".system.wav"},
       "[0:00] You: my words",
       {"The system track could not be read."}},
      {"one blank text",
       true,
       {{".mic.wav", heard("my words")}, {".system.wav", heard("")}, {".wav", heard("mixed words")}},
       {".mic.wav", ".system.wav", ".wav"},
       "mixed words",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionFolder folder;
    const fs::path mixed = folder.folder() / "m1.wav";
    const fs::path microphone = folder.folder() / "m1.mic.wav";
    const fs::path system = folder.folder() / "m1.system.wav";
    folder.write_track_file(mixed, 1);
    folder.write_track_file(microphone, 1);
    // One second of mono audio at 16,000 samples per second. A constant 0.25 counts as audible and
    // 0.0 as silent, and this is what decides whether the pair is tried at all.
    testing::write_wav_file(system, 16'000, 1, testing::WavEncoding::Pcm16,
                            std::vector<double>(16'000, c.system_audible ? 0.25 : 0.0));
    // Built by hand instead of by prepare, so no settings or installed models are involved, and
    // the tracks are the only input that varies.
    MeetingTranscriptionJob job{.meetings = folder.meetings,
                                .meeting_id = std::string(kMeetingId),
                                .model_id = "moonshine-medium",
                                .cloud = std::nullopt,
                                .mixed_track = mixed,
                                .separate_tracks = SeparateTrackPaths{microphone, system},
                                .labelling_models_folder = std::nullopt,
                                .cancel = std::make_shared<std::atomic<bool>>(false),
                                .busy = std::nullopt,
                                .engine_host = {},
                                .publish_app_state = {}};
    std::vector<std::string> recognised;
    // Takes the place of the engines. It notes the request before it answers, so that a track with
    // a failing answer is listed too.
    auto result = transcription_detail::run_track_plan(job, [&](const fs::path& track) -> Result<RecognitionResult> {
      // Cuts off the two characters of the meeting id: m1.mic.wav becomes .mic.wav, the key used
      // in the script.
      const std::string suffix = track.filename().string().substr(2);
      recognised.push_back(suffix);
      // at() throws for a track the case did not script, so an unexpected recognition cannot pass
      // quietly.
      return c.script.at(suffix);
    });
    ASSERT_TRUE(result) << result.error().message;
    // Compares the order too: the microphone comes first, then the system track, and the mix only
    // as the fallback.
    EXPECT_EQ(recognised, c.recognised);
    EXPECT_EQ(result->labeled_text, c.labeled_text);
    EXPECT_EQ(result->result.warnings, c.warnings);
  }
}

// ---- Apply -----------------------------------------------------------------------------------

constexpr std::string_view kLimitWarning =
    "Qwen3-ASR reached its output token limit. Available text was retained; review the recording for missing speech.";
// Gives no explanation such as retained or reduced text, so an incomplete result with this warning
// counts as stopped early and the meeting ends as interrupted.
constexpr std::string_view kStoppedWarning = "The recognition worker stopped before the end of the audio.";
// Explains the incomplete result by repetition alone, which lets the new text replace an older
// transcript.
constexpr std::string_view kRepeatWarning =
    "Qwen3-ASR returned a repeating loop. Repeated text was reduced to its first occurrence; review the recording.";

MergedTrackResults track_result(std::string text,
                                RecognitionCompleteness completeness = RecognitionCompleteness::Complete,
                                std::vector<std::string> warnings = {}, std::optional<std::string> original = {}) {
  // The segment runs from 10 to 25. The end is where the interrupted cases get their stop point of
  // 25, shown as 0:25.
  RecognitionResult result = heard(text, 10, 25);
  result.completeness = completeness;
  result.warnings = std::move(warnings);
  result.original_text = std::move(original);
  // Needs a text that is not empty, because heard() makes no segment for an empty one and there
  // would be no first element.
  if (completeness == RecognitionCompleteness::Incomplete) result.segments[0].complete = false;
  return MergedTrackResults{std::move(result), std::move(text)};
}

// A meeting with a transcription already begun, ready for its outcome to be applied. Applying ends
// the operation, so a test that applies again has to call begin() in between.
struct AppliedMeeting {
  TranscriptionFolder folder;
  // Identifies the operation that is running. Applying with another flag is refused, even if that
  // flag was never set.
  MeetingCancelFlag cancel;

  // The change is made before the record is stored and before the operation begins, so it is what
  // apply finds as the earlier state of the meeting.
  explicit AppliedMeeting(const std::function<void(MeetingRecord&)>& arrange = {}) {
    MeetingRecord record = folder.stored_meeting();
    if (arrange) arrange(record);
    folder.store(record);
    folder.write_track(std::string(kMeetingId), 60);
    begin();
  }
  // Starts the next operation and takes over its new flag. The one from the previous operation is
  // of no use after that.
  void begin() {
    auto begun = begin_meeting_operation(folder.meetings, kMeetingId, meeting_status::kTranscribing);
    ASSERT_TRUE(begun) << begun.error().message;
    cancel = begun->cancel;
  }
  // Passes the current flag along, as the real run would do with the one in its job.
  Result<MeetingRecord> apply(Result<MergedTrackResults> outcome, std::string model = "moonshine-medium") {
    return apply_meeting_transcription(folder.meetings, kMeetingId, cancel, std::move(outcome), model);
  }
  // Reads from disk each time, so a test sees what was saved and not what was returned.
  MeetingRecord record() { return folder.load(std::string(kMeetingId)); }
};

TEST(ApplyMeetingTranscription, WritesTheStatusOfItsOutcome) {
  // An earlier usable transcription with its cleaned text, for cases where the outcome decides
  // whether the old words survive.
  const auto with_transcript = [](MeetingRecord& record) {
    record.detail.transcript = "old words";
    record.detail.status = "transcribed";
    record.detail.cleaned_transcript = "Old words.";
    record.detail.transcription_model = "old-model";
    record.recognition_file = "old.json";
  };
  struct Case {
    const char* name;
    std::function<void(MeetingRecord&)> arrange;
    Result<MergedTrackResults> outcome;
    std::optional<std::string> error;  // the answer's error, none for a saved record
    std::string status;
    std::string transcript;
    // The error kept in the record. It can be set while the status is transcribed, when a failure
    // leaves an older transcript in place.
    std::optional<std::string> stored_error;
    std::optional<std::string> cleaned;
    // Describes the transcript that is kept, not the latest run: a degraded run over an older
    // transcript leaves this at Complete.
    RecognitionCompleteness completeness;
    // Set only for a recognition that stopped early, and taken from the end of its last segment.
    std::optional<double> stopped_at;
    std::vector<std::string> outage_reasons;
    // Tells whether the recognition was preserved. A kept transcript and a preserved run do not
    // exclude each other: a degraded result is stored in the history although the record keeps the
    // old words.
    std::size_t history_files;
  };
  // Longer than the 2,048 bytes a record keeps of an error, so the answer and the stored text must
  // differ.
  const std::string long_failure(3'000, 'x');
  // A failure gives the status failed only when there is no transcript to fall back on. A blank
  // text and one with a null character are failures as well and leave no history file. A token
  // limit keeps the older transcript and notes an outage, while a stop keeps it too but marks the
  // meeting as interrupted. On a first transcription the partial text is stored, because nothing
  // better exists. A result that is incomplete only by repetition replaces the old text and is
  // stored as complete.
  const Case cases[] = {
      {"a complete result",
       {},
       track_result("new words"),
       std::nullopt,
       "transcribed",
       "new words",
       std::nullopt,
       std::nullopt,
       RecognitionCompleteness::Complete,
       std::nullopt,
       {},
       1},
      {"a failure without a transcript",
       {},
       fail("The engine failed."),
       "The engine failed.",
       "failed",
       "",
       "The engine failed.",
       std::nullopt,
       RecognitionCompleteness::Complete,
       std::nullopt,
       {},
       0},
      {"a failure over a transcript",
       with_transcript,
       fail("The engine failed."),
       "The engine failed.",
       "transcribed",
       "old words",
       "The engine failed.",
       "Old words.",
       RecognitionCompleteness::Complete,
       std::nullopt,
       {},
       0},
      {"a long failure is cut in the record",
       {},
       fail(long_failure),
       long_failure,
       "failed",
       "",
       std::string(2'048, 'x'),
       std::nullopt,
       RecognitionCompleteness::Complete,
       std::nullopt,
       {},
       0},
      {"a complete blank result",
       {},
       track_result("  "),
       "The model returned no text.",
       "failed",
       "",
       "The model returned no text.",
       std::nullopt,
       RecognitionCompleteness::Complete,
       std::nullopt,
       {},
       0},
      {"a text with a NUL",
       {},
       track_result(std::string("a\0b", 3)),
       "Guarded transcript exceeds the 2 MiB text limit or contains a null character.",
       "failed",
       "",
       "Guarded transcript exceeds the 2 MiB text limit or contains a null character.",
       std::nullopt,
       RecognitionCompleteness::Complete,
       std::nullopt,
       {},
       0},
      {"degraded over a transcript keeps it",
       with_transcript,
       track_result("partial", RecognitionCompleteness::Incomplete, {std::string(kLimitWarning)}),
       std::nullopt,
       "transcribed",
       "old words",
       std::nullopt,
       "Old words.",
       RecognitionCompleteness::Complete,
       std::nullopt,
       {"Transcription reached its output token limit; speech may be missing; previous transcript kept"},
       1},
      {"stopped over a transcript keeps it and is interrupted",
       with_transcript,
       track_result("partial", RecognitionCompleteness::Incomplete, {std::string(kStoppedWarning)}),
       std::nullopt,
       "interrupted",
       "old words",
       "Transcription stopped at 0:25. Saved audio is available to "
       "transcribe again.",
       "Old words.",
       RecognitionCompleteness::Incomplete,
       25.0,
       {},
       1},
      {"stopped on a first transcription",
       {},
       track_result("partial", RecognitionCompleteness::Incomplete, {std::string(kStoppedWarning)}),
       std::nullopt,
       "interrupted",
       "partial",
       "Transcription stopped at 0:25. Saved audio is available to transcribe again.",
       std::nullopt,
       RecognitionCompleteness::Incomplete,
       25.0,
       {},
       1},
      {"incomplete only by repetition replaces",
       with_transcript,
       track_result("new words", RecognitionCompleteness::Incomplete, {std::string(kRepeatWarning)}),
       std::nullopt,
       "transcribed",
       "new words",
       std::nullopt,
       std::nullopt,
       RecognitionCompleteness::Complete,
       std::nullopt,
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppliedMeeting meeting(c.arrange);
    // Passes a copy of the outcome, because the table is const and apply takes its argument by
    // value.
    auto applied = meeting.apply(c.outcome);
    if (c.error) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().message, *c.error);
    } else {
      ASSERT_TRUE(applied) << applied.error().message;
      EXPECT_EQ(*applied, meeting.record()) << "the answer is the saved record";
    }
    // Read after both branches, since a refused outcome changes the stored record as well.
    const MeetingRecord record = meeting.record();
    EXPECT_EQ(record.detail.status, c.status);
    EXPECT_EQ(record.detail.transcript, c.transcript);
    EXPECT_EQ(record.detail.error, c.stored_error);
    EXPECT_EQ(record.detail.cleaned_transcript, c.cleaned);
    EXPECT_EQ(record.detail.recognition_completeness, c.completeness);
    EXPECT_EQ(record.detail.transcription_stopped_at_seconds, c.stopped_at);
    // Compares only the reasons. The times of such outages are covered by the tests of the
    // functions that place them.
    std::vector<std::string> reasons;
    for (const AudioOutage& outage : record.detail.audio_outages) reasons.push_back(outage.reason);
    EXPECT_EQ(reasons, c.outage_reasons);
    EXPECT_EQ(meeting.folder.history_files().size(), c.history_files);
    EXPECT_FALSE(meeting.folder.operation_registered()) << "the operation ended";
  }
}

TEST(ApplyMeetingTranscription, KeepsEveryRecognitionAndTheFirstUsableRawText) {
  AppliedMeeting meeting;
  // A degraded first run, then two usable ones: the raw text is the second run's for good.
  auto first = meeting.apply(track_result("first", RecognitionCompleteness::Incomplete, {std::string(kLimitWarning)}));
  ASSERT_TRUE(first) << first.error().message;
  // A degraded text is stored as the transcript but not as the raw text, which is set only once
  // and would otherwise be fixed to a partial result.
  EXPECT_FALSE(first->raw_transcript);
  EXPECT_FALSE(first->automatic_title_pending) << "a degraded result does not ask for a title";
  // The first apply ended the operation. Without a new one the next call would have no current
  // operation to finish.
  meeting.begin();
  // The last argument is the text as recognised, before the guard against repetition changed it.
  // It is the one that becomes the raw transcript.
  auto second = meeting.apply(track_result("second guarded", RecognitionCompleteness::Complete, {}, "second raw"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->raw_transcript, "second raw");
  EXPECT_TRUE(second->automatic_title_pending);
  meeting.begin();
  auto third = meeting.apply(track_result("third"), "whisper-small");
  ASSERT_TRUE(third) << third.error().message;
  // The third run replaces the transcript and the model name but leaves the raw text alone.
  EXPECT_EQ(third->raw_transcript, "second raw");
  EXPECT_EQ(third->detail.transcript, "third");
  EXPECT_EQ(third->detail.transcription_model, "whisper-small");

  const std::vector<fs::path> files = meeting.folder.history_files();
  // The degraded first run has its file too, so the count is one for each run.
  ASSERT_EQ(files.size(), 3u);
  ASSERT_TRUE(third->recognition_file);
  EXPECT_TRUE(fs::exists(meeting.folder.folder() / "m1.asr" / *third->recognition_file));
  // The owner has full access and nobody else has any, since the folder holds what was said in a
  // meeting.
  EXPECT_EQ(fs::status(meeting.folder.folder() / "m1.asr").permissions() & fs::perms::all, fs::perms::owner_all);
  // The second run's file keeps the raw text and the guarded one, with sorted keys.
  bool found_guarded = false;
  for (const fs::path& file : files) {
    const std::string text = testing::read_file(file);
    const json::Value value = json::Value::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : value.items()) keys.push_back(item.key());
    // Finds the second run by its raw text, because the names of the files do not tell the runs
    // apart here.
    const bool guarded = value["raw"] == "second raw";
    found_guarded = found_guarded || guarded;
    std::vector<std::string> expected = {"completeness", "createdAt", "model", "raw", "segments", "warnings"};
    // Goes in at index 2, between createdAt and model, to keep the expected list in sorted order.
    // Only a run whose guarded text differs from the raw one has this key.
    if (guarded) expected.insert(expected.begin() + 2, "guarded");
    EXPECT_EQ(keys, expected) << file;
    if (guarded) {
      EXPECT_EQ(value["guarded"], "second guarded");
    }
  }
  // Without this check the loop would also pass if the second run's file were missing its raw
  // text.
  EXPECT_TRUE(found_guarded);
}

// Runs the same replacement twice, differing only in whether the user ever edited the title.
TEST(ApplyMeetingTranscription, AReplacementDropsTheCleanedTextAndAsksForATitleOnlyIfNeverEdited) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "title edited" : "title never edited");
    AppliedMeeting meeting([&](MeetingRecord& record) {
      record.detail.transcript = "old words";
      record.detail.status = "transcribed";
      record.detail.cleaned_transcript = "Old words.";
      record.recognition_file = "old.json";
      record.title_user_edited = edited;
    });
    auto applied = meeting.apply(track_result("new words"));
    ASSERT_TRUE(applied) << applied.error().message;
    // The cleaned text was made from the old words and would no longer match the new transcript.
    EXPECT_FALSE(applied->detail.cleaned_transcript);
    ASSERT_TRUE(applied->recognition_file);
    // The record has to point to the file of the new recognition, or the history would be traced
    // back to the wrong run.
    EXPECT_NE(*applied->recognition_file, "old.json");
    EXPECT_EQ(applied->automatic_title_pending, !edited);
  }
}

// The history is written before the transcript is accepted, so a failure there must still end the
// operation with a stored error.
TEST(ApplyMeetingTranscription, AnUnwritableHistoryFolderFailsTheMeetingInsteadOfLeavingItBusy) {
  AppliedMeeting meeting;
  // A file where the history folder belongs: the folder cannot be made.
  testing::write_file(meeting.folder.folder() / "m1.asr", "in the way");
  auto applied = meeting.apply(track_result("new words"));
  ASSERT_FALSE(applied);
  // Only the start is compared, because the rest of the message depends on the system.
  EXPECT_TRUE(applied.error().message.starts_with("Cannot preserve raw recognition: ")) << applied.error().message;
  const MeetingRecord record = meeting.record();
  EXPECT_EQ(record.detail.status, "failed");
  EXPECT_EQ(record.detail.error, applied.error().message);
  // The recognised words are not stored either: a transcript without its preserved recognition is
  // not accepted.
  EXPECT_EQ(record.detail.transcript, "");
  EXPECT_FALSE(meeting.folder.operation_registered());
}

TEST(ApplyMeetingTranscription, ACancelledOrReplacedOperationStoresNothing) {
  {
    SCOPED_TRACE("cancelled");
    AppliedMeeting meeting;
    // Cancelled while the operation is still registered. The usable result that arrives afterwards
    // has to be thrown away.
    ASSERT_TRUE(cancel_meeting_operation(meeting.folder.meetings, kMeetingId));
    auto applied = meeting.apply(track_result("new words"));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "Meeting operation cancelled.");
    EXPECT_EQ(meeting.record().detail.status, "cancelled");
    // Not even the history gets a file, so the cancellation is noticed before anything is written.
    EXPECT_TRUE(meeting.folder.history_files().empty());
  }
  {
    SCOPED_TRACE("replaced");
    AppliedMeeting meeting;
    // A flag of its own that is not set. The refusal therefore comes from its identity and not
    // from a cancellation.
    const MeetingCancelFlag stale = std::make_shared<std::atomic<bool>>(false);
    auto applied = apply_meeting_transcription(meeting.folder.meetings, kMeetingId, stale, track_result("new words"),
                                               "moonshine-medium");
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "The meeting operation is no longer current.");
    // The operation that is now current must not be disturbed by the late result of another: the
    // status and the registration stay as they were.
    EXPECT_EQ(meeting.record().detail.status, "transcribing");
    EXPECT_TRUE(meeting.folder.operation_registered());
  }
}

// ---- The run ---------------------------------------------------------------------------------

MeetingTranscriptionJob prepared_job(TranscriptionFolder& folder, int& published) {
  // Stores the meeting with a track of two seconds and prepares it, so the returned job already
  // holds the busy token and the registered operation.
  folder.store(folder.stored_meeting());
  folder.write_track(std::string(kMeetingId), 2);
  auto job = prepare_meeting_transcription(folder.meetings, kMeetingId, "moonshine-medium");
  // ASSERT cannot be used in a function that returns a value, so a failed prepare is recorded here
  // as an ordinary expectation.
  EXPECT_TRUE(job) << job.error().message;
  // Keeps a reference to the counter, so the caller's variable has to outlive the job.
  job->publish_app_state = [&published] { ++published; };
  return std::move(*job);
}

TEST(RunMeetingTranscription, ACancelDuringTheReleaseWaitEndsTheRunCancelled) {
  TranscriptionFolder folder;
  ManualClock clock = make_manual_clock();
  // Has to be in place before the run starts, so that its waiting is measured on this clock and
  // moves only when the test advances it.
  resource_clock_slot().replace(clock);
  // Plenty of memory, 60 of 64 GiB free, and no GPU, so that the result does not depend on the
  // machine running the test.
  admission_probes_slot().replace(AdmissionProbes{
      .read_memory = [] { return MemoryStatus{.total_ram_bytes = 64ull << 30, .available_ram_bytes = 60ull << 30}; },
      .query_gpu = [] { return std::optional<CudaDevice>(); }});
  // Makes a speech model appear to be loaded, which gives the run something to wait for. Nothing
  // in this test releases it, so the wait lasts until the cancel.
  if (auto state = lock_resource_state()) (*state)->loaded_speech_model = "moonshine-medium";
  int published = 0;
  MeetingTranscriptionJob job = prepared_job(folder, published);

  // Starts as an error, so a run that never stored its answer could not pass for a success. The
  // thread writes it, and the test reads it only after the join.
  Result<MeetingRecord> outcome = fail("not run");
  std::thread run([&] { outcome = run_meeting_transcription(std::move(job)); });
  // The run polls for the release every 20 ms: once it waits, the cancel comes.
  testing::wait_for_waiter_due_in(clock, std::chrono::milliseconds(20));
  ASSERT_TRUE(cancel_meeting_operation(folder.meetings, kMeetingId));
  // The cancel alone does not wake the waiting thread. The clock has to pass the next poll for the
  // run to notice it.
  advance(clock, std::chrono::milliseconds(20));
  run.join();

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Meeting operation cancelled.");
  EXPECT_EQ(folder.load(std::string(kMeetingId)).detail.status, "cancelled");
  EXPECT_FALSE(folder.operation_registered());
  // Published once, for the end of the run: the wait was cancelled before a track began.
  EXPECT_EQ(published, 1);
  EXPECT_EQ(busy_meeting_tokens(), 0u);
  EXPECT_FALSE(testing::resource_state_snapshot().active_speech_job) << "the admitted speech job ended";
}

TEST(RunMeetingTranscription, ARestartPendingSincePrepareFinishesTheOperation) {
  TranscriptionFolder folder;
  int published = 0;
  MeetingTranscriptionJob job = prepared_job(folder, published);
  // Set after the job was prepared, so the refusal has to come from the run itself, which must
  // then finish the operation that prepare registered.
  if (auto state = lock_resource_state()) (*state)->restarting_for_update = true;

  auto outcome = run_meeting_transcription(std::move(job));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Murmlet is restarting to install an update.");
  const MeetingRecord record = folder.load(std::string(kMeetingId));
  // Reads the stored record, so the meeting cannot be left in transcribing while the application
  // restarts.
  EXPECT_EQ(record.detail.status, "failed") << "a meeting without a transcript fails as every transcription failure";
  EXPECT_EQ(record.detail.error, "Murmlet is restarting to install an update.");
  EXPECT_FALSE(folder.operation_registered());
  EXPECT_EQ(published, 1);
  // The token was taken by prepare, and the run gives it back even though it was refused at its
  // start.
  EXPECT_EQ(busy_meeting_tokens(), 0u);
}

// ---- Finished recordings ---------------------------------------------------------------------

TEST(StoreRecordingResult, RefusesWhatIsNoRecordingOrHasNoAudio) {
  struct Case {
    const char* name;
    std::string status;
    double duration;
    // The length of the audio on disk, apart from the duration the recorder reported. Both have to
    // be above 0.
    double mixed_seconds;
    std::string error;
  };
  const std::string none = "The recording contains no audio.";
  // The first case has a valid duration and real audio, so its status is the only reason to refuse
  // it. The last one is the reverse: the reported 5 seconds do not help when the file has no
  // frames.
  const Case cases[] = {
      {"no longer recording", "ready", 5, 2, "This meeting is no longer recording."},
      {"a duration of 0", "finalizing", 0, 2, none},
      {"a duration of NaN", "finalizing", std::numeric_limits<double>::quiet_NaN(), 2, none},
      {"a duration of -1", "recording", -1, 2, none},
      {"a mixed track without frames", "finalizing", 5, 0, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionFolder folder;
    folder.store(folder.stored_meeting(c.status));
    folder.write_track(std::string(kMeetingId), c.mixed_seconds);
    const MeetingRecord before = folder.load(std::string(kMeetingId));
    auto stored = store_recording_result(folder.meetings, kMeetingId, {}, std::vector<RecordingIssue>{}, c.duration);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, c.error);
    EXPECT_EQ(folder.load(std::string(kMeetingId)), before);
  }
}

TEST(StoreRecordingResult, StoresTheMeasuredDurationAndTheOutages) {
  // A closed single outage: it is listed from 10.0 to 14.5 and adds its 4.5 lost seconds.
  const RecordingIssue microphone_outage{.open = false,
                                         .end = 14.5,
                                         .message = "m",
                                         .start = 10.0,
                                         .count = 1,
                                         .lost = 4.5,
                                         .source = kMicrophoneSource,
                                         .kind = IssueKind::Disconnect};
  // Still open when the recording ended, so its end and its loss are 0 here and have to be worked
  // out: with 60 seconds of audio it lasts from 50 to 60 and adds 10.
  const RecordingIssue open_system{.open = true,
                                   .end = 0,
                                   .message = "s",
                                   .start = 50.0,
                                   .count = 1,
                                   .lost = 0,
                                   .source = kSystemSource,
                                   .kind = IssueKind::Disconnect};
  // Five short gaps merged into one entry. The range from 20 to 30 is not one silence, so it is
  // not listed, but the 0.5 seconds really lost are counted.
  const RecordingIssue merged_gaps{.open = false,
                                   .end = 30.0,
                                   .message = "g",
                                   .start = 20.0,
                                   .count = 5,
                                   .lost = 0.5,
                                   .source = kMicrophoneSource,
                                   .kind = IssueKind::Gap};
  const std::string early = std::string(kRecordingStoppedEarlyPrefix) + "The device went away.";
  struct Case {
    const char* name;
    std::vector<std::string> warnings;
    // No value means that the recorder delivered no issues, which differs from an empty list, a
    // recording that had none.
    std::optional<std::vector<RecordingIssue>> issues;
    std::vector<AudioOutage> outages;
    double missing;
  };
  // In the first case the missing time is 4.5 + 10.0 + 0.5 = 15, and the warning about the
  // microphone adds no second outage beside the one from the issues. In the second case the early
  // stop is known only from its warning and is placed at the end, 60 to 60, with no time missing.
  const Case cases[] = {
      {"a normal stop with the recorder's issues",
       {"Microphone disconnected."},
       std::vector<RecordingIssue>{microphone_outage, open_system, merged_gaps},
       {{"microphone", 10.0, 14.5, "Microphone disconnected"},
        {"system", 50.0, 60.0, "System audio disconnected and did not recover before recording ended"}},
       4.5 + 10.0 + 0.5},
      {"a normal stop keeps the early-stop outage of its warnings",
       {early},
       std::vector<RecordingIssue>{},
       {{"recording", 60.0, 60.0, "Recording ended early"}},
       0},
      {"an early stop without issues", {}, std::nullopt, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionFolder folder;
    folder.store(folder.stored_meeting("finalizing"));
    folder.write_track(std::string(kMeetingId), 60);
    // The reported 61.7 seconds differ on purpose from the 60 seconds in the file, to show which
    // one is stored and where the open outage ends.
    auto stored = store_recording_result(folder.meetings, kMeetingId, c.warnings, c.issues, 61.7);
    ASSERT_TRUE(stored) << stored.error().message;
    const MeetingRecord record = folder.load(std::string(kMeetingId));
    // The answer has to equal the record read back from disk, so callers can use it without
    // loading again.
    EXPECT_EQ(*stored, record);
    EXPECT_EQ(record.detail.status, "ready");
    EXPECT_DOUBLE_EQ(record.detail.duration_seconds, 60.0) << "the measured duration, not the recorded one";
    EXPECT_TRUE(record.detail.has_audio);
    EXPECT_TRUE(record.outages_recorded);
    EXPECT_EQ(record.detail.recording_warnings, c.warnings);
    EXPECT_FALSE(record.detail.error);
    EXPECT_EQ(record.detail.audio_outages, c.outages);
    EXPECT_DOUBLE_EQ(record.detail.missing_seconds, c.missing);
  }
}

TEST(FinishRecordedMeeting, StoresAnEarlyStopWithAudioAndFailsOneWithout) {
  // Longer than 2,048 bytes, so both branches can show where the text is cut.
  const std::string failure = "No audio was received. " + std::string(3'000, 'y');
  // The same failure with and without audio: what the track holds decides whether the recording is
  // saved or lost.
  for (const double seconds : {0.0, 3.0}) {
    SCOPED_TRACE(seconds > 0 ? "with audio" : "without frames");
    TranscriptionFolder folder;
    folder.store(folder.stored_meeting("finalizing"));
    folder.write_track(std::string(kMeetingId), seconds);
    auto finished = finish_recorded_meeting(folder.meetings, kMeetingId, failure, {"Earlier warning."});
    const MeetingRecord record = folder.load(std::string(kMeetingId));
    if (seconds > 0) {
      ASSERT_TRUE(finished) << finished.error().message;
      EXPECT_EQ(record.detail.status, "ready");
      // The earlier warning stays first, and the reason for the early stop is added after it.
      ASSERT_EQ(record.detail.recording_warnings.size(), 2u);
      // The cut applies to the failure text alone, so the stored warning is longer than 2,048
      // bytes by its prefix.
      EXPECT_EQ(record.detail.recording_warnings[1],
                std::string(kRecordingStoppedEarlyPrefix) + failure.substr(0, 2'048));
    } else {
      ASSERT_FALSE(finished);
      // The caller gets the whole message, while the record keeps just its first 2,048 bytes.
      EXPECT_EQ(finished.error().message, failure);
      EXPECT_EQ(record.detail.status, "failed");
      EXPECT_EQ(record.detail.error, failure.substr(0, 2'048));
    }
  }
}

TEST(SummarizeSourceOutages, CountsEveryIssueAndListsTheLongSingleAndOpenOnes) {
  // A NaN start cannot be placed on the time line. This issue is not listed, and its 4 lost
  // seconds are not counted either.
  const RecordingIssue not_finite{.open = false,
                                  .end = 5,
                                  .message = "",
                                  .start = std::nan(""),
                                  .count = 1,
                                  .lost = 4,
                                  .source = kMicrophoneSource,
                                  .kind = IssueKind::Gap};
  const RecordingIssue overflow{.open = false,
                                .end = 9,
                                .message = "",
                                .start = 2,
                                .count = 1,
                                .lost = 7,
                                .source = kSystemSource,
                                .kind = IssueKind::QueueOverflow};
  // Reaches past the 60 seconds of the recording, so it is cut to the range 55 to 60 and counts 5
  // seconds instead of the 25 it reports.
  const RecordingIssue past_the_end{.open = false,
                                    .end = 80,
                                    .message = "",
                                    .start = 55,
                                    .count = 1,
                                    .lost = 25,
                                    .source = kMicrophoneSource,
                                    .kind = IssueKind::InvalidBuffer};
  // Passed in an order that is not by time, while the expected list is sorted by start.
  const SourceOutageSummary summary =
      summarize_source_outages(std::vector<RecordingIssue>{past_the_end, not_finite, overflow}, 60);
  const std::vector<AudioOutage> expected = {
      {"system", 2, 9, "System audio capture queue overflowed"},
      {"microphone", 55, 60, "Microphone returned invalid audio"},
  };
  EXPECT_EQ(summary.outages, expected);
  // 7 seconds from the overflow and 5 from the shortened issue. Counting the issue with the NaN
  // start would give 16.
  EXPECT_DOUBLE_EQ(summary.missing_seconds, 7 + 5);
}

}  // namespace
}  // namespace murmlet
