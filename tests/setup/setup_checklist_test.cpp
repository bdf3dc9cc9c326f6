/*
 * Checks how build_setup_checklist turns the answers of a set of callbacks into one row each for
 * speech, microphone, shortcut, cleanup and media import, plus a models path, and how the result
 * is written as JSON. ChecklistWorld holds those answers as plain fields, and its sources() wraps
 * them in callbacks that read the fields when called. A test therefore changes a world first,
 * builds the checklist from it and compares one part of the result. The JSON tests need no world:
 * they fill a SetupReadiness by hand and compare the written text in two key orders.
 */
#include "setup/setup_checklist.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "support/record_doors.h"
#include "support/setup_check_row_printer.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// The failure of the fake converter lookup. The media import row does not repeat it: the case
// without a converter expects a text of its own that calls the converter optional.
constexpr std::string_view kFfmpegMissing =
    "FFmpeg is required for media import. Install FFmpeg or set MURMLET_FFMPEG to its executable.";

// Everything the checklist reads, as a test sets it: by default an idle dictation with Whisper
// Small installed, a default microphone, the shortcut registered, no text model and no converter.
struct ChecklistWorld {
  // The source "both" matters only once meeting_recording is set. That is why the case of a
  // meeting recording both changes nothing but that flag.
  ChecklistSnapshot snapshot{.asr_model = "whisper-small-metal", .meeting_source = "both", .global_shortcut = true};
  std::optional<std::string> snapshot_error;
  // Holds either a list or a failure, so a case can replace it with fail(...) to act out a
  // discovery that does not work.
  MicrophoneListResult devices =
      std::vector<MicrophoneInfo>{{.id = "USB Mic", .name = "USB Mic"},
                                  {.id = "Built-in Microphone", .name = "Built-in Microphone", .is_default = true}};
  // std::less<> lets find take a string_view directly, without building a std::string for each
  // lookup.
  std::map<std::string, InstallCheck, std::less<>> speech_states = {{"whisper-small-metal", InstallCheck::Installed}};
  std::map<std::string, InstallCheck, std::less<>> text_states;
  std::optional<fs::path> configured;
  bool ffmpeg_on_path = false;
  bool installing = false;
  fs::path models_root = "/data/models";
  // Filled by the text_model_state callback in the order of the questions, so a test can check
  // which ids were asked for.
  std::vector<std::string> text_models_asked;

  // The callbacks keep a pointer to this world, so it must outlive the sources made from it. They
  // read the fields at the time of the call, not at the time sources() runs.
  SetupChecklistSources sources() {
    auto state_of = [](const auto& states, std::string_view id) {
      auto found = states.find(id);
      // An id that is not listed counts as Missing, so a case names only the models that are
      // present or being checked.
      return found == states.end() ? InstallCheck::Missing : found->second;
    };
    return {
        .snapshot = [this]() -> Result<ChecklistSnapshot> {
          // The error wins over the snapshot, so setting snapshot_error is enough to make the read
          // fail.
          if (snapshot_error) return fail(*snapshot_error);
          return snapshot;
        },
        .discover_microphones = [this] { return devices; },
        .speech_model_state = [this, state_of](std::string_view id) { return state_of(speech_states, id); },
        .speech_model_folder = [this](std::string_view id) { return models_root / id; },
        .text_model_state =
            [this, state_of](std::string_view id) {
              // Recorded before the state is looked up, so ids that turn out to be missing are
              // noted too.
              text_models_asked.emplace_back(id);
              return state_of(text_states, id);
            },
        .configured_converter = [this] { return configured; },
        .locate_converter = [this](const std::optional<fs::path>& given) -> Result<fs::path> {
          // A configured path is returned as given, before the PATH flag is looked at and without
          // touching the disk. The file named in a case need not exist.
          if (given) return *given;
          if (ffmpeg_on_path) return fs::path("/usr/bin/ffmpeg");
          return fail(std::string(kFfmpegMissing));
        },
        .media_support_installing = [this] { return installing; },
    };
  }
};

using RowOf = SetupCheckRow SetupReadiness::*;

