/*
 * Tests how a meeting transcript becomes notes: the system prompt, the size of the sections, the
 * model calls, and what ends up in the stored meeting record. Some tests call
 * generate_meeting_notes with lambdas in place of the models and see only the returned text or
 * error; others run generate_notes_task on a stored meeting and then read the record back. The
 * fixtures build on each other: the base holds a cloud lambda that logs its messages, one derived
 * fixture adds a fake local server with an installed model, the other a fake HTTPS cloud service.
 * A section's messages are matched byte for byte, so a change to prompt or section wording shows
 * up here.
 */
#include "features/meetings/meeting_notes.h"

#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

#include "ai/ai_catalog.h"
#include "ai/ai_settings.h"
#include "ai/openrouter_client.h"
#include "ai/openrouter_key.h"
#include "app/runtime.h"
#include "base/process_slot.h"
#include "base/sha256_hex.h"
#include "install/model_library.h"
#include "meetings/meeting_operations.h"
#include "meetings/meeting_record.h"
#include "models/text_models.h"
#include "resources/model_admission.h"
#include "resources/resource_state.h"
#include "setup/updater.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fake_keychain.h"
#include "support/fake_text_server.h"
#include "support/https_server.h"
#include "support/manual_clock_driver.h"
#include "support/model_fixtures.h"
#include "support/runtime_fixture.h"
#include "support/text_model_ids.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SHA-256 of each text as it stands in the product's definition, hashed apart from this code.
constexpr std::string_view kRulesDigest = "e3bbc32abe2feaa39bf44b39ee03c39d4348c81fe4e34e1d5ad48a0d2550aeaf";
constexpr std::string_view kSpeakerRulesDigest = "1a48deeca52239a1e85e4b45fe41ebd9b50e9e18886361099b885d22bb39ce28";
constexpr std::string_view kHeaderDigest = "c3df408eb703af6ef8adeebda8ed538bc3aa5ceb30d9d2246ff74504f806ed68";
constexpr std::string_view kTailDigest = "27446ce1c00dbb41282d89a98df89d547661d25b61fb4b1af09866c8ff366f93";

