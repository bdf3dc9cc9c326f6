// The Local Metal engine on the real runtimes: this installation's whisper.cpp decoding sections
// of a random-weight tiny model generated here (its text does not depend on the audio), the
// recognizer factory's Local Metal branch inside a worker (in a child process, as the worker flag
// is for the whole process), and "qwen_windows" windows decoded by the installation's
// llama-server with the generated Qwen3-ASR pair, whose greedy answer is "ok".
#include <atomic>
#include <cctype>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "models/installed_models.h"
#include "models/speech_model_tables.h"
#include "models/test_pins_override.h"
#include "platform/native_runtimes.h"
#include "recognition/engines/mac_speech_engine.h"
#include "recognition/native_recognizer.h"
#include "recognition/recognition_stream.h"
#include "recognition/recognizer.h"
#include "recognition/shared/worker_mode.h"
#include "support/child_routines.h"
#include "support/cpu_affinity.h"
#include "support/fake_text_server.h"
#include "support/model_fixtures.h"
#include "support/program_run.h"
#include "support/runtime_models.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_hooks.h"
#include "support/test_tones.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Kept as a double so that a sample count is divided in double precision before the result is
// narrowed to the float seconds that segments carry.
constexpr double kSampleRate = 16'000.0;

// The model is generated on the first call and shared by all later ones in the process. The folder
// is a static declared before the path, so it is built first and destroyed last, and the returned
// reference stays valid for as long as tests run.
const fs::path& generated_whisper_model() {
  static testing::TempDir folder;
  static const fs::path model = [] {
    testing::run_generator("whisper_model.py", {(folder / "tiny.bin").string(), "tiny"});
    return folder / "tiny.bin";
  }();
  return model;
}

// An empty text passes, because all_of holds on an empty range, so callers that need real output
// also check the length. The cast matters because std::islower is undefined for a negative char.
bool lower_case_letters_and_spaces(const std::string& text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || std::islower(static_cast<unsigned char>(c)); });
}

// On an engine in this process or on a worker client alike.
template <class AnyRecognizer>
Result<RecognitionResult> transcribe_with_engine(AnyRecognizer& recognizer, const std::vector<float>& samples,
                                                 std::uint32_t rate) {
  // Never set here, so the stream always runs to its end or to an error. It is declared before the
  // stream, which is given a reference to it, and therefore outlives it.
  std::atomic<bool> cancel{false};
  auto stream = MURMLET_TRY(begin_recognition_stream(recognizer, cancel));
  // Audio goes in by tenths of a second, as from a live source: 1,600 samples at 16 kHz, 4,800 at
  // 48 kHz. The rate must be at least 10, since a step of zero would never advance.
  for (std::size_t at = 0; at < samples.size(); at += rate / 10) {
    // The last piece may be shorter, which keeps subspan inside the vector.
    const std::size_t count = std::min<std::size_t>(rate / 10, samples.size() - at);
    // After a failed push the stream is given up with a reset rather than finished, so no partial
    // result is mistaken for a transcript; the caller gets the error of the push itself.
    if (auto pushed = push_recognition_audio(stream, std::span(samples).subspan(at, count), rate); !pushed) {
      reset_recognition_stream(std::move(stream));
      return std::unexpected(pushed.error());
    }
  }
  return finish_recognition_stream(std::move(stream));
}