// Each case changes the default world, builds the whole checklist and judges a single row of it;
// the other rows are not compared. The pointer to member in the case selects the row, which lets
// one table cover all five.
TEST(SetupChecklist, EachRowFollowsWhatItReads) {
  struct Case {
    const char* name;
    // Receives the default world, so a case states only what differs from it. An empty function
    // tests the defaults themselves.
    std::function<void(ChecklistWorld&)> arrange;
    RowOf row;
    SetupCheckRow expected;
  };
  using enum SetupCheckState;
  // Shared by several cases. Rows are compared with their detail text, so a change of wording in
  // the checklist has to be made here as well.
  const std::string speech_present = "Speech files are present. A phrase test checks that they can run.";
  const std::string mic_available = "Your selected microphone is available.";
  // Stands in place of the error message in the snapshot: three cases with different messages
  // expect this same text.
  const std::string needs_attention = "The speech model needs attention. Locate a verified model folder.";
  const std::vector<Case> cases = {
      // Speech.
      {"idle with the files present", [](ChecklistWorld&) {}, &SetupReadiness::speech, {Installed, speech_present}},
      {"moonshine-medium missing, moonshine-small present",
       [](ChecklistWorld& w) {
         // With moonshine-medium missing, the state of moonshine-small decides the row. Assigning
         // a whole new map also removes the default Whisper entry, so moonshine-small is the only
         // model with files.
         w.snapshot.asr_model = "moonshine-medium";
         w.speech_states = {{"moonshine-small", InstallCheck::Installed}};
       },
       &SetupReadiness::speech,
       {Installed, speech_present}},
      {"moonshine-medium missing, moonshine-small being checked",
       [](ChecklistWorld& w) {
         w.snapshot.asr_model = "moonshine-medium";
         // The fallback passes on a pending check as well, so the row says Checking and not
         // Missing.
         w.speech_states = {{"moonshine-small", InstallCheck::Pending}};
       },
       &SetupReadiness::speech,
       {Checking, "Checking speech model files."}},
      {"moonshine-small missing does not look at moonshine-medium",
       [](ChecklistWorld& w) {
         // The reverse of the cases above: the fallback runs from medium to small only, so an
         // installed moonshine-medium does not help here.
         w.snapshot.asr_model = "moonshine-small";
         w.speech_states = {{"moonshine-medium", InstallCheck::Installed}};
       },
       &SetupReadiness::speech,
       {Missing, "Locate an existing speech model folder."}},
      {"a Qwen3-ASR GGUF model missing",
       [](ChecklistWorld& w) { w.snapshot.asr_model = "qwen3-asr-1.7b-q8-metal"; },
       &SetupReadiness::speech,
       {Missing, "Install this speech model to download its files. They load when dictation starts."}},
      {"an optional Whisper model missing",
       [](ChecklistWorld& w) { w.snapshot.asr_model = "whisper-tiny"; },
       &SetupReadiness::speech,
       {Missing, "Install this speech model to download its files. They load when dictation starts."}},
      {"an unknown model missing",
       [](ChecklistWorld& w) { w.snapshot.asr_model = "no-such-model"; },
       &SetupReadiness::speech,
       {Missing, "Locate an existing speech model folder."}},
      {"listening before any text",
       [](ChecklistWorld& w) { w.snapshot.dictation = ChecklistDictation::Listening; },
       &SetupReadiness::speech,
       {Loading, "Listening; preparing transcription."}},
      {"listening with text",
       [](ChecklistWorld& w) {
         w.snapshot.dictation = ChecklistDictation::Listening;
         // The interim text is what tells Ready from Loading. While listening without any text,
         // the row still says that transcription is being prepared.
         w.snapshot.interim_text = "hello";
       },
       &SetupReadiness::speech,
       {Ready, "The speech model is transcribing this session."}},
      {"finishing with text",
       [](ChecklistWorld& w) {
         // Finishing a session counts like listening for the speech row once there is text. The
         // microphone row differs: it is Ready while listening but only Installed in this state.
         w.snapshot.dictation = ChecklistDictation::Working;
         w.snapshot.interim_text = "hello";
       },
       &SetupReadiness::speech,
       {Ready, "The speech model is transcribing this session."}},
      {"an error naming recognition",
       [](ChecklistWorld& w) {
         w.snapshot.dictation = ChecklistDictation::Error;
         // The row turns to Failed only when the message speaks of speech recognition. This case
         // and the next two each contain one such wording: "recognizer", "Moonshine" and "speech
         // model".
         w.snapshot.error = "The recognizer stopped.";
       },
       &SetupReadiness::speech,
       {Failed, needs_attention}},
      {"an error naming Moonshine",
       [](ChecklistWorld& w) {
         w.snapshot.dictation = ChecklistDictation::Error;
         w.snapshot.error = "Moonshine could not start.";
       },
       &SetupReadiness::speech,
       {Failed, needs_attention}},
      {"an error naming the speech model",
       [](ChecklistWorld& w) {
         w.snapshot.dictation = ChecklistDictation::Error;
         w.snapshot.error = "Install the speech model first.";
       },
       &SetupReadiness::speech,
       {Failed, needs_attention}},
      {"an error whose words differ in case",
       [](ChecklistWorld& w) {
         w.snapshot.dictation = ChecklistDictation::Error;
         // "Recognizer" and "Speech Model" differ from the matched words only in their capitals.
         // The match is case-sensitive, so the row falls back to the state of the files.
         w.snapshot.error = "Recognizer stopped. The Speech Model is fine.";
       },
       &SetupReadiness::speech,
       {Installed, speech_present}},
      {"a speech error while idle",
       [](ChecklistWorld& w) { w.snapshot.error = "The recognizer stopped."; },
       &SetupReadiness::speech,
       {Installed, speech_present}},
      {"the error state without a message",
       [](ChecklistWorld& w) { w.snapshot.dictation = ChecklistDictation::Error; },
       &SetupReadiness::speech,
       {Installed, speech_present}},
      // Microphone.
      {"the default device", [](ChecklistWorld&) {}, &SetupReadiness::microphone, {Installed, mic_available}},
      {"a selected device by its exact name",
       [](ChecklistWorld& w) { w.snapshot.microphone = "USB Mic"; },
       &SetupReadiness::microphone,
       {Installed, mic_available}},
      {"a selected device whose name differs in case",
       [](ChecklistWorld& w) { w.snapshot.microphone = "usb mic"; },
       &SetupReadiness::microphone,
       {Missing, "Choose an available microphone."}},
      {"no selection and no default device",
       [](ChecklistWorld& w) { w.devices = std::vector<MicrophoneInfo>{{.id = "USB Mic", .name = "USB Mic"}}; },
       &SetupReadiness::microphone,
       {Missing, "Choose an available microphone."}},
      {"discovery failing",
       [](ChecklistWorld& w) { w.devices = fail("No sound server is running (PulseAudio or PipeWire)."); },
       &SetupReadiness::microphone,
       {Failed, "No sound server is running (PulseAudio or PipeWire)."}},
      {"listening",
       [](ChecklistWorld& w) { w.snapshot.dictation = ChecklistDictation::Listening; },
       &SetupReadiness::microphone,
       {Ready, mic_available}},
      {"a dictation cleaning up",
       [](ChecklistWorld& w) { w.snapshot.dictation = ChecklistDictation::Working; },
       &SetupReadiness::microphone,
       {Installed, mic_available}},
      {"a meeting recording the system only",
       [](ChecklistWorld& w) {
         w.snapshot.meeting_recording = true;
         // The microphone is not in use when only the system sound is recorded, so the row stays
         // Installed although a meeting is running.
         w.snapshot.meeting_source = "system";
       },
       &SetupReadiness::microphone,
       {Installed, mic_available}},
      {"a meeting recording both",
       [](ChecklistWorld& w) { w.snapshot.meeting_recording = true; },
       &SetupReadiness::microphone,
       {Ready, mic_available}},
      {"a meeting recording the microphone",
       [](ChecklistWorld& w) {
         w.snapshot.meeting_recording = true;
         w.snapshot.meeting_source = "microphone";
       },
       &SetupReadiness::microphone,
       {Ready, mic_available}},
      // Shortcut.
      {"the shortcut registered",
       [](ChecklistWorld&) {},
       &SetupReadiness::shortcut,
       {Ready, "Your shortcut is registered."}},
      {"the shortcut not registered",
       [](ChecklistWorld& w) { w.snapshot.global_shortcut = false; },
       &SetupReadiness::shortcut,
       {Failed, "Choose a shortcut that another app is not using."}},
      // Cleanup.
      {"no text model",
       [](ChecklistWorld&) {},
       &SetupReadiness::cleanup,
       {Missing, "Optional. Murmlet Punctuation and your vocabulary remain available."}},
      {"none installed and one being verified",
       [](ChecklistWorld& w) {
         // The other text models are not listed and so count as missing. One pending check is
         // enough for the row to say Checking.
         w.text_states = {{"lfm2.5-2.6b", InstallCheck::Pending}};
       },
       &SetupReadiness::cleanup,
       {Checking, "Checking local text model files."}},
      {"one installed while another is verified",
       [](ChecklistWorld& w) {
         // An installed model outranks a pending one, so the row does not go back to Checking
         // while a further model is verified.
         w.text_states = {{"lfm2.5-2.6b", InstallCheck::Pending}, {"duzuvuvira-mini-q4_k_m", InstallCheck::Installed}};
       },
       &SetupReadiness::cleanup,
       {Installed, "Optional local text models are installed. Local formatting works without them."}},
      // Media import.
      {"no converter",
       [](ChecklistWorld&) {},
       &SetupReadiness::media_import,
       {Missing, "Optional. Install media support or locate FFmpeg to convert imported recordings."}},
      {"a converter found through converter.json",
       [](ChecklistWorld& w) { w.configured = "/opt/ffmpeg/bin/ffmpeg"; },
       &SetupReadiness::media_import,
       {Installed, "The optional media converter is available."}},
      {"a converter on the PATH",
       [](ChecklistWorld& w) { w.ffmpeg_on_path = true; },
       &SetupReadiness::media_import,
       {Installed, "The optional media converter is available."}},
      {"no converter while media support installs",
       [](ChecklistWorld& w) { w.installing = true; },
       &SetupReadiness::media_import,
       {Loading, "Installing media support."}},
      {"a converter found while media support installs",
       [](ChecklistWorld& w) {
         // A converter that is found outranks a running installation. With the flag alone, as in
         // the case before, the row says Loading.
         w.installing = true;
         w.ffmpeg_on_path = true;
       },
       &SetupReadiness::media_import,
       {Installed, "The optional media converter is available."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so that no change made by one arrange function reaches the next
    // case.
    ChecklistWorld world;
    c.arrange(world);
    Result<SetupReadiness> readiness = build_setup_checklist(world.sources());
    // Guards the access below. A failure here ends the test, so later cases do not run, while a
    // wrong row is reported and the loop goes on.
    ASSERT_TRUE(readiness.has_value()) << readiness.error().message;
    EXPECT_EQ((*readiness).*(c.row), c.expected);
  }
}

TEST(SetupChecklist, CleanupRowAsksEachOfTheFiveLocalTextModels) {
  // The default world has no text model installed, so even a search that stopped at the first
  // installed one would have to ask for all of them.
  ChecklistWorld world;
  ASSERT_TRUE(build_setup_checklist(world.sources()).has_value());
  // Comparing vectors pins the order as well as the set, and an id asked for twice would fail too.
  // A new local text model has to be added here.
  EXPECT_EQ(world.text_models_asked, (std::vector<std::string>{"lfm2.5-1.2b", "lfm2.5-2.6b", "qwen3-4b-instruct-2507",
                                                               "ternary-bonsai-2-27b", "duzuvuvira-mini-q4_k_m"}));
}

// The folder follows the selected model while its files are installed or still being checked. When
// they are missing, the path is that of moonshine-small, whether or not that model is there
// itself.
TEST(SetupChecklist, ModelsPathIsTheSelectedModelsFolderUnlessItsFilesAreMissing) {
  struct Case {
    const char* name;
    std::string asr_model;
    std::map<std::string, InstallCheck, std::less<>> states;
    std::string expected;
    // Has a default so that only the case with an odd folder name needs to give a root.
    fs::path models_root = "/data/models";
  };
  // In the last case the root holds the byte 0xFF, which is not valid UTF-8, and the path comes
  // out with EF BF BD in its place, the UTF-8 form of the replacement character U+FFFD. The hex
  // escapes end before "ls" because "l" is not a hex digit.
  const std::vector<Case> cases = {
      {"present",
       "whisper-small-metal",
       {{"whisper-small-metal", InstallCheck::Installed}},
       "/data/models/whisper-small-metal"},
      {"being checked",
       "moonshine-medium",
       {{"moonshine-medium", InstallCheck::Pending}},
       "/data/models/moonshine-medium"},
      {"moonshine-medium missing, small present",
       "moonshine-medium",
       {{"moonshine-small", InstallCheck::Installed}},
       "/data/models/moonshine-small"},
      {"missing", "qwen3-asr-1.7b-q4-metal", {}, "/data/models/moonshine-small"},
      {"a folder that is not UTF-8",
       "whisper-small-metal",
       {{"whisper-small-metal", InstallCheck::Installed}},
       "/data/mod\xEF\xBF\xBDls/whisper-small-metal",
       "/data/mod\xFFls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChecklistWorld world;
    world.snapshot.asr_model = c.asr_model;
    // Replaces the default states completely, so the Whisper model of the default world is present
    // only where a case lists it.
    world.speech_states = c.states;
    world.models_root = c.models_root;
    // Takes the value without a check first, as this world sets no snapshot_error.
    EXPECT_EQ(build_setup_checklist(world.sources()).value().models_path, c.expected);
  }
}

TEST(SetupChecklist, OnlyAFailedSnapshotFailsTheChecklist) {
  ChecklistWorld world;
  // The message must come through unchanged. Other sources do not fail the checklist: when
  // microphone discovery fails, the case in the table above expects only a Failed microphone row
  // that carries its message.
  world.snapshot_error = "An operation was interrupted. Restart Murmlet before continuing.";
  Result<SetupReadiness> readiness = build_setup_checklist(world.sources());
  ASSERT_FALSE(readiness.has_value());
  EXPECT_EQ(readiness.error().message, "An operation was interrupted. Restart Murmlet before continuing.");
}

TEST(SetupReadinessJson, WritesEveryRowWithItsStateWordAndDetailOnBothDoors) {
  // The first of two records. Its rows have no detail, which must be written as null and not left
  // out, and its models path stays empty and is written as "".
  SetupReadiness bare;
  bare.microphone = setup_check_row(SetupCheckState::Missing, std::nullopt);
  bare.speech = setup_check_row(SetupCheckState::Checking, std::nullopt);
  bare.shortcut = setup_check_row(SetupCheckState::Installed, std::nullopt);
  bare.cleanup = setup_check_row(SetupCheckState::Loading, std::nullopt);
  // A number beyond the six states named in these tests. It must be written as the word
  // "unsupported" and must not make the writing fail.
  bare.media_import = setup_check_row(static_cast<SetupCheckState>(9), std::nullopt);
  // The two expected texts hold the same data in different key order. The first runs from
  // microphone to modelsPath with state before detail; the second sorts the keys by name on both
  // levels, so cleanup comes first and detail precedes state.
  EXPECT_EQ(testing::written_through_both_doors(write_setup_readiness_json(bare)),
            (testing::BothDoors{
                R"({"microphone":{"state":"missing","detail":null},"speech":{"state":"checking","detail":null},)"
                R"("shortcut":{"state":"installed","detail":null},"cleanup":{"state":"loading","detail":null},)"
                R"("mediaImport":{"state":"unsupported","detail":null},"modelsPath":""})",
                R"({"cleanup":{"detail":null,"state":"loading"},"mediaImport":{"detail":null,"state":"unsupported"},)"
                R"("microphone":{"detail":null,"state":"missing"},"modelsPath":"",)"
                R"("shortcut":{"detail":null,"state":"installed"},"speech":{"detail":null,"state":"checking"}})",
            }));

  // The second record gives each row a detail and brings in Ready and Failed, which the first one
  // lacks. Together the two cover the six state words and "unsupported".
  SetupReadiness full;
  full.microphone = setup_check_row(SetupCheckState::Ready, "Your selected microphone is available.");
  full.speech = setup_check_row(SetupCheckState::Failed, "Fix it.");
  full.shortcut = setup_check_row(SetupCheckState::Ready, "Your shortcut is registered.");
  full.cleanup = setup_check_row(SetupCheckState::Missing, "Optional.");
  full.media_import = setup_check_row(SetupCheckState::Installed, "Found.");
  full.models_path = "/data/models/moonshine-small";
  // The same two key orders as above, now with texts in place of null. The member media_import
  // appears as mediaImport and models_path as modelsPath in both.
  EXPECT_EQ(
      testing::written_through_both_doors(write_setup_readiness_json(full)),
      (testing::BothDoors{
          R"({"microphone":{"state":"ready","detail":"Your selected microphone is available."},)"
          R"("speech":{"state":"failed","detail":"Fix it."},)"
          R"("shortcut":{"state":"ready","detail":"Your shortcut is registered."},)"
          R"("cleanup":{"state":"missing","detail":"Optional."},"mediaImport":{"state":"installed","detail":"Found."},)"
          R"("modelsPath":"/data/models/moonshine-small"})",
          R"({"cleanup":{"detail":"Optional.","state":"missing"},"mediaImport":{"detail":"Found.","state":"installed"},)"
          R"("microphone":{"detail":"Your selected microphone is available.","state":"ready"},)"
          R"("modelsPath":"/data/models/moonshine-small",)"
          R"("shortcut":{"detail":"Your shortcut is registered.","state":"ready"},)"
          R"("speech":{"detail":"Fix it.","state":"failed"}})",
      }));
}

}  // namespace
}  // namespace murmlet
