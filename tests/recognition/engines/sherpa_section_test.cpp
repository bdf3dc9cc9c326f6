// Qwen3-ASR section decoding with its one retry on the three engines: the optional CPU runtime and
// the GPU runtime on the scripted stand-in library, the local speech server on the stand-in
// llama-server.
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "platform/native_library.h"
#include "recognition/engines/gpu_asr.h"
#include "recognition/engines/llama_asr.h"
#include "recognition/engines/sherpa_runtime.h"
#include "support/fake_text_server.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/scripted_sherpa.h"
#include "support/speech_server_stand_in.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A runtime on the stand-in library for model `id`.
struct ScriptedRuntime : testing::ScriptedSherpa {
  OptionalSherpaRuntime runtime;

  // A constructor cannot use the ASSERT macros, which return from the function on failure. The
  // failure is recorded with EXPECT instead, and the check after it avoids taking the value of a
  // failed bind.
  explicit ScriptedRuntime(std::string_view lines, std::string_view id = "qwen3-asr-1.7b") : ScriptedSherpa(lines) {
    auto bound = bind(id);
    EXPECT_TRUE(bound) << bound.error().message;
    if (bound) runtime = std::move(*bound);
  }
};

// 48,000 samples at 16,000 per second give 3.0 seconds. That is long enough for the guard to call
// the audio substantial, so a bare protocol header without speech counts as ambiguous.
const std::vector<float> kThreeSeconds(48'000, 0.1f);

// Both errors are quoted, first that of the original decode and then that of the retry. They
// happen to be the same text because both streams are refused.
constexpr std::string_view kBothFailed =
    "qwen3-asr-1.7b segment decode failed (Cannot start optional-model recognition.); one retry did not recover "
    "complete speech (Cannot start optional-model recognition.). Available segments were retained for review.";
// The reason in parentheses describes the retry, not the first output: an empty answer following
// an ambiguous one.
constexpr std::string_view kStillAmbiguous =
    "qwen3-asr-1.7b output still needs review after one fresh-stream retry (fresh-stream retry returned no speech "
    "after ambiguous output); available text was retained.";
// Used when the first decode gave ambiguous output and the retry could not start, so only the
// retry's error is quoted.
constexpr std::string_view kReviewRetryFailed =
    "qwen3-asr-1.7b review retry failed (Cannot start optional-model recognition.); available text was retained.";

TEST(QwenSectionDecode, RetriesOnceOnAFreshStreamAndLabelsTheOutcome) {
  // The defaults describe a section that needed no retry: complete and a single stream. `streams`
  // counts attempts to create one, refused attempts included.
  struct Case {
    std::string name;
    std::string script;
    std::string text;
    std::string label;  // "protocol" of the details
    bool complete = true;
    std::vector<std::string> warnings;
    std::vector<std::string> attempt_keys;  // the first key of each attempt
    std::size_t streams = 1;
  };
  // Two roads lead to the retry. A refused stream records "decode_error" and ends as
  // decode_retry_ok when the second try yields speech; ambiguous output records "native_text" and
  // ends as review_retry_ok. If the second try does not help, both end as review_required with one
  // warning. "null_stream 2" refuses the second stream. Two result lines answer the two decodes in
  // order, while a single line serves both, as in "ambiguous twice".
  const std::vector<Case> cases = {
      {"clean first output",
       "result 0 language English<asr_text>hello there\n",
       "hello there",
       "header_stripped",
       true,
       {},
       {},
       1},
      {"refused, then clean",
       "null_stream 1\nresult 0 hello there\n",
       "hello there",
       "decode_retry_ok",
       true,
       {},
       {"decode_error", "native_text"},
       2},
      {"refused twice",
       "null_stream 1\nnull_stream 2\n",
       "",
       "review_required",
       false,
       {std::string(kBothFailed)},
       {"decode_error", "retry_error"},
       2},
      {"refused, then empty",
       "null_stream 1\nresult 0 \n",
       "",
       "review_required",
       false,
       {"qwen3-asr-1.7b segment decode failed (Cannot start optional-model recognition.); one retry did not recover "
        "complete speech (empty or ambiguous output). Available segments were retained for review."},
       {"decode_error", "native_text"},
       2},
      {"ambiguous, then speech",
       "result 0 language English<asr_text>\nresult 0 language English<asr_text>hi there\n",
       "hi there",
       "review_retry_ok",
       true,
       {},
       {"native_text", "native_text"},
       2},
      {"ambiguous, then empty",
       "result 0 language English<asr_text>\nresult 0 \n",
       "",
       "review_required",
       false,
       {std::string(kStillAmbiguous)},
       {"native_text", "native_text"},
       2},
      {"ambiguous twice",
       "result 0 language English<asr_text>\n",
       "",
       "review_required",
       false,
       {"qwen3-asr-1.7b output still needs review after one fresh-stream retry (protocol header contained no speech "
        "on substantial audio); available text was retained."},
       {"native_text", "native_text"},
       2},
      {"ambiguous, then refused",
       "result 0 language English<asr_text>\nnull_stream 2\n",
       "",
       "review_required",
       false,
       {std::string(kReviewRetryFailed)},
       {"native_text", "retry_error"},
       2},
  };
  for (const Case& c : cases) {
    ScriptedRuntime fake(c.script);
    json::Record details;
    auto result = decode_qwen3_section_with_review(fake.runtime, kThreeSeconds, &details);
    // Even two refusals give a value and not an error: for Qwen the failure is carried by the
    // completeness and the warnings, so a caller can keep the other sections of a recording.
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    EXPECT_EQ(result->text, c.text) << c.name;
    EXPECT_EQ(result->completeness == RecognitionCompleteness::Complete, c.complete) << c.name;
    EXPECT_EQ(result->warnings, c.warnings) << c.name;
    EXPECT_TRUE(result->segments.empty()) << c.name;
    EXPECT_EQ(details["protocol"], c.label) << c.name;
    // Records keep their keys in the order of insertion, so the first key of an attempt tells how
    // it ended: an error of the first decode, an error of the retry, or text. The "attempts" entry
    // exists only after a retry, hence the check before it is read.
    std::vector<std::string> keys;
    if (details.contains("attempts")) {
      for (const auto& attempt : details["attempts"]) keys.push_back(attempt.begin().key());
    }
    EXPECT_EQ(keys, c.attempt_keys) << c.name;
    EXPECT_EQ(fake.count("create_stream"), c.streams) << c.name;
    // A refused stream is counted as created but has nothing to destroy, so the refusals written
    // in the script are subtracted. "refused, then clean" expects 2 - 1 = 1 destroyed stream,
    // "refused twice" 2 - 2 = 0.
    std::size_t null_streams = 0;
    for (std::size_t at = c.script.find("null_stream"); at != std::string::npos;
         at = c.script.find("null_stream", at + 1)) {
      ++null_streams;
    }
    EXPECT_EQ(fake.count("destroy_stream"), c.streams - null_streams) << c.name;
  }
}

TEST(QwenSectionDecode, ZeroSamplesDecodeNothingAndLeaveTheDetails) {
  ScriptedRuntime fake("");
  // Preset to a string so that any write would show. With no samples the function returns a
  // default result before it touches either the details or the engine.
  json::Record details = "untouched";
  auto result = decode_qwen3_section_with_review(fake.runtime, {}, &details);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, RecognitionResult{});
  EXPECT_EQ(details, "untouched");
  EXPECT_EQ(fake.count("create_stream"), 0u);
}

