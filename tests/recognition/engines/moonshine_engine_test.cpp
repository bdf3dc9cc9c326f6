/*
 * Drives Moonshine loading, streaming and release against a fake shared library that follows a
 * script file. A fixture copies the library into a temporary models folder, pins its size and
 * hash, and names the script through an environment variable; the script in turn names the file
 * where the fake records its calls. The tests load the runtime, then a transcriber, then open a
 * stream, and release them in reverse order. They compare results, error texts and the recorded
 * calls. The crash case runs in a child process, because the abort would otherwise end the test
 * program itself.
 */
#include "recognition/engines/moonshine_engine.h"

#include <csignal>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "models/installed_models.h"
#include "recognition/native_recognizer.h"
#include "support/child_routines.h"
#include "support/model_fixtures.h"
#include "support/program_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Changes a copy of the current pins, so nothing takes effect until the result is put into a
// `ScopedModelPins`. The name goes into the JSON unescaped and must therefore contain no quotes or
// backslashes. Doubled braces are fmt's way to write a literal brace.
ModelPins pins_with_runtime_identity(const std::string& name, const std::string& bytes) {
  ModelPins pins = *current_model_pins();
  pins.windows_package_identities =
      fmt::format(R"({{"groups":[{{"id":"moonshine-runtime","files":[{{"name":"{}","bytes":{},"sha256":"{}"}}]}}]}})",
                  name, bytes.size(), testing::sha256_hex(bytes));
  return pins;
}