// Prompts are pinned by length and digest, so even a changed space fails. The layout checked is
// base prompt, 232 bytes of rules, then optionally 320 bytes of speaker rules or the user's
// instructions between a 43-byte header and a 156-byte tail.
TEST(NotesSystemPrompt, EachPresetsBasePromptAndTheFixedPiecesByteForByte) {
  struct Case {
    NotesPreset preset;
    std::size_t base_bytes;
    std::string_view digest;
  };
  const Case cases[] = {
      {NotesPreset::Summary, 496, "5c26eb90afa415bc707aad59517bfd6e94212635b4eb9bcb059182abc7b7415f"},
      {NotesPreset::Tasks, 564, "ac0936c4530cf8724559ca3a68cffb96a8f5cd9847c9370fe4c4f418080ff98a"},
      {NotesPreset::Speakers, 491, "b626ede4f0227d1f7742a386240be3a112b2b1c966a00d6b5a7fc8c68460e0e0"},
      {NotesPreset::Brief, 540, "c4bcfbe1eac6efc9f28ab5f3f9e134119c677628dc32caceff8bfceed07fb942"},
      {NotesPreset::FormattedTranscript, 477, "0e68383ff6a36a7cab4e5f924d42fc1fb5ceacaa7efe345fa9f711496f1c094b"},
      {NotesPreset::Custom, 336, "e573f020d02fe95fd6d9f21fe67fc0bdfa6fd13592b645cd912ffd13aac516a2"},
  };
  for (const Case& c : cases) {
    // Each preset has a different base length, so the length alone tells which row failed.
    SCOPED_TRACE(c.base_bytes);
    // Instructions made only of whitespace add nothing, not even the header and tail, and this
    // holds for the Custom preset too. A transcript with "You" and a single numbered speaker gets
    // no speaker rules.
    const std::string prompt = notes_system_prompt(c.preset, "You: hello\n\nSpeaker 1: hi", "  \n");
    // The size is asserted before the prompt is cut up, because substr throws when its offset lies
    // past the end.
    ASSERT_EQ(prompt.size(), c.base_bytes + 232);
    EXPECT_EQ(sha256_hex(std::string_view(prompt).substr(0, c.base_bytes)), c.digest);
    EXPECT_EQ(sha256_hex(std::string_view(prompt).substr(c.base_bytes)), kRulesDigest);

    // Two different numbered speakers bring in the speaker rules, whatever order they appear in.
    // They come straight after the 232 bytes of fixed rules.
    const std::string with_speakers = notes_system_prompt(c.preset, "Speaker 2: no\n\nSpeaker 1: yes", "");
    ASSERT_EQ(with_speakers.size(), c.base_bytes + 232 + 320);
    EXPECT_EQ(sha256_hex(std::string_view(with_speakers).substr(c.base_bytes + 232)), kSpeakerRulesDigest);
  }

  // Builds 1,999 bytes, one short of the 2,000 named in the refusal message: 125 copies of 16
  // bytes make 2,000, cut back by one. The final '!' occurs nowhere else in the text, so a lost
  // last byte would be noticed.
  std::string instructions;
  while (instructions.size() < 1'999) instructions += "Focus on risks. ";
  instructions.resize(1'999);
  instructions.back() = '!';
  // The newline, spaces and tab around the instructions must be trimmed, since the expected total
  // counts only the 1,999 bytes themselves.
  const std::string brief = notes_system_prompt(NotesPreset::Brief, "plain", "\n  " + instructions + "\t");
  ASSERT_EQ(brief.size(), 540 + 232 + 43 + 1'999 + 156);
  // Offsets for Brief: 540 base bytes plus 232 of rules puts the header at 772, and its 43 bytes
  // put the instructions at 815. The tail follows at 2,814 and runs to the end at 2,970.
  const std::string_view view(brief);
  EXPECT_EQ(sha256_hex(view.substr(772, 43)), kHeaderDigest);
  EXPECT_EQ(view.substr(815, 1'999), instructions);
  EXPECT_EQ(sha256_hex(view.substr(815 + 1'999)), kTailDigest);
}

// The rows fit 5,800 minus the prompt length, held between 800 and the preset's ceiling: 2,400 for
// the formatted transcript, 4,500 for Summary. A 3,000-byte Summary prompt leaves 2,800, and one
// of 5,200 would leave 600 and is raised to 800. The 9,000-byte row is longer than the whole
// budget, where a plain unsigned subtraction would wrap to a huge size instead of reaching the
// floor.
TEST(NotesSectionBytes, FollowsThePromptLengthBetweenTheFloorAndThePresetsCeiling) {
  struct Case {
    NotesPreset preset;
    std::size_t prompt_bytes;
    std::size_t section_bytes;
  };
  const Case cases[] = {
      {NotesPreset::Summary, 728, 4'500},
      {NotesPreset::Summary, 1'300, 4'500},
      {NotesPreset::Summary, 3'000, 2'800},
      {NotesPreset::Tasks, 5'000, 800},
      {NotesPreset::Summary, 5'200, 800},
      {NotesPreset::Custom, 5'800, 800},
      {NotesPreset::Summary, 9'000, 800},
      {NotesPreset::FormattedTranscript, 709, 2'400},
      {NotesPreset::FormattedTranscript, 4'000, 1'800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notes_section_bytes(c.preset, c.prompt_bytes), c.section_bytes) << c.prompt_bytes;
  }
}

// The record starts with notes already present but with the status "transcribed". Tests can
// therefore tell whether a failed run kept "Earlier notes.", and whether an operation touched the
// record at all, because finishing one turns the status into "processed".
MeetingRecord meeting_with(std::string transcript) {
  MeetingRecord record;
  record.detail.id = "m1";
  record.detail.title = "Weekly planning";
  record.detail.created_at = "2026-03-02T09:00:00Z";
  record.detail.duration_seconds = 90;
  record.detail.status = "transcribed";
  record.detail.source = "microphone";
  record.detail.transcript = std::move(transcript);
  record.detail.has_transcript = true;
  record.detail.notes = "Earlier notes.";
  record.outages_recorded = true;
  return record;
}

// Returns exactly the requested number of bytes, cutting the last sentence where needed. The
// running number makes the sentences differ, so a section that was repeated, dropped or swapped
// changes the rejoined text. The text is plain ASCII, so the cut can't split a character.
std::string prose(std::size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) text += fmt::format("Sentence {} of the meeting goes on. ", n);
  text.resize(bytes);
  return text;
}

struct NotesTest : testing::RuntimeFixture {
  std::mutex mutex;
  std::vector<std::string> cloud_messages;

  // A failed ASSERT_TRUE here returns from this helper only; the calling test goes on.
  void store_meeting(std::string transcript) {
    ASSERT_TRUE(write_meeting_record(runtime->meetings, meeting_with(std::move(transcript))).has_value());
  }
  // A failed load gives a default record instead of ending the test, so checks on "Earlier notes."
  // or on a status then fail by value.
  MeetingRecord stored() { return load_meeting_record(runtime->meetings, "m1").value_or(MeetingRecord{}); }

  // A cloud model that answers each section by its number.
  NotesServices numbered_cloud() {
    // The lambda captures the fixture, so the returned services must not outlive the test. The
    // answer's number is the log's size after the message is added, which makes the first answer
    // 1; clearing cloud_messages restarts the count. The spaces and newline around each answer are
    // there to be trimmed by the generator.
    NotesServices services;
    services.cloud = [this](const DataStore&, std::string_view model, std::string_view, std::string_view user,
                            std::uint32_t max_tokens, const std::atomic<bool>&) -> Result<std::string> {
      EXPECT_EQ(model, "v/notes");
      EXPECT_EQ(max_tokens, 1'024u);
      std::lock_guard lock(mutex);
      cloud_messages.emplace_back(user);
      return fmt::format("  Answer {}\n", cloud_messages.size());
    };
    // Takes arguments of any type and marks the test as failed if it is called. It still has to
    // return a Result, and an error keeps the run from going on with a made-up answer.
    services.local = [](auto&&...) -> Result<std::string> {
      ADD_FAILURE() << "the cloud backend asked the local model";
      return fail("no local model here");
    };
    return services;
  }

  // Runs the generator without the task around it, so no meeting record is read or written. The
  // cancel flag starts false and nothing sets it.
  Result<std::string> notes(NotesPreset preset, std::string_view transcript, std::string_view instructions,
                            NotesModelChoice choice, NotesServices services) {
    const NotesContext context{*runtime, {}, std::move(choice), preset, std::move(services)};
    return generate_meeting_notes(context, transcript, instructions, std::make_shared<std::atomic<bool>>(false));
  }
};

// The default is the model name that numbered_cloud expects. Passing an empty string gives the
// choice with no cloud model.
NotesModelChoice cloud_choice(std::string model = "v/notes") {
  return NotesModelChoice{.ai_model = std::move(model), .notes_model = "", .backend = AiBackend::OpenRouter};
}

// With short prompts the section size is the preset's ceiling, so 10,000 bytes need three sections
// at 4,500 and five at 2,400. Headings appear only when there are several sections, and the
// formatted transcript has none: its answers are joined with blank lines.
TEST_F(NotesTest, SectionsOfTheTranscriptAreAskedInTurnAndJoined) {
  struct Case {
    const char* name;
    NotesPreset preset;
    std::string transcript;
    std::string notes;
    std::size_t sections;
  };
  const Case cases[] = {
      {"a short transcript", NotesPreset::Summary, "We agreed.", "Answer 1", 1},
      {"10,000 bytes of prose", NotesPreset::Summary, prose(10'000),
       "## Transcript section 1\n\nAnswer 1\n\n## Transcript section 2\n\nAnswer 2\n\n## Transcript section "
       "3\n\nAnswer 3",
       3},
      {"the formatted transcript", NotesPreset::FormattedTranscript, prose(10'000),
       "Answer 1\n\nAnswer 2\n\nAnswer 3\n\nAnswer 4\n\nAnswer 5", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_messages.clear();
    Result<std::string> text = notes(c.preset, c.transcript, "", cloud_choice(), numbered_cloud());
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.notes);
    ASSERT_EQ(cloud_messages.size(), c.sections);
    std::string rejoined;
    for (std::size_t n = 0; n < c.sections; ++n) {
      const std::string head = fmt::format(
          "Process transcript section {} of {}. Cover only this section; do not assume missing context.\n\n"
          "<transcript>\n",
          n + 1, c.sections);
      const std::string& message = cloud_messages[n];
      ASSERT_TRUE(message.starts_with(head)) << message.substr(0, 120);
      ASSERT_TRUE(message.ends_with("\n</transcript>"));
      // The 14 bytes taken off the end are the newline and the 13 characters of the closing tag
      // checked just above.
      const std::string section = message.substr(head.size(), message.size() - head.size() - 14);
      EXPECT_LE(section.size(), c.preset == NotesPreset::FormattedTranscript ? 2'400u : 4'500u);
      rejoined += section;
    }
    EXPECT_EQ(rejoined, c.transcript) << "the sections are the transcript as stored";
  }
}

// Each row must fail with its own message while the log of cloud messages stays empty. In the
// local row the proof is the local lambda, which fails the test if it is reached. The row with a
// NUL passes the length 3 explicitly, since a string built from the bare literal would stop at the
// NUL and hold only "a".
TEST_F(NotesTest, RefusalsBeforeAnyModelIsAsked) {
  struct Case {
    const char* name;
    NotesPreset preset;
    std::string instructions;
    NotesModelChoice choice;
    std::string message;
  };
  const Case cases[] = {
      {"2,001 bytes of instructions", NotesPreset::Summary, std::string(2'001, 'x'), cloud_choice(),
       "Keep note instructions under 2,000 bytes."},
      {"a NUL in the instructions", NotesPreset::Summary, std::string("a\0b", 3), cloud_choice(),
       "Keep note instructions under 2,000 bytes."},
      {"custom without instructions", NotesPreset::Custom, " \n ", cloud_choice(),
       "Add instructions for custom notes."},
      {"an empty cloud model", NotesPreset::Summary, "", cloud_choice(""),
       "Choose an OpenRouter model before using it."},
      {"a local model that is not installed", NotesPreset::Summary, "",
       NotesModelChoice{.notes_model = std::string(testing::kQwen), .backend = AiBackend::Local},
       "The selected notes model is not installed. Choose an installed model in Setup before generating notes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_messages.clear();
    Result<std::string> text = notes(c.preset, "We agreed.", c.instructions, c.choice, numbered_cloud());
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, c.message);
    EXPECT_TRUE(cloud_messages.empty());
  }
}

// Two limits apply at different stages. 20,000 bytes exceed 16 KiB (16,384), so the task refuses
// before it begins an operation and the record keeps its status and has no error. 2,001 bytes pass
// that limit and are refused by the generator once the operation is under way, so the error is
// stored with the meeting.
TEST_F(NotesTest, TheTaskRefusesLongInstructionsBeforeTheMeetingIsTouched) {
  store_meeting("We agreed.");
  Result<MeetingDetail> detail =
      generate_notes_task(*runtime, {}, "m1", NotesPreset::Summary, std::string(20'000, 'x'), numbered_cloud());
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message, "Note instructions are limited to 16 KiB.");
  EXPECT_EQ(stored().detail.status, "transcribed");
  EXPECT_EQ(stored().detail.error, std::nullopt);

  // Over 2,000 bytes the operation has begun: the meeting shows the failure.
  detail = generate_notes_task(*runtime, {}, "m1", NotesPreset::Summary, std::string(2'001, 'x'), numbered_cloud());
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message, "Keep note instructions under 2,000 bytes.");
  MeetingRecord record = stored();
  EXPECT_EQ(record.detail.error, "Keep note instructions under 2,000 bytes.");
  EXPECT_EQ(record.detail.notes, "Earlier notes.");
  EXPECT_EQ(record.detail.status, "processed") << "the status a meeting with notes derives";
  // A failed operation must be over completely: one left open would still give a reason to block a
  // restart.
  EXPECT_EQ(restart_block_reason(), std::nullopt);
}

// The fake llama-server in place of this installation's runtime, and the notes model installed in
// the runtime's own models folder.
struct LocalNotesTest : NotesTest {
  testing::FakeTextServerInstall install;

  void SetUp() override {
    NotesTest::SetUp();
    // Fixed memory figures of 64 and 60 GiB and no CUDA device replace the real probes, so
    // admission gives the same result on every test machine.
    admission_probes_slot().replace({[] {
                                       return MemoryStatus{64ULL << 30, 60ULL << 30, std::nullopt};
                                     },
                                     [] { return std::optional<CudaDevice>(); }});
    install.install_runtime();
    auto descriptor = find_text_model_descriptor(testing::kQwen).value();
    // The model file goes to the path the runtime derives for this model, and the value
    // write_model_file returns is entered under the repository key and file name. This is done
    // before activate().
    install.pins.files[descriptor.repository_key + "/" + descriptor.file_name] = testing::write_model_file(
        *local_text_model_path(models_folder(runtime->store), testing::kQwen), testing::model_bytes(4096, 11));
    install.activate();
    // The task takes no model argument, so the tests that call it rely on the stored settings to
    // name this one.
    Settings settings = load_settings(runtime->store).value();
    settings.notes_model = std::string(testing::kQwen);
    ASSERT_TRUE(store_settings(runtime->store, settings).has_value());
  }

  // Chat answers keyed by the user message of each section of `transcript`.
  void answer_sections(NotesPreset preset, std::string_view transcript, std::vector<json::Value> replies) {
    const std::string prompt = notes_system_prompt(preset, transcript, "");
    std::vector<std::string_view> sections =
        split_text_sections(transcript, notes_section_bytes(preset, prompt.size()));
    ASSERT_EQ(sections.size(), replies.size());
    json::Value by_message = json::Value::object();
    for (std::size_t n = 0; n < sections.size(); ++n) {
      by_message[notes_section_message(n + 1, sections.size(), sections[n])] = replies[n];
    }
    install.write_script(install.runtime_dir(), {{"chat", {{"replies", by_message}}}});
  }

  // Other requests to the server are left out, so the count equals the number of sections asked.
  std::size_t chat_requests() {
    std::size_t count = 0;
    for (const json::Value& request : install.requests(install.runtime_dir())) {
      if (request.value("target", "") == "/v1/chat/completions") ++count;
    }
    return count;
  }
};

// One blank section discards the whole run, including the good first answer. Both sections are
// asked, the error is stored, and the old notes stay in place of partial ones.
TEST_F(LocalNotesTest, ABlankSecondAnswerKeepsThePreviousNotes) {
  const std::string transcript = prose(6'000);
  store_meeting(transcript);
  answer_sections(NotesPreset::Summary, transcript, {"First part.", "  \n "});
  Result<MeetingDetail> detail = generate_notes_task(*runtime, {}, "m1", NotesPreset::Summary, "");
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message, "The model returned no notes. Previous notes were preserved.");
  EXPECT_EQ(chat_requests(), 2u);
  MeetingRecord record = stored();
  EXPECT_EQ(record.detail.notes, "Earlier notes.");
  EXPECT_EQ(record.detail.error, "The model returned no notes. Previous notes were preserved.");
  EXPECT_EQ(record.detail.status, "processed");
}

// The counterpart with two usable answers: each is trimmed and put under its numbered heading, and
// the returned detail and the stored record must agree.
TEST_F(LocalNotesTest, TheLocalModelsAnswersBecomeTheNotes) {
  const std::string transcript = prose(6'000);
  store_meeting(transcript);
  answer_sections(NotesPreset::Summary, transcript, {" First part. ", "Second part."});
  Result<MeetingDetail> detail = generate_notes_task(*runtime, {}, "m1", NotesPreset::Summary, "");
  ASSERT_TRUE(detail.has_value()) << detail.error().message;
  const std::string notes = "## Transcript section 1\n\nFirst part.\n\n## Transcript section 2\n\nSecond part.";
  EXPECT_EQ(detail->notes, notes);
  EXPECT_EQ(stored().detail.notes, notes);
  EXPECT_EQ(stored().detail.status, "processed");
  EXPECT_EQ(stored().detail.error, std::nullopt);
  EXPECT_EQ(restart_block_reason(), std::nullopt);
}

// Order matters here: the server holds the first answer until a file exists, the test waits until
// that request has arrived, cancels, and only then creates the file. Released before the cancel,
// the task could go on to the second section and the request count would depend on timing.
TEST_F(LocalNotesTest, ACancelBetweenSectionsLeavesTheRecordAsTheCancelWroteIt) {
  const std::string transcript = prose(6'000);
  store_meeting(transcript);
  const fs::path release = install.temp / "release-first-answer";
  answer_sections(NotesPreset::Summary, transcript,
                  {json::Value{{"content", "First part."}, {"hold_until", release.string()}}, "Second part."});
  // The task blocks on the held answer, so it runs on its own thread while the test cancels from
  // this one.
  auto task =
      std::async(std::launch::async, [&] { return generate_notes_task(*runtime, {}, "m1", NotesPreset::Summary, ""); });
  ASSERT_TRUE(testing::eventually([&] { return chat_requests() == 1; }, testing::kProcessWaitBound))
      << "the first section never reached the local server";
  ASSERT_TRUE(cancel_meeting_operation(runtime->meetings, "m1").has_value());
  // Creating the file lets the first answer through. The task then finds the operation cancelled,
  // and its late result must not replace what the cancel wrote to the record.
  std::ofstream(release).put('\n');
  Result<MeetingDetail> detail = task.get();
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message, "Meeting operation cancelled.");
  EXPECT_EQ(chat_requests(), 1u) << "no section is asked after the cancel";
  MeetingRecord record = stored();
  EXPECT_EQ(record.detail.status, "cancelled");
  EXPECT_EQ(record.detail.notes, "Earlier notes.");
  EXPECT_EQ(record.detail.error, std::string(kOperationCancelledNotice));
}

// Admission is refused every time, so the run can end only by its time limit. On the manual clock
// 30 seconds take 600 steps of 50 ms; the cap of 1,000 steps, or 50 seconds, stops a wait that
// would not end.
TEST_F(LocalNotesTest, TheAdmissionWaitEndsOnTheInjectedClock) {
  ManualClock manual = make_manual_clock();
  NotesServices services;
  services.clock = manual;
  int admissions = 0;
  services.admit = [&](std::string_view role, std::string_view model, std::string_view label) -> Result<void> {
    EXPECT_EQ(role, "notes");
    EXPECT_EQ(model, testing::kQwen);
    EXPECT_EQ(label, "meeting notes");
    ++admissions;
    return fail("Local text inference is busy.");
  };
  const NotesContext context{
      *runtime, {}, NotesModelChoice{.notes_model = std::string(testing::kQwen)}, NotesPreset::Summary, services};
  std::optional<Result<std::string>> text;
  testing::DrivenRun run = testing::drive_manual_clock(manual, 50ms, 1'000, [&] {
    text = generate_meeting_notes(context, "We agreed.", "", std::make_shared<std::atomic<bool>>(false));
  });
  ASSERT_TRUE(run.finished);
  EXPECT_GE(run.steps, 600) << "the wait lasts its 30 seconds on the injected clock";
  // The optional shows that the call returned at all, and the inner check that it returned an
  // error.
  ASSERT_TRUE(text && !text->has_value());
  EXPECT_TRUE(text->error().message.starts_with("Local text inference stayed busy while waiting"))
      << text->error().message;
  // More than one attempt proves that admission is retried during the wait, while no request
  // reaches the server.
  EXPECT_GT(admissions, 1);
  EXPECT_EQ(chat_requests(), 0u);
}

// Checks the shared resource state after a local run. Success records the model as loaded, the two
// errors about a missing server or model clear the entry, and another error leaves
// "earlier-model". Slots are erased once after a run that reached the model, even a failed one, if
// the settings ask for it. In the last row the model is not the one this fixture installs, so the
// run ends before any section and changes nothing.
TEST_F(LocalNotesTest, TheLocalRunsBookkeepingFollowsItsOutcome) {
  struct Case {
    const char* name;
    std::string notes_model;
    std::optional<std::string> failure;  // the generator's, none: it answers
    std::optional<std::string> loaded_after;
    bool erase_slots;  // what the resource settings ask after a job
    int erases;
  };
  const std::string qwen(testing::kQwen);
  const Case cases[] = {
      {"an answer records the loaded model", qwen, std::nullopt, qwen, true, 1},
      {"slots stay when the settings keep them", qwen, std::nullopt, qwen, false, 0},
      {"a server that is not installed is forgotten", qwen, "The llama.cpp server is not installed.", std::nullopt,
       true, 1},
      {"an unavailable model is forgotten", qwen, "The local text model is unavailable.", std::nullopt, true, 1},
      {"another failure keeps what was loaded", qwen, "The answer was cut off.", "earlier-model", true, 1},
      {"no bookkeeping before the sections", "ternary-bonsai-2-27b", std::nullopt, "earlier-model", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block lets go of the state lock before the run, which updates the same state.
      auto state = lock_resource_state();
      ASSERT_TRUE(state.has_value());
      (*state)->loaded_text_model = "earlier-model";
      (*state)->erase_text_slots = c.erase_slots;
    }
    int erases = 0;
    NotesServices services;
    services.erase_text_slots = [&] { ++erases; };
    services.local = [&](const fs::path&, std::string_view model, std::string_view, std::string_view,
                         std::uint32_t max_tokens, const std::shared_ptr<std::atomic<bool>>&) -> Result<std::string> {
      EXPECT_EQ(model, c.notes_model);
      EXPECT_EQ(max_tokens, 1'024u);
      if (c.failure) return fail(*c.failure);
      return std::string("Notes.");
    };
    services.cloud = [](auto&&...) -> Result<std::string> { return fail("not the cloud"); };
    const NotesContext context{
        *runtime, {}, NotesModelChoice{.notes_model = c.notes_model}, NotesPreset::Summary, services};
    Result<std::string> text =
        generate_meeting_notes(context, "We agreed.", "", std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(text.has_value(), !c.failure && c.notes_model == qwen);
    auto state = lock_resource_state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)->loaded_text_model, c.loaded_after);
    EXPECT_EQ((*state)->active_text_job, std::nullopt) << "local inference is handed back";
    EXPECT_EQ(erases, c.erases);
  }
}

// The fake OpenRouter on 127.0.0.1 with the program's settings pointing at it, a connection in
// the fake keychain and the AI settings on "openrouter"; the fake llama-server stands ready but
// no local notes model is installed.
struct CloudNotesTest : NotesTest {
  testing::FakeTextServerInstall install;
  // Declaration order is initialization order, and these members depend on it: the certificates
  // are written into temp, the server needs the certificates, and cloud_settings() reads both the
  // server's port and the authority file. Moving one up would make it use a member that does not
  // exist yet.
  testing::TempDir temp;
  testing::TestCertificates certificates = testing::make_test_certificates(temp.path(), {"localhost"});
  testing::HttpsTestServer server{certificates};
  ScopedSlotValue<OpenRouterSettings> settings_slot{openrouter_settings_slot(), cloud_settings()};
  testing::FakeKeychain keychain;

  // Called while the fixture is still being constructed, so it may use only members declared above
  // settings_slot.
  OpenRouterSettings cloud_settings() {
    OpenRouterSettings settings;
    settings.api_base = fmt::format("https://127.0.0.1:{}", server.port());
    settings.maker_origin = "https://maker.example.invalid";
    settings.certificate_authority_file = certificates.authority_file.string();
    return settings;
  }

  void SetUp() override {
    NotesTest::SetUp();
    install.install_runtime();
    install.activate();
    // The account string links the two halves of the connection: the key file names it, and the
    // keychain holds the key under it. They have to match for the key to be found.
    const std::string account = "0f8e7a52-3c1d-4b6e-9a2f-5d4c3b2a1908";
    testing::write_file(data_root(runtime->store) / kOpenRouterKeyFileName,
                        "{\n  \"version\": 1,\n  \"account\": \"" + account + "\"\n}");
    keychain.put(std::string(kOpenRouterKeychainService), account, "sk-or-v1-notes0123456789");
    PolicyCache cache;
    // The cache is stamped with the current time. The test below allows a single request to the
    // server in total, so the run must make do with this cache.
    cache.fetched_at = unix_time_seconds();
    ASSERT_TRUE(write_model_policy_file(runtime->store, model_policy_path(runtime->store), cache).has_value());
    ASSERT_TRUE(write_ai_settings_file(runtime->store, data_root(runtime->store) / "ai-settings.json",
                                       AiSettings{.backend = AiBackend::OpenRouter, .model = "v/notes"})
                    .has_value());
    // The settings still name a local notes model, which is not installed here. A run that chose
    // by this setting instead of the AI settings would fail.
    Settings settings = load_settings(runtime->store).value();
    settings.notes_model = std::string(testing::kQwen);
    ASSERT_TRUE(store_settings(runtime->store, settings).has_value());
  }
};

// Passes no services, so the request goes through the real client to the HTTPS server. The reply's
// surrounding whitespace must be gone from both the returned and the stored notes.
TEST_F(CloudNotesTest, TheCloudModelWritesTheNotesWithoutAnyLocalModel) {
  store_meeting("Speaker 1: We ship on Friday.\n\nSpeaker 2: Agreed.");
  server.route(
      "POST", "/api/v1/chat/completions",
      testing::json_response(
          200,
          R"({"choices":[{"finish_reason":"stop","message":{"content":"  Cloud notes.\n","role":"assistant"}}]})"));
  Result<MeetingDetail> detail = generate_notes_task(*runtime, {}, "m1", NotesPreset::Tasks, "");
  ASSERT_TRUE(detail.has_value()) << detail.error().message;
  EXPECT_EQ(detail->notes, "Cloud notes.");
  EXPECT_EQ(stored().detail.notes, "Cloud notes.");

  std::vector<testing::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse_document(requests[0].body, json::DuplicateKeys::KeepLast);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["model"], "v/notes");
  EXPECT_EQ((*body)["max_tokens"], 1'024);
  // The expected prompt is built from a different text with the same two speaker labels. The
  // transcript therefore affects the system prompt only through its speakers, and its own words
  // travel in the user message.
  EXPECT_EQ((*body)["messages"][0]["content"],
            notes_system_prompt(NotesPreset::Tasks, "Speaker 1: x Speaker 2: y", ""));
  EXPECT_EQ((*body)["messages"][1]["content"],
            notes_section_message(1, 1, "Speaker 1: We ship on Friday.\n\nSpeaker 2: Agreed."));
  EXPECT_TRUE(install.requests(install.runtime_dir()).empty()) << "the local server was never started";
}

}  // namespace
}  // namespace murmlet
