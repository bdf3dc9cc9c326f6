#include "features/meetings/meeting_titles.h"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>

#include "app/app_snapshot.h"
#include "app/runtime.h"
#include "app/title_watch.h"
#include "install/model_library.h"
#include "meetings/meeting_ai.h"
#include "meetings/meeting_record.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "shell/async_runtime.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/model_fixtures.h"
#include "support/recording_event_sink.h"
#include "support/running_shell.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// ---- Pure rules ------------------------------------------------------------------------------

TEST(SplitTextSections, CutsOnCharacterBoundariesAndLateWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::vector<std::string> sections;
  };
  const Case cases[] = {
      {"empty text", "", 8, {}},
      {"short text", "hello", 8, {"hello"}},
      {"exactly the limit", "abcdefgh", 8, {"abcdefgh"}},
      {"space in the second half", "aaaaa bbbbbb", 8, {"aaaaa ", "bbbbbb"}},
      {"space at exactly half is not used", "abcd efghij", 8, {"abcd efg", "hij"}},
      {"space in the first half is not used", "ab cdefghij", 8, {"ab cdefg", "hij"}},
      {"two-byte characters",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       3,
       {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"}},
      {"ideographic space counts as white space",
       "abcde\xe3\x80\x80"
       "fgh",
       9,
       {"abcde\xe3\x80\x80", "fgh"}},
      {"no-break space counts as white space",
       "abcde\xc2\xa0"
       "fghij",
       8,
       {"abcde\xc2\xa0", "fghij"}},
      {"white space across the cut is not used", "abcdefg\xe3\x80\x80xyz", 8, {"abcdefg", "\xe3\x80\x80xyz"}},
      {"a limit below one character still ends", "\xc3\xa9\xc3\xa9", 1, {"\xc3\xa9", "\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got = split_text_sections(c.text, c.max_bytes);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.sections) << c.name;
    std::string joined;
    for (std::string_view section : got) joined += section;
    EXPECT_EQ(joined, c.text) << c.name;
  }
}

TEST(SplitTextSections, TheFirstTitleSectionEndsAfterAWordOfALongTranscript) {
  std::string transcript;
  while (transcript.size() < 10'000) transcript += "Grüße an das Team ";
  std::vector<std::string_view> sections = split_text_sections(transcript, kTitleTranscriptMaxBytes);
  ASSERT_GT(sections.size(), 2U);
  for (std::string_view section : sections) EXPECT_LE(section.size(), kTitleTranscriptMaxBytes);
  EXPECT_TRUE(sections.front().ends_with(' '));
  EXPECT_GT(sections.front().size(), kTitleTranscriptMaxBytes - 20);
}

TEST(CleanTitleAnswer, StripsQuotesAndRefusesWhatIsNoTitle) {
  const std::string hundred(100, 'a');
  std::string hundred_accented;
  for (int i = 0; i < 100; ++i) hundred_accented += "\xc3\xa9";
  struct Case {
    std::string answer;
    std::optional<std::string> title;  // none: refused
  };
  const Case cases[] = {
      {"\"Quarterly budget review\"", "Quarterly budget review"},
      {"  'Q3 roadmap'  \n", "Q3 roadmap"},
      {"\"' Nested quotes '\"", "Nested quotes"},
      {"Say \"hello\" to Ana", "Say \"hello\" to Ana"},
      {hundred, hundred},
      {hundred_accented, hundred_accented},
      {hundred + "b", std::nullopt},
      {"# Budget review", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"  \"\"  ", std::nullopt},
      {"untitled MEETING", std::nullopt},
      {"\"Imported meeting\"", std::nullopt},
      {"Budget\nreview", std::nullopt},
      {"Budget\xc2\x85review", std::nullopt},
      {"Budget\x7freview", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> cleaned = clean_title_answer(c.answer);
    if (c.title) {
      EXPECT_EQ(cleaned.value_or("<refused>"), *c.title) << c.answer;
    } else {
      ASSERT_FALSE(cleaned.has_value()) << c.answer;
      EXPECT_EQ(cleaned.error().message, "The model did not return a usable meeting title.");
    }
  }
}

MeetingRecord titled_meeting(std::string id, std::string title = "Untitled meeting") {
  MeetingRecord record;
  record.detail.id = std::move(id);
  record.detail.title = std::move(title);
  record.detail.created_at = "2026-03-02T09:00:00Z";
  record.detail.duration_seconds = 90;
  record.detail.status = "transcribed";
  record.detail.transcript = "We agreed on the budget for the third quarter.";
  record.detail.has_transcript = true;
  record.detail.source = "microphone";
  record.title_user_edited = false;
  record.outages_recorded = true;
  return record;
}

TEST(NeedsAutomaticTitle, PlaceholderOrPendingMeetingsAtRestWithATranscript) {
  struct Case {
    const char* name;
    std::function<void(MeetingRecord&)> change;
    bool needs;
  };
  const Case cases[] = {
      {"placeholder", [](MeetingRecord&) {}, true},
      {"placeholder in mixed case", [](MeetingRecord& r) { r.detail.title = "untitled MEETING"; }, true},
      {"import placeholder with spaces", [](MeetingRecord& r) { r.detail.title = "  Imported meeting \n"; }, true},
      {"own title", [](MeetingRecord& r) { r.detail.title = "Budget"; }, false},
      {"own title waiting for a title",
       [](MeetingRecord& r) {
         r.detail.title = "Joined from two meetings";
         r.automatic_title_pending = true;
       },
       true},
      {"edited by the user", [](MeetingRecord& r) { r.title_user_edited = true; }, false},
      {"transcribing", [](MeetingRecord& r) { r.detail.status = "transcribing"; }, false},
      {"generating a title", [](MeetingRecord& r) { r.detail.status = "generatingTitle"; }, false},
      {"failed meeting at rest", [](MeetingRecord& r) { r.detail.status = "failed"; }, true},
      {"incomplete recognition",
       [](MeetingRecord& r) { r.detail.recognition_completeness = RecognitionCompleteness::Incomplete; }, false},
      {"blank transcript", [](MeetingRecord& r) { r.detail.transcript = " \n\t"; }, false},
  };
  for (const Case& c : cases) {
    MeetingRecord record = titled_meeting("m1");
    c.change(record);
    EXPECT_EQ(needs_automatic_title(record), c.needs) << c.name;
  }
}

TEST(IsTransientTitleError, OnlyBusyInferenceAndAPendingRestart) {
  const std::pair<const char*, bool> cases[] = {
      {"Local text inference is busy. Try again.", true},
      {"Local inference stayed busy while validating admission. Wait a moment, then try again.", true},
      {"Speech recognition still holds local inference.", true},
      {"The speech model is still loaded. Wait for idle release, then try again.", true},
      {"Murmlet is restarting to install an update.", true},
      {"Murmlet is restarting to install an update. Soon.", false},
      {"The model did not return a usable meeting title.", false},
      {"Local cleanup model or llama.cpp server is not installed.", false},
      {"System RAM is critically low.", false},
  };
  for (const auto& [text, transient] : cases) EXPECT_EQ(is_transient_title_error(text), transient) << text;
}

TEST(MeetingContentHash, FollowsTheTitleTranscriptAndRecognitionFile) {
  MeetingRecord record = titled_meeting("m1", "Weekly sync");
  record.detail.transcript = "Hello there.";
  record.recognition_file = "r1.json";
  // Computed apart from this code base: CPython's bytes hash is SipHash-1-3, with the key (0, 0)
  // under PYTHONHASHSEED=0, over title 0xFF transcript 0xFF, 1 as 8 little-endian bytes, name 0xFF.
  EXPECT_EQ(meeting_content_hash(record), 0xa185f549827f7204ULL);
  record.recognition_file.reset();
  EXPECT_EQ(meeting_content_hash(record), 0xa50cac80e5c244efULL);

  const std::uint64_t base = meeting_content_hash(record);
  auto changed = [&](auto change) {
    MeetingRecord copy = record;
    change(copy);
    return meeting_content_hash(copy);
  };
  EXPECT_NE(changed([](MeetingRecord& r) { r.recognition_file = ""; }), base);
  EXPECT_NE(changed([](MeetingRecord& r) { r.detail.transcript += " Bye."; }), base);
  // The separator keeps the boundary between title and transcript.
  EXPECT_NE(changed([](MeetingRecord& r) {
              r.detail.title = "Weekly syncH";
              r.detail.transcript = "ello there.";
            }),
            base);
  EXPECT_EQ(changed([](MeetingRecord& r) { r.detail.notes = "Other fields do not count."; }), base);
}

// ---- Passes over a real library --------------------------------------------------------------

struct GenerateCall {
  fs::path model_root;
  std::string model_id;
  std::string system_prompt;
  std::string user_prompt;
  std::uint32_t max_tokens = 0;
  Instant at;
};

// A runtime over a temporary data folder with accepted terms, plenty of memory for admission and
// a local text model generator whose answers the test chooses.
struct TitleLibrary {
  TempDir data;
  testing::FreshResourceState resources;
  ModelPins pins = built_in_model_pins();
  std::optional<testing::ScopedModelPins> scoped_pins;
  std::shared_ptr<Runtime> runtime;
  testing::RecordingEventSink recorder;
  ManualClock manual = make_manual_clock();

  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<GenerateCall> calls;
  std::vector<std::string> error_lines;
  std::vector<std::pair<std::string, std::string>> events;
  int erased_slots = 0;
  std::function<Result<std::string>(const GenerateCall&)> answer = [](const GenerateCall&) -> Result<std::string> {
    return std::string("\"Third quarter budget\"");
  };

  TitleLibrary() {
    fs::create_directories(data / "meetings");
    Settings settings = default_settings();
    settings.terms_accepted_version = 1;
    settings.terms_accepted_at = "2026-12-16T09:00:00Z";
    runtime = std::make_shared<Runtime>(make_data_store(data.path()),
                                        initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
    admission_probes_slot().replace({[] {
                                       constexpr std::uint64_t kGiB = 1ULL << 30;
                                       return MemoryStatus{64 * kGiB, 60 * kGiB, std::nullopt};
                                     },
                                     [] { return std::optional<CudaDevice>(); }});
  }

  fs::path models() const { return data / "models"; }

  void install_text_model(std::string_view id) {
    const fs::path runtime_dir = llama_metal_runtime_dir(models());
    for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                             "libllama.dylib", "libllama-server-impl.dylib"}) {
      testing::write_file(runtime_dir / name, "x");
    }
    testing::write_file(runtime_dir / "murmlet-runtime-release", "b10964\n");
    const TextModelDescriptor model = find_text_model_descriptor(id).value();
    FilePin pin = testing::write_model_file(models() / "optional" / model.id / model.file_name,
                                            testing::model_bytes(2048, static_cast<unsigned>(id.size())));
    pins.files[model.repository_key + "/" + model.file_name] = pin;
    scoped_pins.reset();
    scoped_pins.emplace(pins);
  }

  void store(const MeetingRecord& record) { ASSERT_TRUE(write_meeting_record(runtime->meetings, record).has_value()); }
  MeetingRecord load(const std::string& id) { return load_meeting_record(runtime->meetings, id).value(); }
  std::string bytes_of(const std::string& id) { return testing::read_file(data / "meetings" / (id + ".json")); }

  void change_state(const std::function<void(AppState&)>& change) { change(**lock(runtime->app_state)); }

  TitleServices services() {
    TitleServices services;
    services.events = recorder.sink();
    services.generate = [this](const fs::path& root, std::string_view model, std::string_view system,
                               std::string_view user, std::uint32_t max_tokens,
                               const std::shared_ptr<std::atomic<bool>>&) -> Result<std::string> {
      GenerateCall call{root, std::string(model), std::string(system), std::string(user), max_tokens, now(manual)};
      {
        std::scoped_lock hold(mutex);
        calls.push_back(call);
      }
      changed.notify_all();
      return answer(call);
    };
    services.erase_text_slots = [this] {
      std::scoped_lock hold(mutex);
      ++erased_slots;
    };
    services.write_error_line = [this](std::string_view line) {
      std::scoped_lock hold(mutex);
      error_lines.emplace_back(line);
    };
    services.record_event = [this](std::string_view event, std::string_view model) {
      std::scoped_lock hold(mutex);
      events.emplace_back(event, model);
    };
    return services;
  }

  TitlePassOutcome pass(TitleWorkerState state = {}) {
    return run_automatic_titles(*runtime, std::move(state), services());
  }

  std::size_t call_count() {
    std::scoped_lock hold(mutex);
    return calls.size();
  }
  bool published() const {
    for (const auto& event : recorder.events()) {
      if (event.event == kAppStateEvent) return true;
    }
    return false;
  }
};

TEST(AutomaticTitles, TitlesAPlaceholderMeetingWithTheLocalModel) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  MeetingRecord meeting = titled_meeting("m1", "untitled MEETING");
  meeting.automatic_title_pending = true;
  meeting.detail.error = "Transcript saved. Automatic title unavailable: the model was busy.";
  library.store(meeting);
  MeetingRecord other = titled_meeting("m2");
  other.detail.error = "Speaker labels failed.";
  library.store(other);

  TitlePassOutcome outcome = library.pass();
  EXPECT_FALSE(outcome.retry_later);

  MeetingRecord titled = library.load("m1");
  EXPECT_EQ(titled.detail.title, "Third quarter budget");
  EXPECT_FALSE(titled.automatic_title_pending);
  EXPECT_EQ(titled.detail.error, std::nullopt);
  EXPECT_EQ(titled.detail.status, "transcribed");
  EXPECT_FALSE(titled.title_user_edited);
  MeetingRecord second = library.load("m2");
  EXPECT_EQ(second.detail.title, "Third quarter budget");
  EXPECT_EQ(second.detail.error, "Speaker labels failed.");
  EXPECT_TRUE(library.published());

  ASSERT_EQ(library.calls.size(), 2U);
  const GenerateCall& call = library.calls.front();
  EXPECT_EQ(call.model_root, library.models());
  EXPECT_EQ(call.model_id, "qwen3-4b-instruct-2507");
  EXPECT_EQ(call.system_prompt, kTitleSystemPrompt);
  EXPECT_EQ(call.system_prompt.size(), 252U);
  EXPECT_EQ(call.user_prompt, "<transcript>\nWe agreed on the budget for the third quarter.\n</transcript>");
  EXPECT_EQ(call.max_tokens, 48U);
  // The job's admission and busy token are gone: nothing would hold up an update restart.
  EXPECT_EQ(restart_block_reason(), std::nullopt);
  EXPECT_TRUE(library.error_lines.empty());
}

TEST(AutomaticTitles, SendsOnlyTheFirstSectionOfALongTranscript) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  MeetingRecord meeting = titled_meeting("m1");
  meeting.detail.transcript.clear();
  while (meeting.detail.transcript.size() < 8'000) meeting.detail.transcript += "Wir sprechen über das Budget. ";
  library.store(meeting);

  library.pass();
  ASSERT_EQ(library.calls.size(), 1U);
  const std::string& user = library.calls.front().user_prompt;
  const std::string first(split_text_sections(meeting.detail.transcript, 3'500).front());
  EXPECT_EQ(user, "<transcript>\n" + first + "\n</transcript>");
  EXPECT_LE(first.size(), 3'500U);
}

TEST(AutomaticTitles, APassReadsNoMeetingWhileTitlesMustWait) {
  struct Case {
    const char* name;
    std::function<void(AppState&)> change;
  };
  const Case cases[] = {
      {"automatic titles off", [](AppState& s) { s.settings.auto_meeting_titles = false; }},
      {"terms not accepted", [](AppState& s) { s.settings.terms_accepted_version = 0; }},
      {"terms without their date", [](AppState& s) { s.settings.terms_accepted_at = "  "; }},
      {"dictation listening", [](AppState& s) { s.state = DictationState::Listening; }},
      {"dictation cleaning", [](AppState& s) { s.state = DictationState::Cleaning; }},
      {"meeting recording", [](AppState& s) { s.meeting_recording = true; }},
  };
  for (const Case& c : cases) {
    TitleLibrary library;
    library.install_text_model("qwen3-4b-instruct-2507");
    // A library that cannot be listed: a pass that scanned would report it.
    fs::remove_all(library.data / "meetings");
    testing::write_file(library.data / "meetings", "not a folder");
    library.change_state(c.change);

    TitlePassOutcome outcome = library.pass();
    EXPECT_FALSE(outcome.retry_later) << c.name;
    EXPECT_TRUE(library.error_lines.empty()) << c.name;
    EXPECT_TRUE(library.calls.empty()) << c.name;
  }

  TitleLibrary unlisted;
  fs::remove_all(unlisted.data / "meetings");
  testing::write_file(unlisted.data / "meetings", "not a folder");
  unlisted.pass();
  ASSERT_EQ(unlisted.error_lines.size(), 1U);
  EXPECT_TRUE(
      unlisted.error_lines.front().starts_with("Cannot inspect automatic meeting titles: Cannot list meetings: "))
      << unlisted.error_lines.front();
}

TEST(AutomaticTitles, LeavesMeetingsThatDoNotNeedATitleAlone) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  MeetingRecord edited = titled_meeting("edited");
  edited.title_user_edited = true;
  library.store(edited);
  MeetingRecord busy = titled_meeting("busy");
  busy.detail.status = "transcribing";
  library.store(busy);
  MeetingRecord incomplete = titled_meeting("incomplete");
  incomplete.detail.recognition_completeness = RecognitionCompleteness::Incomplete;
  incomplete.detail.recognition_warnings = {"Recognition stopped early."};
  library.store(incomplete);
  testing::write_file(library.data / "meetings" / "broken.json", "{");
  const std::string edited_bytes = library.bytes_of("edited");

  library.pass();
  EXPECT_TRUE(library.calls.empty());
  EXPECT_TRUE(library.error_lines.empty());
  EXPECT_EQ(library.bytes_of("edited"), edited_bytes);
  EXPECT_EQ(library.load("busy").detail.title, "Untitled meeting");
}

TEST(AutomaticTitles, ChoosesATitleCapableInstalledModel) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    std::string notes_model;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"the notes model", {"lfm2.5-1.2b", "qwen3-4b-instruct-2507"}, "lfm2.5-1.2b", "lfm2.5-1.2b"},
      {"the small cleanup model cannot title",
       {"duzuvuvira-mini-q4_k_m", "qwen3-4b-instruct-2507"},
       "duzuvuvira-mini-q4_k_m",
       "qwen3-4b-instruct-2507"},
      {"a notes model that is not installed", {"qwen3-4b-instruct-2507"}, "lfm2.5-1.2b", "qwen3-4b-instruct-2507"},
      {"a cloud notes model", {"qwen3-4b-instruct-2507"}, "openai/gpt-4o-mini", "qwen3-4b-instruct-2507"},
      {"only the small cleanup model", {"duzuvuvira-mini-q4_k_m"}, "duzuvuvira-mini-q4_k_m", std::nullopt},
      {"nothing installed", {}, "qwen3-4b-instruct-2507", std::nullopt},
  };
  for (const Case& c : cases) {
    TitleLibrary library;
    for (const std::string& id : c.installed) library.install_text_model(id);
    EXPECT_EQ(pick_title_model(c.notes_model, library.models()), c.chosen) << c.name;
  }
}

TEST(AutomaticTitles, ReportsAMissingModelOncePerFingerprint) {
  TitleLibrary library;
  library.store(titled_meeting("m1"));

  TitlePassOutcome first = library.pass();
  TitlePassOutcome second = library.pass(first.state);
  const std::vector<std::string> notice = {
      "Automatic meeting titles skipped: no title-capable local text model is installed."};
  EXPECT_EQ(library.error_lines, notice);
  EXPECT_EQ(library.events, (std::vector<std::pair<std::string, std::string>>{{"meeting-title-no-local-model", ""}}));
  EXPECT_FALSE(second.retry_later);

  // Another notes model is another fingerprint: the notice comes once more.
  library.change_state([](AppState& s) { s.settings.notes_model = "lfm2.5-1.2b"; });
  TitlePassOutcome third = library.pass(second.state);
  library.pass(third.state);
  EXPECT_EQ(library.error_lines.size(), 2U);
  EXPECT_EQ(library.events.size(), 2U);
  EXPECT_TRUE(library.calls.empty());
}

TEST(AutomaticTitles, AFailedMeetingWaitsUntilItsContentChanges) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  library.answer = [](const GenerateCall&) -> Result<std::string> { return std::string("# Heading"); };
  library.store(titled_meeting("m1"));

  TitlePassOutcome first = library.pass();
  EXPECT_FALSE(first.retry_later);
  EXPECT_EQ(library.error_lines, (std::vector<std::string>{"Automatic meeting title unavailable for m1: The model "
                                                           "did not return a usable meeting title."}));
  EXPECT_EQ(library.events,
            (std::vector<std::pair<std::string, std::string>>{{"meeting-title-failed", "qwen3-4b-instruct-2507"}}));
  EXPECT_EQ(library.load("m1").detail.title, "Untitled meeting");

  TitlePassOutcome second = library.pass(first.state);
  EXPECT_EQ(library.call_count(), 1U);

  MeetingRecord edited = library.load("m1");
  edited.detail.transcript += " Then we planned the offsite.";
  library.store(edited);
  library.answer = [](const GenerateCall&) -> Result<std::string> { return std::string("Offsite planning"); };
  library.pass(second.state);
  EXPECT_EQ(library.call_count(), 2U);
  EXPECT_EQ(library.load("m1").detail.title, "Offsite planning");
}

TEST(AutomaticTitles, BusyInferenceEndsThePassForALaterRetryWithoutMarking) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  library.store(titled_meeting("m1"));
  library.store(titled_meeting("m2"));
  library.answer = [](const GenerateCall&) -> Result<std::string> {
    return fail("Local text inference is busy. Try again in a moment.");
  };

  TitlePassOutcome first = library.pass();
  EXPECT_TRUE(first.retry_later);
  EXPECT_EQ(library.call_count(), 1U);  // the pass ended at the first meeting
  EXPECT_TRUE(first.state.failed_candidates.empty());
  EXPECT_TRUE(library.error_lines.empty());

  library.answer = [](const GenerateCall&) -> Result<std::string> { return std::string("Budget"); };
  TitlePassOutcome second = library.pass(first.state);
  EXPECT_FALSE(second.retry_later);
  EXPECT_EQ(library.load("m1").detail.title, "Budget");
  EXPECT_EQ(library.load("m2").detail.title, "Budget");
}