TEST(QwenSectionDecode, OtherModelsDecodeOnceWithoutTheGuard) {
  // Nine repeated words come back exactly as scripted, with no second stream and no warning. The
  // count of 4 is the script's number, reported as it came and not derived from the text.
  ScriptedRuntime fake("result 4 hello hello hello hello hello hello hello hello hello\n", "whisper-tiny");
  json::Record details;
  auto result = decode_qwen3_section_with_review(fake.runtime, kThreeSeconds, &details);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, RecognitionResult{.text = "hello hello hello hello hello hello hello hello hello"});
  // Comparing the dumped text checks the order of the keys and the form of the numbers as well as
  // the values. The fields that belong to Qwen, such as the token limit and the guard, stay
  // present as null, and the protocol label is "none".
  EXPECT_EQ(details.dump(), json::Record::parse(R"({
    "audio_samples": 48000, "duration_seconds": 3.0, "native_token_count": 4, "completion_tokens": null,
    "finish_reason": null, "configured_max_new_tokens": null, "token_limit_suspected": false,
    "truncation_detected": null,
    "truncation_status": "native finish reason unavailable; token count is diagnostic only",
    "native_text": "hello hello hello hello hello hello hello hello hello", "detected_language": null,
    "native_tokens": null, "parsed_text": "hello hello hello hello hello hello hello hello hello",
    "protocol": "none", "token_provenance": null, "qwen_output_guard": null, "recognition_completeness": "complete",
    "warnings": []})")
                                .dump());

  // Outside Qwen a refusal is returned as an error after a single stream, with neither a retry nor
  // an incomplete result. Passing a null pointer shows that the details are optional.
  ScriptedRuntime refused("null_stream 1\n", "whisper-tiny");
  auto failed = decode_qwen3_section_with_review(refused.runtime, kThreeSeconds, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Cannot start optional-model recognition.");
  EXPECT_EQ(refused.count("create_stream"), 1u);
}

