// The WAV transcription host's recognizer path on the real recognition worker, which runs the
// generated random-weight Qwen3-ASR set on this installation's sherpa-onnx.
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

#include "audio/saved_wav.h"
#include "recognition/granite_worker.h"
#include "recognition/recognition_stream.h"
#include "recognition/recognizer.h"
#include "support/runtime_models.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

TEST(WavRecognizerPathRuntime, ATrackGivesWhatItsSecondsPushedByHandGive) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  testing::QwenAsrWorkerInstall install;
  const fs::path wav = install.folder / "two.wav";
  testing::write_speech_wav(
      wav, {"The quick brown fox jumps over the lazy dog.", "Voice activity detection should find two segments."}, 1.0,
      7.5);
  std::atomic<bool> cancel{false};
  std::optional<GraniteWorker> granite;
  std::optional<Recognizer> recognizer;
  auto result =
      transcribe_wav_file(granite, recognizer, {.models_folder = install.root}, wav, "qwen3-asr-1.7b", cancel);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->segments.empty());
  EXPECT_FALSE(result->text.empty());
  ASSERT_TRUE(recognizer) << "the slot keeps the loaded recognizer";

  // The same samples, one second a time, on a stream of the recognizer in the slot.
  auto reader = open_wav_sample_reader(wav);
  ASSERT_TRUE(reader) << reader.error().message;
  std::vector<float> samples;
  while (auto sample = next_wav_sample(*reader)) samples.push_back(sample->value());
  auto stream = begin_recognition_stream(*recognizer, cancel);
  ASSERT_TRUE(stream) << stream.error().message;
  for (std::size_t at = 0; at < samples.size(); at += 16'000) {
    const std::size_t n = std::min<std::size_t>(16'000, samples.size() - at);
    ASSERT_TRUE(push_recognition_audio(*stream, std::span(samples).subspan(at, n), 16'000));
  }
  auto by_hand = finish_recognition_stream(std::move(*stream));
  ASSERT_TRUE(by_hand) << by_hand.error().message;
  EXPECT_EQ(*result, *by_hand);
  drop_recognizer(*recognizer);
}

}  // namespace
}  // namespace murmlet