TEST(AutomaticTitles, OtherWorkOrAResidentSpeechModelAsksForARetry) {
  struct Case {
    const char* name;
    std::function<std::optional<BusyToken>()> hold;
  };
  const Case cases[] = {
      {"a model install",
       [] { return std::optional<BusyToken>(begin_busy_work(BusyKind::ModelInstallation).value()); }},
      {"a meeting transcription", [] { return std::optional<BusyToken>(begin_busy_work(BusyKind::Meeting).value()); }},
      {"a speech model resident in one-stage mode",
       [] {
         auto state = lock_resource_state().value();
         state->one_stage_mode = true;
         state->loaded_speech_model = "moonshine-medium";
         return std::optional<BusyToken>();
       }},
  };
  for (const Case& c : cases) {
    TitleLibrary library;
    library.install_text_model("qwen3-4b-instruct-2507");
    library.store(titled_meeting("m1"));
    std::optional<BusyToken> held = c.hold();
    TitlePassOutcome outcome = library.pass();
    EXPECT_TRUE(outcome.retry_later) << c.name;
    EXPECT_TRUE(library.calls.empty()) << c.name;
    EXPECT_TRUE(outcome.state.failed_candidates.empty()) << c.name;
    EXPECT_EQ(library.load("m1").detail.title, "Untitled meeting") << c.name;
  }
}