TEST(QwenSectionDecode, TheOptionalRuntimeDetailsObject) {
  // The first stream is refused, so the scripted result belongs to the retry. Its four pieces
  // match the count of 4; \x20 puts a space inside a piece, giving " English" and "hi there".
  ScriptedRuntime fake(
      "null_stream 1\nresult 4 language English<asr_text>hi there\npieces language \\x20English <asr_text> "
      "hi\\x20there\n");
  json::Record details;
  auto result = decode_qwen3_section_with_review(fake.runtime, kThreeSeconds, &details);
  ASSERT_TRUE(result);
  // The guard report is computed by the parser from the same text, pieces, count and length of 3.0
  // seconds. This test is therefore about where the report appears in the details, and need not
  // change when the guard's own rules do.
  const json::Record guard = write_qwen3_guard_report_json(
      parse_qwen3_asr_output(
          SpeechCompletion{.text = "language English<asr_text>hi there",
                           .token_pieces = std::vector<std::string>{"language", " English", "<asr_text>", "hi there"},
                           .native_token_count = 4},
          3.0)
          .guard);
  // The top level repeats the data of the attempt that succeeded, but its label tells the story of
  // the whole section: "decode_retry_ok" there, against "header_stripped" inside the second
  // attempt. The limit of 256 new tokens is the one the optional loader gives the recognizer.
  json::Record expected = json::Record::parse(R"({
    "audio_samples": 48000, "duration_seconds": 3.0, "native_token_count": 4, "completion_tokens": null,
    "finish_reason": null, "configured_max_new_tokens": 256, "token_limit_suspected": false,
    "truncation_detected": null,
    "truncation_status": "native finish reason unavailable; token count is diagnostic only",
    "native_text": "language English<asr_text>hi there", "detected_language": "English",
    "native_tokens": ["language", " English", "<asr_text>", "hi there"], "parsed_text": "hi there",
    "protocol": "decode_retry_ok", "token_provenance": "whole_marker_token", "qwen_output_guard": null,
    "recognition_completeness": "complete", "warnings": [],
    "attempts": [{"decode_error": "Cannot start optional-model recognition."},
                 {"native_text": "language English<asr_text>hi there",
                  "native_tokens": ["language", " English", "<asr_text>", "hi there"], "native_token_count": 4,
                  "completion_tokens": null, "finish_reason": null, "truncation_detected": null,
                  "parsed_text": "hi there", "protocol": "header_stripped", "token_provenance": "whole_marker_token",
                  "review_reason": null, "qwen_output_guard": null}]})");
  // The null entries above hold the place of the report. Assigning to an existing key keeps its
  // position, which matters because the dumps are compared as text.
  expected["qwen_output_guard"] = guard;
  expected["attempts"][1]["qwen_output_guard"] = guard;
  EXPECT_EQ(details.dump(2), expected.dump(2));
}

using testing::ScriptedGpuRuntime;

