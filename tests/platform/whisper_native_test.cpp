// whisper.cpp as this installation builds it (CPU back end, tuned for the machine), linked in
// from the vendor folder with its own header, running a random-weight model the test generates.
#include <whisper.h>

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/child_routines.h"
#include "support/program_run.h"
#include "support/runtime_models.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

struct Transcript {
  int status = -1;
  std::string text;
  int tokens = 0;
};

Transcript transcribe(whisper_context* context, const std::vector<float>& samples, int threads) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = threads;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  params.no_timestamps = true;
  params.language = "en";
  Transcript transcript;
  transcript.status = whisper_full(context, params, samples.data(), static_cast<int>(samples.size()));
  for (int i = 0; i < whisper_full_n_segments(context); ++i) {
    transcript.text += whisper_full_get_segment_text(context, i);
    transcript.tokens += whisper_full_n_tokens(context, i);
  }
  return transcript;
}

whisper_context* load(const fs::path& model) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  return whisper_init_from_file_with_params(model.c_str(), params);
}

// Loads a model and decodes silence in a child process: how whisper.cpp itself ends on a model it
// cannot use (a null context, an exit or an abort) never touches the test process.
MURMLET_CHILD_ROUTINE(whisper_load_and_decode) {
  whisper_context* context = load(argv[0]);
  if (context == nullptr) return 20;
  std::vector<float> silence(16000, 0.f);
  Transcript transcript = transcribe(context, silence, 1);
  whisper_free(context);
  return transcript.status == 0 ? 0 : 21;
}

TEST(WhisperRuntime, DecodesAGeneratedClipWithARandomTinyModel) {
  testing::TempDir folder;
  testing::run_generator("whisper_model.py", {(folder / "tiny.bin").string(), "tiny"});
  testing::write_speech_wav(folder / "clip.wav", {"Hello world, this is a short test of speech recognition."});
  const std::vector<float> samples = testing::read_speech_wav(folder / "clip.wav");
  ASSERT_GT(samples.size(), 16000U);

  whisper_context* context = load(folder / "tiny.bin");
  ASSERT_NE(context, nullptr);
  EXPECT_NE(std::string(whisper_print_system_info()).find("CPU"), std::string::npos);
  const Transcript one_thread = transcribe(context, samples, 1);
  const Transcript four_threads = transcribe(context, samples, 4);
  whisper_free(context);

  ASSERT_EQ(one_thread.status, 0);
  // The generated weights write 24 lower-case letters or spaces, then the end of text.
  std::string letters;
  for (char c : one_thread.text) {
    if (c != ' ') letters.push_back(c);
  }
  EXPECT_GE(letters.size(), 10U) << one_thread.text;
  for (char c : letters) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c))) << one_thread.text;
  EXPECT_EQ(four_threads.status, 0);
  EXPECT_EQ(four_threads.text, one_thread.text);
}

TEST(WhisperRuntime, AModelItCannotLoadEndsInTheChildProcess) {
  testing::TempDir folder;
  testing::run_generator("whisper_model.py", {(folder / "tiny.bin").string(), "tiny"});
  testing::write_file(folder / "garbage.bin", std::string(4096, 'x'));
  const std::string tiny = testing::read_file(folder / "tiny.bin");
  testing::write_file(folder / "cut.bin", tiny.substr(0, tiny.size() / 2));
  const std::string binary = testing::test_binary_path();
  struct Case {
    const char* name;
    fs::path model;
    int exit_status;
  };
  const Case cases[] = {
      {"the generated model", folder / "tiny.bin", 0},
      {"not a model", folder / "garbage.bin", 20},
      {"a model cut in half", folder / "cut.bin", 20},
      {"no file", folder / "missing.bin", 20},
  };
  for (const Case& c : cases) {
    auto run = testing::run_program(binary, {binary, "--child=whisper_load_and_decode", c.model.string()});
    EXPECT_EQ(run.exit_status, c.exit_status) << c.name << "\n" << run.standard_error.substr(0, 2000);
  }
}

}  // namespace
}  // namespace murmlet