TEST(AutomaticTitles, AnInterruptedJobStoresNothingAndEndsThePass) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  library.store(titled_meeting("m1"));
  library.store(titled_meeting("m2"));
  // Foreground work starts while the model answers: the watch interrupts the job.
  library.answer = [&](const GenerateCall&) -> Result<std::string> {
    interrupt_automatic_titles(*library.runtime->title_worker);
    return std::string("Budget");
  };

  TitlePassOutcome outcome = library.pass();
  EXPECT_FALSE(outcome.retry_later);
  EXPECT_TRUE(outcome.state.failed_candidates.empty());
  EXPECT_EQ(library.call_count(), 1U);
  EXPECT_EQ(library.load("m1").detail.title, "Untitled meeting");
  EXPECT_FALSE(**lock(library.runtime->title_worker->job));
}

TEST(AutomaticTitles, AMeetingChangedDuringGenerationIsNotStoredNorMarked) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  library.store(titled_meeting("m1"));
  library.answer = [&](const GenerateCall&) -> Result<std::string> {
    MeetingRecord changed = library.load("m1");
    changed.detail.transcript = "A different conversation.";
    library.store(changed);
    return std::string("Budget");
  };

  TitlePassOutcome outcome = library.pass();
  EXPECT_TRUE(outcome.state.failed_candidates.empty());
  EXPECT_EQ(library.load("m1").detail.title, "Untitled meeting");
  EXPECT_TRUE(library.error_lines.empty());
}