TEST(GpuRuntimeLoader, RefusesWhatIsNotInstalledOrNotPinnedAndNamesMissingSymbols) {
  testing::TempDir empty;
  // Both ids fail on the install check, the CPU id too, before any question of a runtime library
  // comes up.
  EXPECT_EQ(load_gpu_runtime(empty.path(), "whisper-tiny-fp32-cuda").error().message,
            "whisper-tiny-fp32-cuda is not installed");
  EXPECT_EQ(load_gpu_runtime(empty.path(), "whisper-tiny").error().message, "whisper-tiny is not installed");

  // From here the model counts as installed, so the errors move on to the runtime library, one
  // obstacle at a time.
  ScriptedGpuRuntime gpu("whisper-tiny-fp32-cuda");
  {
    testing::ScopedModelPins scoped(gpu.pins);
    EXPECT_EQ(load_gpu_runtime(gpu.root, "whisper-tiny-fp32-cuda").error().message,
              "The GPU speech runtime is not installed.");
    // Present but unpinned: never opened.
    testing::write_file(gpu_runtime_dir(gpu.root) / "libsherpa-onnx-c-api.so",
                        testing::read_file(SCRIPTED_SHERPA_ONNX_LIBRARY));
    EXPECT_EQ(load_gpu_runtime(gpu.root, "whisper-tiny-fp32-cuda").error().message,
              "Cannot load the GPU speech runtime: libsherpa-onnx-c-api.so does not match its pinned identity.");
    // The speech library is still unpinned, yet the message now names this file: preloads are
    // checked before the library that depends on them. It is removed afterwards, since it would
    // block every later load in this test.
    const fs::path preload = gpu_runtime_dir(gpu.root) / "libcublas.so.13";
    testing::write_file(preload, "not a library");
    EXPECT_EQ(load_gpu_runtime(gpu.root, "whisper-tiny-fp32-cuda").error().message,
              "Cannot load " + preload.string() + ": libcublas.so.13 does not match its pinned identity.");
    fs::remove(preload);
  }
  // The library is installed outside the pin scopes, and the next scope is opened afterwards so
  // that it takes the pins as they stand by then.
  gpu.install_library(SCRIPTED_SHERPA_ONNX_LIBRARY);
  testing::write_file(gpu.script, "null_recognizer\n");
  {
    testing::ScopedModelPins scoped(gpu.pins);
    auto runtime = load_gpu_runtime(gpu.root, "whisper-tiny-fp32-cuda");
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message,
              "Cannot initialize GPU speech recognition: the offline recognizer for whisper-tiny-fp32-cuda was not "
              "created.");
  }
  // The script still asks for a null recognizer, but the missing symbol is what gets reported, so
  // binding comes before creation here as well.
  gpu.install_library(SCRIPTED_SHERPA_ONNX_WITHOUT_RESET_LIBRARY);
  {
    testing::ScopedModelPins scoped(gpu.pins);
    auto runtime = load_gpu_runtime(gpu.root, "whisper-tiny-fp32-cuda");
    ASSERT_FALSE(runtime);
    // Only the beginning is compared, as the rest is the system's own text about the missing
    // symbol.
    EXPECT_TRUE(
        runtime.error().message.starts_with("GPU speech runtime is missing SherpaOnnxVoiceActivityDetectorReset: "))
        << runtime.error().message;
  }
}