// A models folder whose Moonshine runtime is a copy of `library`, pinned as it is, and a script
// for the fake runtime.
struct MoonshineFixture {
  // The pins are computed from the same bytes that the body then writes to `runtime_path`, so
  // whichever library is passed in passes the identity check. Tests that need a refusal put other
  // pins on top.
  explicit MoonshineFixture(const std::string& library = FAKE_MOONSHINE_LIBRARY, std::string script_text = "")
      : runtime_path(models / "moonshine/runtime/mac-arm64/lib/libmoonshine.so"),
        runtime_bytes(testing::read_file(library)),
        pins(pins_with_runtime_identity("libmoonshine.so", runtime_bytes)),
        script_env("MURMLET_FAKE_MOONSHINE_SCRIPT", (models / "script.txt").c_str()) {
    testing::write_file(runtime_path, runtime_bytes);
    write_script(std::move(script_text));
  }
  void write_script(std::string text) {
    // The `record` line goes in front of the test's own lines, and names the same file that
    // `calls()` reads back.
    testing::write_file(models / "script.txt", fmt::format("record {}\n{}", record_path().string(), text));
  }
  fs::path record_path() const { return models / "calls.txt"; }
  std::vector<std::string> calls() const {
    std::vector<std::string> rows;
    // No file means that the fake recorded nothing, which gives an empty list rather than a failed
    // read.
    if (!fs::exists(record_path())) return rows;
    std::string all = testing::read_file(record_path());
    std::size_t at = 0;
    while (at < all.size()) {
      auto end = all.find('\n', at);
      rows.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return rows;
  }

  // The order of these members matters: they are initialised from top to bottom, and the paths
  // need the folder, the pins need the bytes. Destruction runs the other way, so the environment
  // and pins scopes end before the folder's.
  testing::TempDir models;
  fs::path runtime_path;
  std::string runtime_bytes;
  testing::ScopedModelPins pins;
  testing::ScopedEnv script_env;
};

TEST(MoonshineRuntime, TheVersionMustLieInTheBundledAbi) {
  struct Case {
    int version;
    bool accepted;
  };
  // The two accepted versions are the ends of the range 30000 to 39999, and the two refused ones
  // are their direct neighbours.
  for (const Case c : {Case{29999, false}, Case{30000, true}, Case{39999, true}, Case{40000, false}}) {
    SCOPED_TRACE(c.version);
    MoonshineFixture fixture(FAKE_MOONSHINE_LIBRARY, fmt::format("version {}\n", c.version));
    auto runtime = load_moonshine_runtime(fixture.models.path());
    EXPECT_EQ(runtime.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(runtime.error().message,
                fmt::format("Moonshine ABI {} is incompatible with the bundled API 30000; install a matching native "
                            "runtime.",
                            c.version));
    }
  }
}

TEST(MoonshineRuntime, AMissingRuntimeAndAMissingEntryPointAreNamed) {
  testing::TempDir empty;
  // The expected path comes from the same function that lays out the runtime folder, so this test
  // need not repeat the layout.
  const auto expected = moonshine_runtime_paths(empty.path()).library;
  EXPECT_EQ(load_moonshine_runtime(empty.path()).error().message,
            "Moonshine native runtime is missing: " + expected.string());

  // The fixture pins this variant's own bytes, so the load gets past the identity check and fails
  // on the entry point that the library lacks.
  MoonshineFixture fixture(FAKE_MOONSHINE_WITHOUT_ERROR_TEXT_LIBRARY);
  auto runtime = load_moonshine_runtime(fixture.models.path());
  ASSERT_FALSE(runtime);
  EXPECT_NE(runtime.error().message.find("moonshine_error_to_string"), std::string::npos) << runtime.error().message;
}

// A library is opened only when it is the pinned one: an unpinned or altered library never runs
// its constructor, the pinned one does.
TEST(MoonshineRuntime, OnlyThePinnedLibraryIsOpened) {
  MoonshineFixture fixture(FAKE_CONSTRUCTOR_MARKER_LIBRARY);
  const auto marker = fixture.models / "constructor-ran";
  // Set before the first load, since a library's constructor runs while it is being opened, before
  // any call could pass it a path.
  testing::ScopedEnv marker_env("MURMLET_TEST_CONSTRUCTOR_MARKER", marker.c_str());
  const std::string refused = "Cannot load Moonshine: libmoonshine.so does not match its pinned identity.";
  {
    ModelPins without_identities = *current_model_pins();
    // Having no identities at all must refuse the library, not skip the check.
    without_identities.windows_package_identities.clear();
    testing::ScopedModelPins unpinned(std::move(without_identities));
    EXPECT_EQ(load_moonshine_runtime(fixture.models.path()).error().message, refused);
  }
  {
    // One extra byte changes both the pinned size and the digest. These pins apply only inside the
    // block; after it the fixture's own matching pins are in force again.
    testing::ScopedModelPins other(pins_with_runtime_identity("libmoonshine.so", fixture.runtime_bytes + "x"));
    EXPECT_EQ(load_moonshine_runtime(fixture.models.path()).error().message, refused);
  }
  // Has to come before the pinned load below, which creates the marker.
  EXPECT_FALSE(fs::exists(marker));
  // The pinned library opens (and then lacks Moonshine's entry points).
  auto pinned = load_moonshine_runtime(fixture.models.path());
  ASSERT_FALSE(pinned);
  EXPECT_NE(pinned.error().message.find("moonshine_get_version"), std::string::npos) << pinned.error().message;
  EXPECT_TRUE(fs::exists(marker));
}

TEST(MoonshineRuntime, StatusCodesReadAsTheRuntimesTextOrTheCode) {
  MoonshineFixture fixture(FAKE_MOONSHINE_LIBRARY, "error_text -3 invalid argument\n");
  auto runtime = load_moonshine_runtime(fixture.models.path());
  ASSERT_TRUE(runtime) << runtime.error().message;
  // Zero is the success status. Of the two failures, -3 has a text in the script, while -7 has
  // none and falls back to the bare number.
  EXPECT_TRUE(moonshine_status_text(**runtime, 0));
  EXPECT_EQ(moonshine_status_text(**runtime, -3).error().message, "Moonshine: invalid argument");
  EXPECT_EQ(moonshine_status_text(**runtime, -7).error().message, "Moonshine: error -7");
}

// Holds the calls as copied strings, because the record file lies in the fixture's folder, which
// is gone once `stream_through` returns.
struct StreamRun {
  Result<RecognitionResult> result;
  std::vector<std::string> calls;
};

// Loads the transcriber, streams `seconds` of 16 kHz silence in one push and finishes.
StreamRun stream_through(const std::string& script, double seconds) {
  MoonshineFixture fixture(FAKE_MOONSHINE_LIBRARY, script);
  auto runtime = load_moonshine_runtime(fixture.models.path());
  if (!runtime) return {std::unexpected(runtime.error()), {}};
  // The fixture puts nothing at this model path; the fake only receives it as text.
  auto loaded = load_moonshine_transcriber(*runtime, fixture.models / "model", "moonshine-medium");
  if (!loaded) return {std::unexpected(loaded.error()), fixture.calls()};
  NativeRecognizer recognizer = std::move(*loaded);
  // Stays false, so no run is cancelled, and is declared before the stream so that it outlives it.
  const std::atomic<bool> cancel{false};
  auto stream = begin_recognition_stream(recognizer, cancel);
  if (!stream) {
    // The recognizer is released explicitly on both ways out after a successful load; the tests
    // look for the resulting `free_transcriber` row.
    drop_recognizer(recognizer);
    return {std::unexpected(stream.error()), fixture.calls()};
  }
  std::vector<float> audio(static_cast<std::size_t>(seconds * 16'000), 0.0f);
  auto pushed = push_recognition_audio(*stream, audio, 16'000);
  // Finishing takes the stream over by move. The reset below therefore runs only if the push
  // failed, so exactly one of the two consumes it.
  Result<RecognitionResult> result = pushed ? finish_recognition_stream(std::move(*stream))
                                            : Result<RecognitionResult>(std::unexpected(pushed.error()));
  if (!pushed) reset_recognition_stream(std::move(*stream));
  // Must come before `calls()` is read in the return, or the release of the transcriber would be
  // absent from the list.
  drop_recognizer(recognizer);
  return {std::move(result), fixture.calls()};
}

TEST(MoonshineStream, TranscriptLinesBecomeSegments) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<Segment> segments;
    std::string error;
  };
  // After its first number, a `line` row gives id, start, duration, completion flag and text.
  // Start 1 with duration 1 ends at 2; start 0.5 with duration -0.5 would end at 0 and is held at
  // 0.5. Segments are kept by id, so the second report of id 7 leaves one segment, not two.
  const Case cases[] = {
      {"a negative duration ends at the start",
       "line 0 1 0.5 -0.5 1 hello\n",
       {Segment{.id = 1, .start_seconds = 0.5f, .end_seconds = 0.5f, .text = "hello"}},
       ""},
      {"a line reported again replaces the first",
       "line 0 7 0 1 0 hel\nline 1 7 0 1.5 1 hello there\n",
       {Segment{.id = 7, .start_seconds = 0, .end_seconds = 1.5f, .text = "hello there"}},
       ""},
      {"an unfinished line is kept for review",
       "line 0 2 1 1 0 maybe\n",
       {Segment{.id = 2, .start_seconds = 1, .end_seconds = 2, .text = "maybe", .complete = false}},
       ""},
      {"invalid UTF-8", "line 0 1 0 1 1 bad\\xff\n", {}, "Moonshine returned invalid UTF-8 text."},
      {"lines missing while counted", "invalid_count\n", {}, "Moonshine returned an invalid transcript."},
      {"a failing transcription call",
       "transcribe_status -2\nerror_text -2 invalid handle\n",
       {},
       "Moonshine: invalid handle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At 2.5 seconds the transcript is fetched more than once, which the case with a replaced line
    // depends on.
    auto run = stream_through(c.script, 2.5);
    if (!c.error.empty()) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(run.result->segments, c.segments);
    // A single unfinished line at the end makes the whole result incomplete, although its text is
    // still delivered.
    const bool unfinished = !c.segments.empty() && !c.segments.back().complete;
    EXPECT_EQ(run.result->completeness,
              unfinished ? RecognitionCompleteness::Incomplete : RecognitionCompleteness::Complete);
  }
}

TEST(MoonshineStream, AudioGoesInPiecesOfASecondAndTheTranscriptFollowsEachSecond) {
  auto run = stream_through("line 0 1 0 1 1 one\n", 2.5);
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.result->text, "one");
  // Drops the load row, which contains the temporary folder's path and so differs from run to run.
  std::vector<std::string> after_load(run.calls.begin() + 1, run.calls.end());
  // 2.5 seconds are 40000 samples, passed on as 16000, 16000 and 8000. The last half second brings
  // no transcript of its own; it is covered by the final one, which follows the stop and carries
  // flag 1. In these rows 3 is the transcriber's handle and 5 the stream's.
  EXPECT_EQ(after_load,
            (std::vector<std::string>{"create_stream 3 flags 0", "start_stream 5", "add 16000 rate 16000 flags 0",
                                      "transcribe flags 0", "add 16000 rate 16000 flags 0", "transcribe flags 0",
                                      "add 8000 rate 16000 flags 0", "stop_stream 5", "transcribe flags 1",
                                      "free_stream 5", "free_transcriber 3"}));
}

TEST(MoonshineStream, AStreamThatDoesNotStartIsFreedAndAStoppedOneRefusesAudio) {
  auto run = stream_through("start_status -1\nerror_text -1 unknown\n", 1);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message, "Moonshine: unknown");
  std::vector<std::string> after_load(run.calls.begin() + 1, run.calls.end());
  // The stream was created before its start failed, so its handle still has to be freed, but it is
  // not stopped and gets no audio.
  EXPECT_EQ(after_load, (std::vector<std::string>{"create_stream 3 flags 0", "start_stream 5", "free_stream 5",
                                                  "free_transcriber 3"}));

  // This stream has no runtime or handle set, so the refusal has to come before the runtime is
  // used.
  MoonshineStream stopped{.stopped = true};
  std::vector<float> audio(10, 0.0f);
  EXPECT_EQ(push_moonshine_audio(stopped, audio, 16'000).error().message, "Recognition stream is already stopped.");
}

TEST(MoonshineStream, CommittedSecondsAreTheLatestEndOrStart) {
  // The first segment counts with its end, 1.2, and the second, having no end, with its start,
  // 1.5; the larger wins. With no segments there is no value, which is distinct from 0.
  NativeStream stream = MoonshineStream{
      .segments = {{1, Segment{.id = 1, .start_seconds = 0, .end_seconds = 1.2f, .text = "a"}},
                   {2, Segment{.id = 2, .start_seconds = 1.5f, .end_seconds = std::nullopt, .text = "b"}}}};
  EXPECT_EQ(stream_committed_seconds(stream), 1.5f);
  NativeStream empty = MoonshineStream{};
  EXPECT_EQ(stream_committed_seconds(empty), std::nullopt);
}

TEST(MoonshineTranscriber, ArchitectureAndOptionsFollowTheModel) {
  struct Case {
    std::string id;
    std::string load;
  };
  // The number after `options` is the count of key=value pairs that follow. Only the streaming
  // model gets the fourth, its transcription interval.
  const Case cases[] = {
      {"moonshine-medium",
       "arch 5 api 30000 options 3 ort_providers=CPU identify_speakers=false return_audio_data=false"},
      {"moonshine-small",
       "arch 4 api 30000 options 3 ort_providers=CPU identify_speakers=false return_audio_data=false"},
      {"moonshine-tiny-streaming",
       "arch 2 api 30000 options 4 ort_providers=CPU identify_speakers=false return_audio_data=false "
       "transcription_interval=0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A new fixture for each model starts an empty record, so the load is always row 0.
    MoonshineFixture fixture;
    auto runtime = load_moonshine_runtime(fixture.models.path());
    ASSERT_TRUE(runtime) << runtime.error().message;
    auto loaded = load_moonshine_transcriber(*runtime, fixture.models / "model", c.id);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_FALSE(fixture.calls().empty());
    EXPECT_EQ(fixture.calls()[0], "load " + (fixture.models / "model").string() + " " + c.load);
    drop_moonshine_recognizer(*loaded);
  }
}

TEST(MoonshineTranscriber, ALoadFailureReadsAsTheRuntimesText) {
  MoonshineFixture fixture(FAKE_MOONSHINE_LIBRARY, "load_status -4\nerror_text -4 model folder unreadable\n");
  auto runtime = load_moonshine_runtime(fixture.models.path());
  ASSERT_TRUE(runtime) << runtime.error().message;
  EXPECT_EQ(load_moonshine_transcriber(*runtime, fixture.models / "model", "moonshine-small").error().message,
            "Cannot initialize speech recognition: Moonshine: model folder unreadable");
  // The explicit length 3 keeps the NUL inside the string; without it the path would shrink to
  // "a". The script still makes loads fail with -4, so the different message shows that the path
  // is refused before the runtime's load is called.
  EXPECT_EQ(load_moonshine_transcriber(*runtime, std::string("a\0b", 3), "moonshine-small").error().message,
            "could not create a C string from bytes");
}

// The runtime's crash ends the process that streams; with the first-run marker in place, the
// replacement process gets through the same script (as a replayed stream would).
MURMLET_CHILD_ROUTINE(moonshine_stream_in_child) {
  if (argc < 1) return 20;
  MoonshineFixture fixture(FAKE_MOONSHINE_LIBRARY, testing::read_file(argv[0]));
  auto runtime = load_moonshine_runtime(fixture.models.path());
  if (!runtime) return 21;
  auto loaded = load_moonshine_transcriber(*runtime, fixture.models / "model", "moonshine-medium");
  if (!loaded) return 22;
  auto stream = begin_moonshine_stream(*loaded);
  if (!stream) return 23;
  // Three seconds make three pieces of one second, enough to reach the script's `abort_at 2`.
  std::vector<float> audio(3 * 16'000, 0.0f);
  if (!push_moonshine_audio(*stream, audio, 16'000)) return 24;
  if (!stop_moonshine_stream(*stream)) return 25;
  // Read before the stream is freed below, and the stream in turn is freed before its transcriber.
  const bool heard = stream->segments.size() == 1 && stream->segments.begin()->second.text == "after";
  free_moonshine_stream(*stream);
  drop_moonshine_recognizer(*loaded);
  return heard ? 0 : 26;
}

TEST(MoonshineStream, ARuntimeCrashEndsItsProcessAndAReplacementRunsOn) {
  testing::TempDir dir;
  const auto marker = dir / "first-run";
  testing::write_file(dir / "script.txt",
                      fmt::format("abort_at 2\nfirst_run_marker {}\nline 2 1 0 1 1 after\n", marker.string()));
  const auto binary = testing::test_binary_path();
  // An abort shows up as a signal, not an exit status. Both runs get the same arguments and
  // script, so the marker left by this one is what sets the second apart.
  auto first =
      testing::run_program(binary, {binary, "--child=moonshine_stream_in_child", (dir / "script.txt").string()});
  EXPECT_EQ(first.signal, SIGABRT) << first.standard_error;
  EXPECT_TRUE(fs::exists(marker));
  auto replacement =
      testing::run_program(binary, {binary, "--child=moonshine_stream_in_child", (dir / "script.txt").string()});
  EXPECT_EQ(replacement.exit_status, 0) << replacement.standard_error;
}

}  // namespace
}  // namespace murmlet