TEST(AutomaticTitles, AnActiveDictationSessionOrCaptureStopsThePass) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  library.store(titled_meeting("m1"));
  lock(library.runtime->dictation.slot).value()->session_active = true;
  library.pass();
  EXPECT_TRUE(library.calls.empty());

  lock(library.runtime->dictation.slot).value()->session_active = false;
  library.pass();
  EXPECT_EQ(library.call_count(), 1U);
}

TEST(GenerateMeetingTitle, ReleasesTheModelItUsedAndForgetsAMissingOne) {
  TitleLibrary library;
  const TitleServices services = library.services();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  lock_resource_state().value()->erase_text_slots = true;

  Result<std::string> title =
      generate_meeting_title(library.models(), "qwen3-4b-instruct-2507", "Budget talk.", flag, services);
  EXPECT_EQ(title.value_or(""), "Third quarter budget");
  {
    auto state = lock_resource_state().value();
    EXPECT_EQ(state->loaded_text_model, "qwen3-4b-instruct-2507");
    EXPECT_EQ(state->active_text_job, std::nullopt);
    EXPECT_TRUE(state->text_idle_since.has_value());
  }
  EXPECT_EQ(library.erased_slots, 1);
  EXPECT_EQ(restart_block_reason(), std::nullopt);

  library.answer = [](const GenerateCall&) -> Result<std::string> {
    return fail("Local cleanup model or llama.cpp server is not installed.");
  };
  Result<std::string> missing =
      generate_meeting_title(library.models(), "qwen3-4b-instruct-2507", "Budget talk.", flag, services);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Local cleanup model or llama.cpp server is not installed.");
  EXPECT_EQ(lock_resource_state().value()->loaded_text_model, std::nullopt);
  EXPECT_EQ(restart_block_reason(), std::nullopt);

  Result<std::string> blank = generate_meeting_title(library.models(), "qwen3-4b-instruct-2507", " \n", flag, services);
  EXPECT_EQ(blank.error().message, "A transcript is needed to name this meeting.");

  flag->store(true);
  Result<std::string> cancelled =
      generate_meeting_title(library.models(), "qwen3-4b-instruct-2507", "Budget talk.", flag, services);
  EXPECT_EQ(cancelled.error().message, "Meeting generation cancelled.");
  EXPECT_EQ(library.call_count(), 2U);
}