TEST(GpuRuntimeLoader, FillsTheConfigurationOfEachFamily) {
  struct Case {
    std::string id;
    std::vector<std::string> fields;
  };
  // "feature_dim=128 " ends in a space so that a longer number cannot match. The value depends on
  // the model and not on the family: 80 for Whisper tiny, 128 for large-v3-turbo. Qwen gets more
  // room than in the optional runtime, 4,096 in total and 1,024 new tokens against 512 and 256.
  const std::vector<Case> cases = {
      {"whisper-tiny-fp32-cuda",
       {"feature_dim=80 threads=2 debug=0 provider=cuda method=greedy_search model_type=whisper",
        "whisper-tiny-fp32-cuda/encoder.onnx", "whisper-tiny-fp32-cuda/decoder.onnx", "task=transcribe"}},
      {"whisper-large-v3-turbo-fp32-cuda", {"feature_dim=128 ", "model_type=whisper"}},
      {"parakeet-tdt-0.6b-v2-fp16-cuda",
       {"feature_dim=128 ", "model_type=nemo_transducer", "encoder.fp16.onnx", "decoder.fp16.onnx",
        "joiner.fp16.onnx"}},
      {"qwen3-asr-1.7b-fp16-cuda",
       {"feature_dim=128 ", "qwen3-asr-1.7b-fp16-cuda/conv_frontend.onnx", "qwen3-asr-1.7b-fp16-cuda/encoder.onnx",
        "qwen3-asr-1.7b-fp16-cuda/tokenizer",
        "max_total_len=4096 max_new_tokens=1024 temperature=1e-06 top_p=0.8 seed=42"}},
  };
  for (const Case& c : cases) {
    ScriptedGpuRuntime gpu(c.id);
    const fs::path record = gpu.folder / "calls.txt";
    testing::write_file(gpu.script, "record " + record.string() + "\n");
    gpu.install_library(SCRIPTED_SHERPA_ONNX_LIBRARY);
    testing::ScopedModelPins scoped(gpu.pins);
    auto runtime = load_gpu_runtime(gpu.root, c.id);
    ASSERT_TRUE(runtime) << c.id << ": " << runtime.error().message;
    const std::string calls = testing::read_file(record);
    for (const std::string& field : c.fields) EXPECT_NE(calls.find(field), std::string::npos) << c.id << ": " << field;
    // The detector runs on the CPU even though the recognizer uses CUDA. Its threshold is 0.25 for
    // all models here, including Qwen, for which the optional runtime uses 0.5.
    EXPECT_NE(calls.find("create_vad model=" + gpu_silero_vad_path(gpu.root).string() +
                         " threshold=0.25 min_silence=0.5 min_speech=0.25 window=512 max_speech=20 sample_rate=16000 "
                         "threads=1 provider=cpu buffer=30"),
              std::string::npos)
        << calls;
  }
  // A null detector fails the whole load. Its message is wrapped in the general GPU one, so both
  // parts appear in the text.
  ScriptedGpuRuntime gpu("whisper-tiny-fp32-cuda", "null_detector\n");
  gpu.install_library(SCRIPTED_SHERPA_ONNX_LIBRARY);
  testing::ScopedModelPins scoped(gpu.pins);
  EXPECT_EQ(load_gpu_runtime(gpu.root, "whisper-tiny-fp32-cuda").error().message,
            "Cannot initialize GPU speech recognition: Cannot initialize voice-activity detection for the GPU speech "
            "model.");
}

TEST(GpuSegmentDecode, AFailedDecodeNamesTheModelAndQwenRetriesOnce) {
  struct Case {
    std::string id;
    std::string script;
    RecognitionResult expected;
  };
  // Whisper gets one try, and a refusal becomes an incomplete result with a warning that names the
  // GPU id. Qwen takes the path with the retry: one refusal followed by text leaves no trace in
  // the result, and two refusals give the warning under the name "qwen3-asr-1.7b". A null result
  // is a failure on the GPU, whereas the optional runtime turns it into empty text.
  const std::vector<Case> cases = {
      {"whisper-tiny-fp32-cuda", "null_stream 1\n",
       RecognitionResult{
           .completeness = RecognitionCompleteness::Incomplete,
           .warnings = {"whisper-tiny-fp32-cuda GPU segment decode failed (Cannot start GPU recognition.); "
                        "available text was retained for review."}}},
      {"whisper-tiny-fp32-cuda", "result_null\n",
       RecognitionResult{.completeness = RecognitionCompleteness::Incomplete,
                         .warnings = {"whisper-tiny-fp32-cuda GPU segment decode failed (GPU recognition returned no "
                                      "result.); available text was retained for review."}}},
      {"parakeet-tdt-0.6b-v2-fp16-cuda", "result 2 hello world\n", RecognitionResult{.text = "hello world"}},
      {"qwen3-asr-1.7b-fp16-cuda", "null_stream 1\nresult 2 hello world\n", RecognitionResult{.text = "hello world"}},
      {"qwen3-asr-1.7b-fp16-cuda", "null_stream 1\nnull_stream 2\n",
       RecognitionResult{.completeness = RecognitionCompleteness::Incomplete,
                         .warnings = {"qwen3-asr-1.7b segment decode failed (Cannot start GPU recognition.); one retry "
                                      "did not recover complete speech (Cannot start GPU recognition.). Available "
                                      "segments were retained for review."}}},
  };
  for (const Case& c : cases) {
    ScriptedGpuRuntime gpu(c.id, c.script);
    gpu.install_library(SCRIPTED_SHERPA_ONNX_LIBRARY);
    testing::ScopedModelPins scoped(gpu.pins);
    auto runtime = load_gpu_runtime(gpu.root, c.id);
    ASSERT_TRUE(runtime) << runtime.error().message;
    // Decoding returns a plain result and not an error, so text, completeness, warnings and
    // segments are compared in one step.
    EXPECT_EQ(decode_gpu_segment(*runtime, kThreeSeconds), c.expected) << c.id << " " << c.script;
  }
}