TEST(LocalMetalWhisperRuntime, DecodesEachSectionOnTheCpuAndFreesEverythingAtTheDrop) {
  testing::TempDir folder;
  testing::write_speech_wav(
      folder / "speech.wav",
      {"Hello world, this is a short test of speech recognition.", "And here is a second sentence after a pause."},
      1.5);
  const std::vector<float> samples = testing::read_speech_wav(folder / "speech.wav");
  // More than 96,000 samples, that is over six seconds, so that there is room for a first section
  // longer than the 3 s checked below and a second one after it.
  ASSERT_GT(samples.size(), 6 * 16'000u);

  auto context = load_whisper_context(generated_whisper_model());
  ASSERT_TRUE(context) << context.error().message;
  // The state is made from the context, so this has to come before the context is moved into the
  // engine.
  auto state = create_whisper_state(*context);
  ASSERT_TRUE(state) << state.error().message;
  // Watches the context without owning it. It is taken before the move below, after which *context
  // no longer points to anything.
  const std::weak_ptr<WhisperContext> held = *context;
  NativeRecognizer recognizer =
      LocalMetalRecognizer{.engine = WhisperEngine{.context = std::move(*context),
                                                   .decode_section = whisper_section_decoder(std::move(*state))},
                           .sectioning = SectioningMode::baseline,
                           .gate_mode = SpeechGateMode::not_applied,
                           .model_id = "whisper-small-metal"};

  // From here the recognizer is the only owner this test set up: the context and the decoder that
  // holds the state both went into its engine.
  auto result = transcribe_with_engine(recognizer, samples, 16'000);
  ASSERT_TRUE(result) << result.error().message;
  // The pause between the sentences cuts the audio in two sections, each decoded on its own.
  ASSERT_EQ(result->segments.size(), 2u) << result->text;
  const float total = static_cast<float>(static_cast<double>(samples.size()) / kSampleRate);
  for (const Segment& segment : result->segments) {
    // The length check is what catches an empty transcript, which the character check alone would
    // accept.
    EXPECT_GE(segment.text.size(), 10u);
    EXPECT_TRUE(lower_case_letters_and_spaces(segment.text)) << segment.text;
    EXPECT_TRUE(segment.complete);
  }
  // The model writes no closing timestamp, so whisper.cpp ends each segment at 30 s: it ends at
  // its section's end instead, where the next section begins.
  const Segment& first = result->segments[0];
  const Segment& second = result->segments[1];
  EXPECT_EQ(first.start_seconds, 0.0f);
  EXPECT_GT(first.end_seconds.value(), 3.0f);
  // Exact equality is intended: the two sections share one boundary, so any gap or overlap between
  // them is an error. The end of the audio is compared with a float tolerance instead, since it is
  // computed here separately.
  EXPECT_EQ(second.start_seconds, first.end_seconds.value());
  EXPECT_FLOAT_EQ(second.end_seconds.value(), total);
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Complete);
  EXPECT_TRUE(result->warnings.empty());

  // Without this check the one after the drop would also pass if the context had been freed too
  // early, during decoding.
  EXPECT_FALSE(held.expired());
  drop_recognizer(recognizer);
  EXPECT_TRUE(held.expired()) << "the context outlived the recognizer";
}

// One state decodes the same five seconds twice. The first pass, with the flag clear, shows that
// the model and samples work, so the failure of the second can be put down to the flag alone.
TEST(LocalMetalWhisperRuntime, ASetCancelFlagAbortsTheDecode) {
  auto context = load_whisper_context(generated_whisper_model());
  ASSERT_TRUE(context) << context.error().message;
  auto state = create_whisper_state(*context);
  ASSERT_TRUE(state) << state.error().message;
  const std::vector<float> samples = sine(5 * 16'000, 440.0, 0.1);
  std::atomic<bool> cancel{false};
  auto decoded = decode_whisper_samples(**state, samples, &cancel);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_FALSE(decoded->empty());
  cancel.store(true);
  auto aborted = decode_whisper_samples(**state, samples, &cancel);
  ASSERT_FALSE(aborted);
  // Only the beginning of the message is compared, because the status number that follows comes
  // from whisper.cpp.
  EXPECT_TRUE(aborted.error().message.starts_with("whisper.cpp could not decode the audio (status "))
      << aborted.error().message;
}

// The factory's Local Metal branch inside a worker. argv: the generated whisper model, the
// generated Silero graph. Every mismatch is printed and makes the exit status 1.
MURMLET_CHILD_ROUTINE(local_metal_factory_inside_worker) {
  // Has to come before the first build_recognizer call, as the factory branch under test is the
  // one taken inside a worker.
  mark_inside_recognition_worker();
  testing::ScopedAffinity one_cpu{1};  // see RealServerWindows
  int failures = 0;
  // Notes a mismatch and carries on, so one run reports all of them. The FAILED prefix is what the
  // parent test searches for in standard error.
  auto expect = [&](bool holds, const std::string& what) {
    if (holds) return;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  };
  testing::GeneratedSpeechInstall install("qwen3-asr-1.7b-q4-metal");
  const fs::path models = install.models.path();
  // The id is expected to be in the model table; value() throws if it is not, which ends the child
  // with a failure.
  const WhisperMetalModel small = find_whisper_metal_model("whisper-small-metal").value();
  const fs::path small_file = optional_model_dir(models, small.id) / small.file_name;
  // Reduces a build to one string that can be compared. An unexpected success gives "built", which
  // equals none of the expected messages and so fails the check, and the recognizer is dropped
  // first so that it leaves nothing running for the next step.
  auto error_of = [&](std::string_view id) {
    auto built = build_recognizer(models, id);
    if (!built) return built.error().message;
    drop_recognizer(*built);
    return std::string("built");
  };

  // Nothing has been written to small_file yet, so this first build meets a model that is absent.
  const std::string missing = error_of("whisper-small-metal");
  expect(missing == "Whisper Small · CPU is not installed or failed verification.", "a missing model: " + missing);

  // A file that matches its pin but is no model.
  install.pins.files[small.repository_key + "/" + small.file_name] =
      testing::write_model_file(small_file, std::string(4096, 'x'));
  // The file and its pin are both in place before activation. Each change to install.pins needs
  // this call before the next build.
  install.activate();
  // The pin matches this time, so the build gets past verification and the error has to come from
  // whisper.cpp's own loading, with a different message from the missing file.
  const std::string not_a_model = error_of("whisper-small-metal");
  expect(not_a_model == "Cannot load Whisper Small · CPU: whisper.cpp could not load the model.",
         "a pinned file that is no model: " + not_a_model);

  // The generated tiny model pinned as whisper-small's file.
  install.pins.files[small.repository_key + "/" + small.file_name] =
      testing::write_model_file(small_file, testing::read_file(argv[0]));
  // A Silero model of the pinned size with other bytes.
  std::string silero = testing::read_file(argv[1]);
  // The pin is computed from the untouched bytes; changing the order of this and the next line
  // would pin the corrupted file and make it valid.
  install.pins.files["silero_vad.onnx"] = FilePin{silero.size(), testing::sha256_hex(silero)};
  // Flips the lowest bit of the last byte, for example 0x00 to 0x01. The size stays equal to the
  // pin, so only the checksum can tell the files apart.
  silero.back() ^= 1;
  testing::write_file(silero_model_path(models), silero);
  install.activate();

  auto whisper = build_recognizer(models, "whisper-small-metal");
  // The message is built even when the check holds, hence the conditional: error() may only be
  // called on a result that has no value.
  expect(whisper.has_value(), "whisper-small-metal: " + (whisper ? std::string() : whisper.error().message));
  if (whisper) {
    auto* local = std::get_if<LocalMetalRecognizer>(&*whisper);
    expect(local != nullptr, "whisper-small-metal is a Local Metal recognizer");
    if (local != nullptr) {
      expect(local->sectioning == SectioningMode::baseline && local->gate_mode == SpeechGateMode::not_applied,
             "whisper-small-metal sections in baseline mode without a gate");
      // The corrupted Silero file is already installed, so an attempt to load it would have left a
      // failure text. Having neither a session nor a failure shows that baseline mode did not try.
      expect(!local->silero.session && !local->silero.silero_failure, "whisper-small-metal asks for no Silero");
      // A weak pointer, so that this check does not itself keep the context alive past the drop.
      const std::weak_ptr<WhisperContext> held = std::get<WhisperEngine>(local->engine).context;
      // Four seconds of unbroken tone have no pause to cut at, so exactly one segment is expected.
      auto result = transcribe_with_engine(*whisper, sine(4 * 16'000, 440.0, 0.1), 16'000);
      expect(result && result->segments.size() == 1 && lower_case_letters_and_spaces(result->text) &&
                 result->text.size() >= 10,
             "whisper-small-metal decodes a section: " + (result ? result->text : result.error().message));
      drop_recognizer(*whisper);
      expect(held.expired(), "whisper-small-metal leaves nothing allocated after the drop");
    }
  }

  auto qwen = build_recognizer(models, "qwen3-asr-1.7b-q4-metal");
  expect(qwen.has_value(), "qwen3-asr-1.7b-q4-metal: " + (qwen ? std::string() : qwen.error().message));
  if (qwen) {
    auto* local = std::get_if<LocalMetalRecognizer>(&*qwen);
    expect(local != nullptr, "qwen3-asr-1.7b-q4-metal is a Local Metal recognizer");
    if (local != nullptr) {
      expect(local->sectioning == SectioningMode::qwen_windows && local->gate_mode == SpeechGateMode::silero,
             "qwen3-asr-1.7b-q4-metal sections in windows with the Silero gate mode");
      // A bad Silero model does not fail the build: the recognizer is still made, without a
      // session and with the reason recorded.
      expect(!local->silero.session, "the corrupted Silero model gives no session");
      expect(local->silero.silero_failure == "Optional Silero model does not match its pinned checksum.",
             "the Silero failure is kept: " + local->silero.silero_failure.value_or("(none)"));
      auto* server = std::get_if<LocalSpeechServer>(&local->engine);
      expect(server != nullptr, "qwen3-asr-1.7b-q4-metal runs on the local speech server");
      // Read before the drop, because the engine that holds it goes away with the recognizer. The
      // server's pid also serves as its process group id; 0 stands for no server.
      const int group = server != nullptr ? server->supervisor.pid : 0;
      drop_recognizer(*qwen);
      // The group > 0 test comes first so that a missing server counts as a mismatch and the group
      // lookup is not made with 0.
      expect(group > 0 && testing::process_group_gone(group), "the server is gone after the drop");
    }
  }
  // The count is folded into 0 or 1 because an exit status keeps only its low eight bits, and 256
  // mismatches would otherwise read as success.
  return failures == 0 ? 0 : 1;
}

// Runs this same test binary again with a --child argument. The worker flag then stays in that
// process and cannot affect the other tests here.
TEST(LocalMetalFactoryRuntime, BuildsWhisperAndTheSpeechServerInsideAWorker) {
  testing::TempDir folder;
  const fs::path silero = folder / "silero.onnx";
  testing::run_generator("silero_vad_onnx.py", {silero.string(), "good"});
  const std::string binary = testing::test_binary_path();
  // The two paths after the routine's name are its argv[0] and argv[1].
  auto run = testing::run_program(binary, {binary, "--child=local_metal_factory_inside_worker",
                                           generated_whisper_model().string(), silero.string()});
  // whisper.cpp logs to standard error too; the mismatches are its lines that start with FAILED.
  std::string mismatches;
  // Each hit is copied up to its line end. If the last line has no newline, find gives npos and
  // the length npos - at is still larger than what is left, so substr takes the rest of the text.
  for (std::size_t at = run.standard_error.find("FAILED"); at != std::string::npos;
       at = run.standard_error.find("FAILED", at + 1)) {
    mismatches += run.standard_error.substr(at, run.standard_error.find('\n', at) - at) + "\n";
  }
  // The exit status alone decides; the collected lines only explain a failure.
  EXPECT_EQ(run.exit_status, 0) << mismatches;
}

TEST(LocalMetalFactoryRuntime, TheRecognitionWorkerServesAWhisperStream) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  // The generated tiny model installed as whisper-small's file, pinned for the worker through
  // the test-build variable.
  testing::TempDir folder;
  const fs::path models = folder / "models";
  const WhisperMetalModel small = find_whisper_metal_model("whisper-small-metal").value();
  // Starts from a copy of the pins in force, so that only the whisper-small entry is replaced and
  // all others stay as they were.
  ModelPins pins = *current_model_pins();
  // write_model_file returns the pin of the bytes it wrote, so the installed file and its pin
  // cannot disagree.
  pins.files[small.repository_key + "/" + small.file_name] = testing::write_model_file(
      optional_model_dir(models, small.id) / small.file_name, testing::read_file(generated_whisper_model()));
  testing::write_file(folder / "pins.json", test_model_pins_document(pins));
  // Must be set before load_recognizer starts the worker, which takes its environment from this
  // process.
  testing::ScopedEnv pins_env{std::string(kTestModelPinsVariable), (folder / "pins.json").c_str()};

  std::atomic<bool> cancel{false};
  auto recognizer = load_recognizer(models, "whisper-small-metal", cancel);
  ASSERT_TRUE(recognizer) << recognizer.error().message;
  // Shows that the recognizer is a client of a worker; without this, decoding inside the test
  // process could pass the remaining checks too.
  ASSERT_TRUE(recognizer->connection.worker);
  // 3 s of a tone, 1 s of silence and 2 s more at 48 kHz: two sections, decoded in the worker.
  std::vector<float> audio = sine(3 * 48'000, 440.0, 0.1);
  // resize gives the total length, not the amount to add: 144,000 samples of tone grow to 192,000,
  // which is one second of zeros. The 96,000 appended next make 288,000, or 6.0 s at 48 kHz, the
  // end expected of the second segment.
  audio.resize(4 * 48'000, 0.0f);
  const std::vector<float> more = sine(2 * 48'000, 440.0, 0.1);
  audio.insert(audio.end(), more.begin(), more.end());
  auto result = transcribe_with_engine(*recognizer, audio, 48'000);
  // Dropped before the assertions, since a failed ASSERT returns at once and would skip this call.
  drop_recognizer(*recognizer);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->segments.size(), 2u) << result->text;
  EXPECT_EQ(result->segments[1].start_seconds, result->segments[0].end_seconds.value());
  EXPECT_FLOAT_EQ(result->segments[1].end_seconds.value(), 6.0f);
  EXPECT_TRUE(lower_case_letters_and_spaces(result->text)) << result->text;
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Complete);
}

// A "qwen_windows" recognizer on the installation's llama-server with the generated pair, built
// here the way the factory builds it, with the Silero session given (or the reason it has none).
struct RealServerWindows {
  // llama-server starts a busy-waiting thread per core it is given; on a machine shared with other
  // work one thread answers the tiny model in milliseconds where eight take seconds. Pinned to one
  // processor, the server is given one.
  testing::ScopedAffinity one_cpu{1};
  // Member order matters. The processor pin above is in force before the constructor starts the
  // server, and the installation outlives the recognizer, which the destructor drops before any
  // member is destroyed.
  testing::GeneratedSpeechInstall install;
  NativeRecognizer recognizer;
  // Sessions are given its address, so none may outlive this object. The tests declare their
  // sessions after it, which destroys them first.
  std::atomic<bool> cancel{false};

  // By default there is no Silero session, only the energy method and a reason, as if the optional
  // model were unavailable.
  explicit RealServerWindows(SpeechGateMode gate_mode, SileroSectioning silero = {.sectioning_method = "energy",
                                                                                  .silero_failure = "no Silero here"}) {
    auto server = start_local_speech_server(install.models.path(), "qwen3-asr-1.7b-q8-metal");
    // A constructor cannot use ASSERT, which returns a value-less return from a test body, so a
    // failed start is recorded here and the engine is simply left unset.
    EXPECT_TRUE(server) << server.error().message;
    LocalMetalRecognizer local{.sectioning = SectioningMode::qwen_windows,
                               .gate_mode = gate_mode,
                               .silero = std::move(silero),
                               .model_id = "qwen3-asr-1.7b-q8-metal"};
    if (server) local.engine = std::move(*server);
    recognizer = std::move(local);
  }
  ~RealServerWindows() { drop_recognizer(recognizer); }

  LocalMetalRecognizer& local() { return std::get<LocalMetalRecognizer>(recognizer); }
  // Each call begins a new session on the same recognizer, with its own segments and warnings.
  // value() throws if the session cannot begin.
  LocalMetalSession session() { return begin_local_metal_session(local(), &cancel).value(); }
};

// A window of `samples` as the planner would cut it at `start`.
QwenWindow window_of(const std::vector<float>& samples, std::uint64_t start, std::string boundary) {
  // The range is half-open and counts samples of the stream, not of the vector: 16,000 samples at
  // start 400,000 give 400,000 to 416,000. The same samples serve for decoding and for the gate.
  return QwenWindow{.source_samples = samples,
                    .gate_samples = samples,
                    .source_sample_ranges = {{start, start + samples.size()}},
                    .boundary = std::move(boundary),
                    .start = start,
                    .end = start + samples.size()};
}

// Three phrases with pauses between them, which the tests expect to become three windows. The file
// has a fixed name, so a second call with the same folder overwrites it.
std::vector<float> spoken_bursts(const testing::TempDir& folder) {
  testing::write_speech_wav(folder / "bursts.wav",
                            {"The first thing to say.", "Then a second thing to say.", "And the last one."}, 2.5);
  return testing::read_speech_wav(folder / "bursts.wav");
}

void expect_windows_in_order(const RecognitionResult& result, std::size_t windows) {
  std::string warnings;
  for (const std::string& warning : result.warnings) warnings += warning + "\n";
  // Guards the indexing below. A failed ASSERT leaves only this helper, and the calling test goes
  // on.
  ASSERT_EQ(result.segments.size(), windows) << result.text << "\n" << warnings;
  EXPECT_TRUE(result.warnings.empty()) << warnings;
  for (std::size_t i = 0; i < windows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.segments[i].text, "ok");
    EXPECT_LT(result.segments[i].start_seconds, result.segments[i].end_seconds.value());
    if (i > 0) {
      // Windows may touch but not overlap, so equality is allowed here, while ids must strictly
      // grow, though not necessarily by one.
      EXPECT_GE(result.segments[i].start_seconds, result.segments[i - 1].end_seconds.value());
      EXPECT_GT(result.segments[i].id, result.segments[i - 1].id);
    }
  }
}

TEST(LocalMetalWindowsRuntime, SpeechBurstsAreDecodedAsWindowsInOrderByTheServer) {
  RealServerWindows windows(SpeechGateMode::silero);
  testing::TempDir folder;
  const std::vector<float> bursts = spoken_bursts(folder);
  // At 48 kHz, so that the stream resamples before the window path.
  std::vector<float> at_48k;
  // Linear interpolation by three: between 0.0 and 0.3 it writes 0.0, 0.1 and 0.2, and 0.3 opens
  // the next group. The last sample has no successor and is left out, so n samples become 3(n -
  // 1). Writing i + 1 < size() also avoids the unsigned wrap of size() - 1 on an empty vector.
  for (std::size_t i = 0; i + 1 < bursts.size(); ++i) {
    for (int k = 0; k < 3; ++k)
      at_48k.push_back(bursts[i] + (bursts[i + 1] - bursts[i]) * static_cast<float>(k) / 3.0f);
  }
  auto result = transcribe_with_engine(windows.recognizer, at_48k, 48'000);
  ASSERT_TRUE(result) << result.error().message;
  expect_windows_in_order(*result, 3);
  EXPECT_EQ(result->text, "ok ok ok");
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Complete);
}

TEST(LocalMetalWindowsRuntime, SileroProbabilitiesCutTheWindowsAndAFailingModelFallsBackToTheGate) {
  testing::TempDir folder;
  const std::vector<float> bursts = spoken_bursts(folder);
  struct Case {
    const char* name;
    // Both the argument that selects the generator's graph and the stem of the file name, so the
    // cases do not overwrite each other.
    std::string variant;
    std::optional<std::string> failure;  // what the recognizer keeps afterwards
  };
  const std::vector<Case> cases = {
      {"the generated graph: speech where the frame is loud", "good", std::nullopt},
      {"a graph whose state is NaN", "nan_h", "Silero returned invalid new_h shape or data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path graph = folder / (c.variant + ".onnx");
    testing::run_generator("silero_vad_onnx.py", {graph.string(), c.variant});
    auto runtime = bind_silero_runtime(platform::installed_native_runtimes()->onnx_runtime_library);
    ASSERT_TRUE(runtime) << runtime.error().message;
    const std::string bytes = testing::read_file(graph);
    auto session = create_silero_session(*runtime, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(session) << session.error().message;
    // Moved into the recognizer's own Silero state, which is where the checks after the
    // transcription look for a change.
    RealServerWindows windows(SpeechGateMode::silero, {.session = *session, .sectioning_method = "silero"});
    auto result = transcribe_with_engine(windows.recognizer, bursts, 16'000);
    ASSERT_TRUE(result) << result.error().message;
    // Both cases must give the same three windows and no warnings: a model that fails during the
    // stream changes how the windows are found, not what the user receives.
    expect_windows_in_order(*result, 3);
    EXPECT_EQ(windows.local().silero.silero_failure, c.failure);
    // The session is gone exactly when a failure was recorded, so the broken model is not asked
    // again.
    EXPECT_EQ(windows.local().silero.session == nullptr, c.failure.has_value());
    EXPECT_EQ(windows.local().silero.sectioning_method, c.failure ? "energy" : "silero");
  }
}

TEST(LocalMetalWindowsRuntime, TheHardCapWarningComesOncePerStream) {
  RealServerWindows windows(SpeechGateMode::silero);
  LocalMetalSession session = windows.session();
  const std::vector<float> voiced = sine(16'000, 1'000.0, 0.1);
  const std::vector<std::string> boundaries = {"hard_cap", "hard_cap"};
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    // The windows start at samples 0 and 400,000, so their ranges are apart and the second is not
    // a repeat of the first.
    auto details = decode_window_with_gate_evidence(session, window_of(voiced, 400'000 * i, boundaries[i]));
    ASSERT_TRUE(details) << details.error().message;
    EXPECT_EQ((*details)["decoded"], true);
    EXPECT_EQ((*details)["text"], "ok");
    // Window ids count from 1 within a session.
    EXPECT_EQ((*details)["window_id"], i + 1);
  }
  EXPECT_EQ(session.state.segments.size(), 2u);
  // Comparing the whole list checks two things at once: the warning was given, and the second
  // hard_cap window did not add another.
  EXPECT_EQ(session.state.warnings, std::vector<std::string>{std::string(kSectionLimitWarning)});

  // A fresh stream warns again.
  LocalMetalSession next = windows.session();
  ASSERT_TRUE(decode_window_with_gate_evidence(next, window_of(voiced, 0, "hard_cap")));
  EXPECT_EQ(next.state.warnings, std::vector<std::string>{std::string(kSectionLimitWarning)});
}

TEST(LocalMetalWindowsRuntime, ADigitallySilentWindowIsSkippedEvenWithTheGateOff) {
  RealServerWindows windows(SpeechGateMode::off);
  LocalMetalSession session = windows.session();
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool decoded;
    std::string reason;
  };
  // Not zero, yet just below the 0.000001 limit, so this case fails if silence is tested by
  // comparing with exact zero.
  std::vector<float> faint(16'000, 0.0000009f);
  const std::vector<Case> cases = {
      {"all zeros", std::vector<float>(16'000, 0.0f), false, "digital_silence"},
      {"every sample under 0.000001", faint, false, "digital_silence"},
      {"noise that the gate would refuse, with the gate off", sine(16'000, 50.0, 0.0005), true, "evaluation_bypass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One session serves all the cases, so segments are counted relative to this value: the two
    // silent windows leave the count at 0 and the last one raises it to 1.
    const std::size_t before = session.state.segments.size();
    auto details = decode_window_with_gate_evidence(session, window_of(c.samples, 0, "hard_cap"));
    ASSERT_TRUE(details) << details.error().message;
    EXPECT_EQ((*details)["decoded"], c.decoded);
    EXPECT_EQ((*details)["skipped"], !c.decoded);
    EXPECT_EQ((*details)["speech_gate_evidence"]["requested"], "off");
    EXPECT_EQ((*details)["speech_gate_evidence"]["reason"], c.reason);
    EXPECT_EQ(session.state.segments.size(), before + (c.decoded ? 1 : 0));
    // A skipped window gives no warning, not even at the hard cap.
    EXPECT_EQ(session.state.warnings.empty(), !c.decoded);
  }
}

}  // namespace
}  // namespace murmlet