// ---- The worker on the async runtime ---------------------------------------------------------

// Blocks until at least `count` waits on the clock have deadlines still ahead.
void wait_for_waits_ahead(const ManualClock& clock, std::size_t count) {
  detail::ManualClockState& state = *clock.state;
  std::unique_lock hold(state.mutex);
  state.waiters_changed.wait(hold, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(state.waiters, [&](const detail::ManualWaiter& waiter) {
             return waiter.deadline > state.now;
           })) >= count;
  });
}

// Moves the manual clock to the nearest deadline still ahead, once `waits` waits have one.
void advance_to_next_deadline(const ManualClock& clock, std::size_t waits = 1) {
  wait_for_waits_ahead(clock, waits);
  Duration step{};
  {
    std::scoped_lock hold(clock.state->mutex);
    std::optional<Instant> nearest;
    for (const detail::ManualWaiter& waiter : clock.state->waiters) {
      if (waiter.deadline > clock.state->now && (!nearest || waiter.deadline < *nearest)) nearest = waiter.deadline;
    }
    step = *nearest - clock.state->now;
  }
  advance(clock, step);
}

// The set-up's start of the worker, in a headless application of the test's own.
struct TitleWorker {
  TitleLibrary& library;
  // Before the shell: a worker that ends while the shell stops still finds its promise.
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  testing::RunningShell shell;
  shell::ListenerId listener = 0;

