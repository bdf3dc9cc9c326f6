/*
 * Checks what build_recognizer makes of a model id and which message it gives when it can't build
 * one. In the test process itself the listed ids are refused. The selection proper runs in a child
 * process of the same binary, which marks itself as a worker, tries the ids with nothing
 * installed, then lays down a fake Moonshine runtime and model files and tries again. The child
 * reports by exit status and standard error.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "models/catalog_entry.h"
#include "models/installed_models.h"
#include "models/speech_model_tables.h"
#include "recognition/native_recognizer.h"
#include "recognition/shared/worker_mode.h"
#include "support/child_routines.h"
#include "support/model_fixtures.h"
#include "support/program_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// Every id of the built-in speech tables.
std::vector<std::string> table_ids() {
  std::vector<std::string> ids;
  for (const auto& model : whisper_metal_models()) ids.push_back(model.id);
  for (const auto& model : qwen3_gguf_models()) ids.push_back(model.id);
  for (const auto& model : cuda_speech_models()) ids.push_back(model.id);
  for (const auto& model : optional_whisper_models()) ids.push_back(model.id);
  for (const auto& model : optional_sherpa_models()) ids.push_back(model.id);
  return ids;
}

TEST(RecognizerFactory, OutsideAWorkerTheRefusalComesFirst) {
  ASSERT_FALSE(inside_recognition_worker());
  testing::TempDir models;
  std::vector<std::string> ids = table_ids();
  // An unknown id gets the same refusal as a real one, which shows that the worker check runs
  // before the id is looked up.
  ids.insert(ids.end(), {"moonshine-medium", "moonshine-small", "moonshine-tiny-streaming", "no-such-model"});
  for (const auto& id : ids) {
    auto built = build_recognizer(models.path(), id);
    ASSERT_FALSE(built) << id;
    EXPECT_EQ(built.error().message, "Native recognition must run in its owned worker process.") << id;
  }
}

// The selection inside a worker, in a process of its own because the worker flag is for the
// whole process. Every mismatch is printed and makes the exit status 1.
MURMLET_CHILD_ROUTINE(factory_selection_inside_worker) {
  // Must come before the first build, or the results would be the refusal tested above.
  mark_inside_recognition_worker();
  testing::TempDir models;
  int failures = 0;
  // Success and failure are folded into one string, so a model that loads where an error was due
  // counts as a mismatch too.
  auto expect = [&](const std::string& id, const std::string& expected) {
    auto built = build_recognizer(models.path(), id);
    const std::string got =
        built ? std::string("loaded ") + std::string(recognizer_model_id(*built)) : built.error().message;
    // Dropping it here lets the fake library record its free call, which is part of the record
    // compared later.
    if (built) drop_recognizer(*built);
    if (got != expected) {
      std::fprintf(stderr, "%s: got \"%s\", expected \"%s\"\n", id.c_str(), got.c_str(), expected.c_str());
      ++failures;
    }
  };
  // Every engine checks its install first: the Local Metal engine's Whisper models their file,
  // its Qwen3-ASR models the speech server's; the sherpa-onnx runtimes theirs.
  for (const auto& model : whisper_metal_models()) {
    expect(model.id, model.title + " is not installed or failed verification.");
  }
  for (const auto& model : qwen3_gguf_models()) {
    expect(model.id, model.platform == SpeechPlatform::AppleMetal
                         ? model.id + " is not installed with its required speech runtime."
                         : model.id + " is not installed");
  }
  for (const auto& model : cuda_speech_models()) expect(model.id, model.id + " is not installed");
  for (const auto& model : optional_whisper_models()) expect(model.id, model.id + " is not installed");
  for (const auto& model : optional_sherpa_models()) expect(model.id, model.id + " is not installed");
  expect("no-such-model", "Unsupported recognizer: no-such-model");
  // The runtime is checked before the model's files, so while the library is absent the three ids
  // give the same message. These cases must therefore run before the fake library is written
  // below.
  const std::string missing =
      "Moonshine native runtime is missing: " + moonshine_runtime_paths(models.path()).library.string();
  for (const char* id : {"moonshine-medium", "moonshine-small", "moonshine-tiny-streaming"}) expect(id, missing);

  // A pinned runtime and the medium model's files.
  const fs::path runtime = models / "moonshine/runtime/mac-arm64/lib/libmoonshine.so";
  const std::string bytes = testing::read_file(FAKE_MOONSHINE_LIBRARY);
  testing::write_file(runtime, bytes);
  ModelPins pins = *current_model_pins();
  // Size and hash come from the same bytes that were written, so the fake library matches its pin.
  // In the format string doubled braces print as single ones, and the two {} take the size and the
  // hash.
  pins.windows_package_identities = fmt::format(
      R"({{"groups":[{{"id":"moonshine-runtime","files":[{{"name":"libmoonshine.so","bytes":{},"sha256":"{}"}}]}}]}})",
      bytes.size(), testing::sha256_hex(bytes));
  testing::ScopedModelPins scoped(std::move(pins));
  const fs::path record = models / "calls.txt";
  testing::write_file(models / "script.txt", "record " + record.string() + "\n");
  testing::ScopedEnv script("MURMLET_FAKE_MOONSHINE_SCRIPT", (models / "script.txt").c_str());
  const fs::path medium = moonshine_model_dir(models.path(), "moonshine-medium");
  for (const char* name : {"encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "streaming_config.json",
                           "tokenizer.bin", "frontend.ort"}) {
    testing::write_file(medium / name, "model");
  }
  expect("moonshine-medium", "loaded moonshine-medium");
  // Read after expect has dropped the recognizer, so the record holds both the load and the free.
  const std::string load = testing::read_file(record);
  const std::string expected_load = "load " + medium.string() +
                                    " arch 5 api 30000 options 3 ort_providers=CPU identify_speakers=false "
                                    "return_audio_data=false\nfree_transcriber 3\n";
  if (load != expected_load) {
    std::fprintf(stderr, "recorded \"%s\", expected \"%s\"\n", load.c_str(), expected_load.c_str());
    ++failures;
  }
  // The runtime is now in place, so this id gets past it and fails on its own files; those written
  // above belong to the medium model.
  expect("moonshine-small", "Cannot initialize speech recognition: moonshine-small is not installed");
  // The live preview has no installable runtime on this platform, so it never counts as installed.
  expect("moonshine-tiny-streaming", "Cannot initialize speech recognition: moonshine-tiny-streaming is not installed");
  return failures == 0 ? 0 : 1;
}

TEST(RecognizerFactory, InsideAWorkerEachIdFindsItsEngineOrIsUnsupported) {
  // The binary runs itself with the name of the child routine. Mismatches printed there come back
  // as standard error and are shown if the exit status is not 0.
  auto run = testing::run_program(testing::test_binary_path(),
                                  {testing::test_binary_path(), "--child=factory_selection_inside_worker"});
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
}

}  // namespace
}  // namespace murmlet