using testing::SpeechServerStandIn;

TEST(QwenSectionDecodeViaServer, TheTokenLimitWarningAndTheDetailsObject) {
  SpeechServerStandIn stand_in;
  auto server = stand_in.start();
  ASSERT_TRUE(server) << server.error().message;

  // The finish reason "length" says that the server stopped at its limit, and 56 tokens equal the
  // limit that the details report for these 3 seconds.
  stand_in.answer("language English<asr_text>hello there", "length", 56);
  json::Record details;
  RecognitionResult result = decode_qwen3_section_via_server(*server, kThreeSeconds, &details);
  // The text is kept but marked incomplete, because speech may be missing after the cut. Reaching
  // the limit does not cause a retry: the expected details have no "attempts" entry.
  EXPECT_EQ(result, (RecognitionResult{
                        .text = "hello there",
                        .completeness = RecognitionCompleteness::Incomplete,
                        .warnings = {"Qwen3-ASR reached its output token limit. Available text was retained; review "
                                     "the recording for missing speech."}}));
  // The process id and the guard report are placeholders filled in below. The server gives a
  // finish reason and a completion count but no token pieces, so the native fields are null, the
  // provenance is "text_only" and truncation can be stated as a fact, which the optional runtime
  // leaves as null.
  json::Record expected = json::Record::parse(R"({
    "audio_samples": 48000, "duration_seconds": 3.0, "native_token_count": null, "completion_tokens": 56,
    "finish_reason": "length", "configured_max_new_tokens": 56, "token_limit_suspected": true,
    "truncation_detected": true, "truncation_status": "server finish reason recorded per attempt",
    "native_text": "language English<asr_text>hello there", "detected_language": "English",
    "native_tokens": null, "parsed_text": "hello there", "protocol": "review_required",
    "token_provenance": "text_only", "qwen_output_guard": null, "recognition_completeness": "incomplete",
    "warnings": ["Qwen3-ASR reached its output token limit. Available text was retained; review the recording for missing speech."],
    "server_pid": 0, "backend": "cpu"})");
  // Computed from the same completion, as in the test of the optional runtime, so that only the
  // placement of the report is tested here.
  expected["qwen_output_guard"] = write_qwen3_guard_report_json(
      parse_qwen3_asr_output(
          SpeechCompletion{
              .completion_tokens = 56, .text = "language English<asr_text>hello there", .finish_reason = "length"},
          3.0)
          .guard);
  // The id differs from run to run and can only be taken from the started server.
  expected["server_pid"] = server->server_pid;
  EXPECT_EQ(details.dump(2), expected.dump(2));

  // A refused request is retried once; both refusals are quoted, and every attempt names the server.
  stand_in.write_script(stand_in.runtime_dir(), {{"completion", {{"status", 500}, {"body", "{}"}}}});
  // The server keeps running and only its script changes, so the status 500 applies to the first
  // request and to the retry. The same details object is passed again and must describe the new
  // section, not the previous one.
  result = decode_qwen3_section_via_server(*server, kThreeSeconds, &details);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.completeness, RecognitionCompleteness::Incomplete);
  ASSERT_EQ(result.warnings.size(), 1u);
  // Just the beginning is fixed, because the quoted errors come from the server exchange. The name
  // is that of the model family, without the suffix of the GGUF build.
  EXPECT_TRUE(result.warnings[0].starts_with("qwen3-asr-1.7b segment decode failed (")) << result.warnings[0];
  ASSERT_EQ(details["attempts"].size(), 2u);
  for (const auto& attempt : details["attempts"]) {
    EXPECT_EQ(attempt["server_pid"], server->server_pid);
    EXPECT_EQ(attempt["backend"], "cpu");
  }
  EXPECT_TRUE(details["attempts"][0].contains("decode_error"));
  EXPECT_TRUE(details["attempts"][1].contains("retry_error"));
  // Stopping takes over the server object, so this comes last, after the process id has been read
  // for the comparisons above.
  stop_local_speech_server(std::move(*server));
}

}  // namespace
}  // namespace murmlet