  explicit TitleWorker(TitleLibrary& l) : library(l) {
    TitleWorkerOptions options;
    options.clock = library.manual;
    options.services = library.services();
    listener = register_title_watch(shell::event_sink(shell.app()), library.runtime->title_worker).value();
    shell::spawn_task(shell.app(), watch_end(run_meeting_title_worker(shell.app(), library.runtime->title_worker,
                                                                      library.runtime, listener, std::move(options)),
                                             &ended));
  }

  bool watch_listens() const {
    const shell::EventSink sink = shell::event_sink(shell.app());
    std::scoped_lock hold(sink.listeners->mutex);
    return std::ranges::any_of(sink.listeners->entries,
                               [&](const shell::CoreListener& entry) { return entry.id == listener; });
  }

  static asio::awaitable<void> watch_end(asio::awaitable<void> worker, std::promise<void>* ended) {
    co_await std::move(worker);
    ended->set_value();
  }

  void wait_for_calls(std::size_t count) {
    std::unique_lock hold(library.mutex);
    ASSERT_TRUE(
        library.changed.wait_for(hold, testing::kThreadWaitBound, [&] { return library.calls.size() >= count; }))
        << "the worker did not ask the model for " << count << " titles";
  }
};

TEST(AutomaticTitleWorker, SpacesRetriesOfBusyInferenceUpToFiveMinutes) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  library.store(titled_meeting("m1"));
  library.answer = [](const GenerateCall&) -> Result<std::string> { return fail("Local text inference is busy."); };
  TitleWorker worker(library);  // the registration rang the wake-up once

  while (library.call_count() < 7) advance_to_next_deadline(library.manual);
  // Every wait ended by its timer: the first one came from the registration's ring.
  std::vector<Duration> spacing;
  {
    std::scoped_lock hold(library.mutex);
    for (std::size_t i = 1; i < library.calls.size(); ++i)
      spacing.push_back(library.calls[i].at - library.calls[i - 1].at);
  }
  // Each wait is the retry interval, then the second's pause before every pass.
  const std::vector<Duration> expected = {31s, 61s, 121s, 241s, 301s, 301s};
  EXPECT_EQ(std::vector<Duration>(spacing.begin(), spacing.begin() + 6), expected);
}

TEST(AutomaticTitleWorker, ASavedMeetingWakesTheWorkerBeforeItsRetryTimer) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  library.store(titled_meeting("m1"));
  library.answer = [](const GenerateCall&) -> Result<std::string> { return fail("Local text inference is busy."); };
  TitleWorker worker(library);
  advance_to_next_deadline(library.manual);  // the pause after the first wake-up
  worker.wait_for_calls(1);
  const Instant first = library.calls.front().at;

  wait_for_waits_ahead(library.manual, 1);  // the first pass is over and its retry timer runs
  library.answer = [](const GenerateCall&) -> Result<std::string> { return std::string("Budget"); };
  library.store(titled_meeting("m2"));
  // The pause after the ring is the nearest deadline now, well before the 30 s retry.
  advance_to_next_deadline(library.manual, 2);
  worker.wait_for_calls(3);
  EXPECT_EQ(library.calls[1].at - first, 1s);
}

TEST(AutomaticTitleWorker, AFailedPassStopsTheWorkerWithItsMessage) {
  TitleLibrary library;
  library.install_text_model("qwen3-4b-instruct-2507");
  library.store(titled_meeting("m1"));
  library.answer = [](const GenerateCall&) -> Result<std::string> { throw std::runtime_error("the model crashed"); };
  TitleWorker worker(library);
  advance_to_next_deadline(library.manual);
  ASSERT_EQ(worker.ended_future.wait_for(testing::kThreadWaitBound), std::future_status::ready);

  EXPECT_EQ(library.error_lines, (std::vector<std::string>{"Automatic meeting titles stopped: the model crashed"}));
  EXPECT_EQ(lock(library.runtime->app_state).value()->error, "Automatic meeting titles stopped: the model crashed");
  // The watch goes with the worker: nothing reads what it would keep.
  EXPECT_FALSE(worker.watch_listens());
}

TEST(AutomaticTitleWorker, StopsOnceTheRuntimeIsGone) {
  TitleLibrary library;
  auto record = library.runtime->title_worker;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  TitleWorker worker(library);
  EXPECT_TRUE(worker.watch_listens());
  **lock(record->job) = flag;  // a job the worker's end must interrupt
  library.runtime.reset();
  advance_to_next_deadline(library.manual);
  ASSERT_EQ(worker.ended_future.wait_for(testing::kThreadWaitBound), std::future_status::ready);
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(library.error_lines.empty());
  EXPECT_FALSE(worker.watch_listens());
}

}  // namespace
}  // namespace murmlet
