// The sherpa-onnx runtimes on the scripted stand-in library (fakes/native/scripted_sherpa_onnx.cpp),
// which shows what the real library cannot be made to do: null handles, bad token counts, missing
// symbols and detector segments chosen by the test.
#include "recognition/engines/sherpa_runtime.h"

#include <dlfcn.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "platform/native_library.h"
#include "recognition/engines/gpu_asr.h"
#include "recognition/engines/llama_asr.h"
#include "support/carried_runtimes.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/scripted_sherpa.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;

// RTLD_NOLOAD makes dlopen hand back a handle only when the library is already resident, so the
// probe never loads anything itself. A successful probe still adds a reference, which the dlclose
// gives back; without it one check would keep the library loaded and spoil the next.
bool library_is_loaded(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

using testing::ScriptedSherpa;

TEST(SherpaCStrings, ModelPathsMustBeUtf8WithoutNulAndStayValidWhileTheListLives) {
  // `outcome` holds either the converted path or the error message, so one comparison covers both
  // success and refusal.
  struct Case {
    std::string path;
    std::string outcome;
  };
  // The last path needs its explicit length: "/models/a" is 9 bytes, the null byte 1 and "b" 1,
  // which makes 11. Built from the bare literal, the string would end at the null byte and become
  // a valid path. The byte FF never occurs in UTF-8, whereas C3 A9 is a proper two-byte character
  // and has to pass through unchanged.
  const std::vector<Case> cases = {
      {"/models/optional/whisper-tiny/encoder.int8.onnx", "/models/optional/whisper-tiny/encoder.int8.onnx"},
      {"/models/caf\xC3\xA9", "/models/caf\xC3\xA9"},
      {"/models/\xFF", "Model path is not valid UTF-8."},
      {std::string("/models/a\0b", 11), "Model path contains an invalid null byte."},
  };
  for (const Case& c : cases) {
    auto converted = model_path_to_cstring(c.path);
    EXPECT_EQ(converted ? *converted : converted.error().message, c.outcome);
  }
  CStringKeepAlive keep_alive;
  // The raw pointer is kept while the list grows by 1,000 entries. If growth moved the strings, a
  // short one such as "/a/first", whose characters may sit inside the string object itself, would
  // leave this pointer dangling.
  const char* first = push_model_path_cstring(keep_alive, "/a/first").value();
  for (int i = 0; i < 1000; ++i) push_static_cstring(keep_alive, "filler " + std::to_string(i));
  EXPECT_STREQ(first, "/a/first");
  // A refused path must leave nothing behind in the list: the size stays at 1 first path plus
  // 1,000 fillers, 1,001 in all.
  EXPECT_EQ(push_model_path_cstring(keep_alive, std::string("/a\0", 3)).error().message,
            "Model path contains an invalid null byte.");
  EXPECT_EQ(keep_alive.strings.size(), 1001u);
}

TEST(OptionalSherpaLoader, FillsTheRecognizerAndDetectorConfigurationOfEachFamily) {
  // `recognizer_fields` are fragments looked up in the recorded create_recognizer line, so a case
  // names just what matters for its model. `threshold` is the detector's speech threshold, which
  // is 0.5 for the Qwen model and 0.25 for the others here.
  struct Case {
    std::string id;
    std::vector<std::string> recognizer_fields;
    std::string threshold;
  };
  ScriptedSherpa fake;
  const std::string folder = fake.root.string() + "/optional/";
  const std::string common = "sample_rate=16000 feature_dim=128 threads=2 debug=0 provider=cpu method=greedy_search";
  // Spaces in the fragments do work. "language=en " with its trailing space pins the whole value,
  // and "language= task=transcribe" can match only when the language is empty, as expected of the
  // multilingual Whisper models. Qwen leaves the model type unset, which the record shows as
  // (null), and is recognized by its own four paths instead.
  const std::vector<Case> cases = {
      {"whisper-tiny.en",
       {common, "model_type=whisper", "tokens=" + folder + "whisper-tiny.en/tokens.txt",
        "whisper_encoder=" + folder + "whisper-tiny.en/encoder.int8.onnx",
        "whisper_decoder=" + folder + "whisper-tiny.en/decoder.int8.onnx", "language=en ", "task=transcribe"},
       "0.25"},
      {"whisper-tiny", {"model_type=whisper", "language= task=transcribe"}, "0.25"},
      {"whisper-small", {"language= task=transcribe"}, "0.25"},
      {"parakeet-tdt-0.6b-v2",
       {common, "model_type=nemo_transducer", "tokens=" + folder + "parakeet-tdt-0.6b-v2/tokens.txt",
        "transducer_encoder=" + folder + "parakeet-tdt-0.6b-v2/encoder.int8.onnx",
        "transducer_decoder=" + folder + "parakeet-tdt-0.6b-v2/decoder.int8.onnx",
        "joiner=" + folder + "parakeet-tdt-0.6b-v2/joiner.int8.onnx"},
       "0.25"},
      {"qwen3-asr-1.7b",
       {common, "model_type=(null)", "qwen_conv=" + folder + "qwen3-asr-1.7b/conv_frontend.onnx",
        "qwen_encoder=" + folder + "qwen3-asr-1.7b/encoder.int8.onnx",
        "qwen_decoder=" + folder + "qwen3-asr-1.7b/decoder.int8.onnx",
        "qwen_tokenizer=" + folder + "qwen3-asr-1.7b/tokenizer",
        "max_total_len=512 max_new_tokens=256 temperature=1e-06 top_p=0.8 seed=42"},
       "0.5"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(fake.record);
    auto runtime = fake.bind(c.id);
    ASSERT_TRUE(runtime) << c.id << ": " << runtime.error().message;
    EXPECT_EQ(runtime->model_id, c.id);
    const std::string recognizer = fake.call("create_recognizer");
    for (const std::string& field : c.recognizer_fields) {
      EXPECT_NE(recognizer.find(field), std::string::npos) << c.id << " lacks " << field << " in " << recognizer;
    }
    // The detector line is compared in full, unlike the recognizer's fragments, so a change to any
    // of its settings shows up here.
    EXPECT_EQ(fake.call("create_vad"), "create_vad model=" + silero_model_path(fake.root).string() +
                                           " threshold=" + c.threshold +
                                           " min_silence=0.5 min_speech=0.25 window=512 max_speech=20 "
                                           "sample_rate=16000 threads=1 provider=cpu buffer=30")
        << c.id;
    // Release has a fixed order: the detector goes first and the recognizer last, so they are the
    // second-to-last and the last recorded calls.
    release_optional_sherpa_runtime(*runtime);
    EXPECT_EQ(fake.calls().back(), "destroy_recognizer") << c.id;
    EXPECT_EQ(fake.calls()[fake.calls().size() - 2], "destroy_vad") << c.id;
  }
}

TEST(OptionalSherpaLoader, AMissingLastSymbolNamesItAndLeavesNoLibraryOpen) {
  ScriptedSherpa fake;
  auto runtime = fake.bind("whisper-tiny", SCRIPTED_SHERPA_ONNX_WITHOUT_RESET_LIBRARY);
  ASSERT_FALSE(runtime);
  // The test opens the same library and asks for the same symbol itself to obtain the platform's
  // own error text. The expected message is built from that, not from a fixed string that would
  // vary with the system and the path.
  auto opened = platform::open_native_library(SCRIPTED_SHERPA_ONNX_WITHOUT_RESET_LIBRARY);
  ASSERT_TRUE(opened);
  auto missing = platform::bind_required_native_symbol(*opened, "SherpaOnnxVoiceActivityDetectorReset");
  ASSERT_FALSE(missing);
  EXPECT_EQ(runtime.error().message, "Optional speech runtime is missing SherpaOnnxVoiceActivityDetectorReset: " +
                                         platform::format_runtime_load_error(missing.error()));
  // The test's own handle has to go before the probe, since it would keep the library resident and
  // hide whether the failed bind closed its copy.
  opened->handle.reset();
  EXPECT_FALSE(library_is_loaded(SCRIPTED_SHERPA_ONNX_WITHOUT_RESET_LIBRARY));
  // An empty record shows that symbols are bound before the first recognizer or detector is
  // created.
  EXPECT_TRUE(fake.calls().empty());
}

TEST(OptionalSherpaLoader, APathWithANulByteFailsAfterTheOpenAndClosesTheLibrary) {
  ScriptedSherpa fake;
  // The length 2 keeps both bytes, the null and the "x". As a plain literal the suffix would read
  // as empty and the root would stay valid.
  const fs::path root = fake.root.string() + std::string("\0x", 2);
  auto opened = platform::open_native_library(SCRIPTED_SHERPA_ONNX_LIBRARY);
  ASSERT_TRUE(opened);
  // Ownership of the open library passes into the call, so a failure inside it must also close the
  // library; the probe below finds it gone. The model paths are converted before anything is
  // created, hence the empty record.
  auto runtime = bind_optional_sherpa_runtime(std::move(*opened), root, "whisper-tiny");
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().message, "Model path contains an invalid null byte.");
  EXPECT_FALSE(library_is_loaded(SCRIPTED_SHERPA_ONNX_LIBRARY));
  EXPECT_TRUE(fake.calls().empty());
}

TEST(OptionalSherpaLoader, NullHandlesAreReportedAndWhatWasMadeIsDestroyed) {
  {
    // With no recognizer there is nothing to pair a detector with, so the loader stops before
    // asking for one.
    ScriptedSherpa fake("null_recognizer\n");
    auto runtime = fake.bind("whisper-tiny");
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message, "Cannot initialize speech recognition: whisper-tiny");
    EXPECT_EQ(fake.count("create_vad"), 0u);
  }
  {
    // Here the recognizer already exists when the detector fails. The loader has to destroy it on
    // the way out, which makes that the last recorded call.
    ScriptedSherpa fake("null_detector\n");
    auto runtime = fake.bind("qwen3-asr-1.7b");
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message, "Cannot initialize voice-activity detection for the optional speech model.");
    EXPECT_EQ(fake.calls().back(), "destroy_recognizer");
  }
  EXPECT_FALSE(library_is_loaded(SCRIPTED_SHERPA_ONNX_LIBRARY));
}

TEST(OptionalSherpaLoader, AGgufModelStartsTheSpeechServerInPlaceOfTheRecognizer) {
  ScriptedSherpa fake;
  // This id selects the GGUF build of the model, which runs through the speech server and not
  // through the sherpa-onnx recognizer, although the library has been opened by then and must be
  // closed again.
  const std::string id = "qwen3-asr-1.7b-q4-cpu";
  auto runtime = fake.bind(id);
  ASSERT_FALSE(runtime);
  // Nothing is installed: the server's own refusal is the loader's, and no recognizer was made.
  auto server = start_local_speech_server(fake.root, id);
  ASSERT_FALSE(server);
  EXPECT_EQ(runtime.error().message, server.error().message);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(library_is_loaded(SCRIPTED_SHERPA_ONNX_LIBRARY));
  // Both CPU builds count as Qwen3-ASR for this check, the GGUF one included, but the CUDA id does
  // not.
  EXPECT_TRUE(is_qwen3_asr_model(id));
  EXPECT_TRUE(is_qwen3_asr_model("qwen3-asr-1.7b"));
  EXPECT_FALSE(is_qwen3_asr_model("qwen3-asr-1.7b-fp16-cuda"));
  EXPECT_FALSE(is_qwen3_asr_model("whisper-tiny"));
}

TEST(OptionalSherpaLoader, RefusesBeforeTouchingAnyFileAndChecksTheInstall) {
  testing::TempDir folder;
  const fs::path root = folder / "never-made";
  // Counts the hashing done while it lives. Zero calls and a root folder that still does not exist
  // show that these refusals rest on the id alone.
  testing::CountingHasher hasher;
  struct Case {
    std::string id;
    std::string message;
  };
  // Two kinds of refusal: CUDA ids are known but belong to another adapter and must not quietly
  // run on the CPU, while the other ids are not supported at all.
  const std::vector<Case> cases = {
      {"whisper-tiny-fp32-cuda", "GPU model whisper-tiny-fp32-cuda, needs the CUDA adapter; not a CPU fallback."},
      {"qwen3-asr-1.7b-fp16-cuda", "GPU model qwen3-asr-1.7b-fp16-cuda, needs the CUDA adapter; not a CPU fallback."},
      {"no-such-model", "Unsupported recognizer: no-such-model"},
      {"moonshine-medium", "Unsupported recognizer: moonshine-medium"},
  };
  for (const Case& c : cases) {
    auto runtime = load_optional_sherpa_runtime(root, c.id);
    ASSERT_FALSE(runtime) << c.id;
    EXPECT_EQ(runtime.error().message, c.message);
  }
  EXPECT_EQ(hasher.calls(), 0);
  EXPECT_FALSE(fs::exists(root));
  // Supported ids get past the id check and fail on the install check instead, so the message
  // changes to "is not installed". The GGUF model is held to the same check.
  for (const char* id : {"whisper-tiny", "qwen3-asr-1.7b", "parakeet-tdt-0.6b-v2", "qwen3-asr-1.7b-q4-cpu"}) {
    auto runtime = load_optional_sherpa_runtime(root, id);
    ASSERT_FALSE(runtime) << id;
    EXPECT_EQ(runtime.error().message, std::string(id) + " is not installed");
  }
}

// The files the install check wants for an optional model, made and pinned: the model's own and
// the optional runtime folder's.
void install_optional_model(ModelPins& pins, const fs::path& root, std::string_view id) {
  unsigned seed = 1;
  // Writes one file and stores the identity that the write returns under the file's pin key. The
  // seed moves on with each call, so the files are not all made from the same bytes.
  auto add = [&](const fs::path& path, const std::string& key) {
    pins.files[key] = testing::write_model_file(path, testing::model_bytes(64, seed++));
  };
  // Whisper models and the other sherpa models live in separate tables. Both are asked, and a
  // table that does not know the id adds nothing. The local path uses the file's local name, but
  // the pin key uses its name in the repository.
  if (auto whisper = find_optional_whisper_model(id)) {
    for (const SpeechModelFile& file : whisper->files) {
      add(optional_model_dir(root, id) / file.local_name, whisper->repository_key + "/" + file.remote_name);
    }
  }
  if (auto sherpa = find_optional_sherpa_model(id)) {
    for (const SpeechModelFile& file : sherpa->files) {
      add(optional_model_dir(root, id) / file.local_name, sherpa->repository_key + "/" + file.remote_name);
    }
  }
  // These are the pinned Windows names. The Linux library is deliberately not among them, so a
  // test that wants to open one from the models folder has to add it.
  for (const char* name : {"onnxruntime.dll", "onnxruntime_providers_shared.dll", "sherpa-onnx-c-api.dll"}) {
    add(sherpa_runtime_dir(root) / name, std::string("sherpa-runtime-win-x64/") + name);
  }
  add(sherpa_runtime_dir(root) / "silero_vad.onnx", "silero_vad.onnx");
}

TEST(OptionalSherpaLoader, FindsTheLibraryOfTheInstallationOrAPinnedOneOfTheModelsFolder) {
  ScriptedSherpa fake;
  // A copy of the current pins, extended below and put in force only through the scoped objects,
  // so other tests keep their own.
  ModelPins pins = *current_model_pins();
  install_optional_model(pins, fake.root, "whisper-base");
  {
    testing::ScopedModelPins scoped(pins);
    testing::ScopedCarriedRuntimes carried(
        platform::NativeRuntimes{.sherpa_onnx_library = SCRIPTED_SHERPA_ONNX_LIBRARY});
    auto runtime = load_optional_sherpa_runtime(fake.root, "whisper-base");
    ASSERT_TRUE(runtime) << runtime.error().message;
    // The encoder path in the record proves that the carried library was opened and received the
    // files of the requested model.
    EXPECT_NE(fake.call("create_recognizer").find("whisper-base/encoder.int8.onnx"), std::string::npos);
  }
  {
    testing::ScopedModelPins scoped(pins);
    testing::ScopedCarriedRuntimes carried(
        platform::NativeRuntimes{.sherpa_onnx_library = fake.folder / "no-such-library.so"});
    auto runtime = load_optional_sherpa_runtime(fake.root, "whisper-base");
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message, "The optional speech runtime is not installed.");
  }
  // Without a carried runtime the models folder's library must match its pin before it is opened.
  testing::ScopedCarriedRuntimes none;
  {
    testing::ScopedModelPins scoped(pins);
    auto runtime = load_optional_sherpa_runtime(fake.root, "whisper-base");
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message, "The optional speech runtime is not installed.");
  }
  // The library placed here reports its own loading through the marker file named in the
  // environment. Reading the error alone would not show whether the file had been opened before
  // its identity was checked; the missing marker does.
  const fs::path library = sherpa_runtime_dir(fake.root) / "libsherpa-onnx-c-api.so";
  const fs::path marker = fake.folder / "opened";
  testing::ScopedEnv marker_env("MURMLET_TEST_CONSTRUCTOR_MARKER", marker.c_str());
  testing::write_file(library, testing::read_file(FAKE_CONSTRUCTOR_MARKER_LIBRARY));
  {
    testing::ScopedModelPins scoped(pins);
    auto runtime = load_optional_sherpa_runtime(fake.root, "whisper-base");
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message,
              "Cannot load the optional speech runtime: libsherpa-onnx-c-api.so does not match its pinned identity.");
    EXPECT_FALSE(fs::exists(marker));
  }
  testing::write_file(library, testing::read_file(SCRIPTED_SHERPA_ONNX_LIBRARY));
  pins.files["sherpa-runtime-linux-x64/libsherpa-onnx-c-api.so"] =
      testing::write_model_file(library, testing::read_file(SCRIPTED_SHERPA_ONNX_LIBRARY));
  testing::ScopedModelPins scoped(pins);
  auto runtime = load_optional_sherpa_runtime(fake.root, "whisper-base");
  ASSERT_TRUE(runtime) << runtime.error().message;
}

TEST(OptionalSherpaRecognizer, OneFreshStreamPerCallAlwaysDestroyed) {
  struct Case {
    std::string name;
    std::string id;
    std::string script;
    std::string outcome;  // the text and count, or the message
    // False where no result object comes into being, either because the stream was refused or
    // because the result was null; it decides whether one destroy_result call is expected or none.
    bool result_made = true;
  };
  // Token checks apply to Qwen only: 4,096 tokens pass and 4,097 are refused, while Whisper
  // accepts a count of -1 and a missing token array because it reads no pieces. In the scripts
  // \x20 stands for a space inside a piece, as plain spaces separate pieces. The expected text
  // with the replacement character is split into two literals because the following "b" would
  // otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"null stream", "qwen3-asr-1.7b", "null_stream 1\n", "Cannot start optional-model recognition.", false},
      {"null result", "qwen3-asr-1.7b", "result_null\n", "text= count=0 pieces=none", false},
      {"pieces", "qwen3-asr-1.7b", "result 3 a b c\npieces a \\x20b c\n", "text=a b c count=3 pieces=a| b|c|"},
      {"negative count", "qwen3-asr-1.7b", "result -1 x\n",
       "Optional-model recognition returned a negative token count."},
      {"too many tokens", "qwen3-asr-1.7b", "result 4097 x\n",
       "Optional-model recognition returned an invalid token count."},
      {"4,096 tokens", "qwen3-asr-1.7b", "result 4096 x\n", "text=x count=4096 pieces=4096"},
      {"no token array", "qwen3-asr-1.7b", "result 2 x\nnull_tokens\n",
       "Optional-model recognition returned tokens without a token array."},
      {"null piece", "qwen3-asr-1.7b", "result 2 x\npieces a b\nnull_piece 1\n",
       "Optional-model recognition returned a null token piece."},
      {"invalid UTF-8 is replaced", "whisper-tiny", "result 1 a\\xffb\n",
       "text=a\xEF\xBF\xBD"
       "b count=1 pieces=none"},
      {"other models read no pieces", "whisper-tiny", "result -1 x\nnull_tokens\n", "text=x count=-1 pieces=none"},
  };
  for (const Case& c : cases) {
    ScriptedSherpa fake(c.script);
    auto runtime = fake.bind(c.id);
    ASSERT_TRUE(runtime) << c.name;
    // 1,600 samples at 16,000 per second are a tenth of a second; both numbers return in the
    // "accept" line.
    const std::vector<float> samples(1600, 0.1f);
    auto completion = run_optional_sherpa_recognizer(*runtime, samples);
    std::string outcome;
    if (!completion) {
      outcome = completion.error().message;
    } else {
      // Flattens text, count and pieces into one line. Pieces end in "|" so that a leading space
      // stays visible, and lists longer than 8 show only their length, which keeps the 4,096-token
      // case readable.
      outcome = "text=" + completion->text + " count=" + std::to_string(completion->native_token_count) + " pieces=";
      if (!completion->token_pieces) {
        outcome += "none";
      } else if (completion->token_pieces->size() > 8) {
        outcome += std::to_string(completion->token_pieces->size());
      } else {
        for (const std::string& piece : *completion->token_pieces) outcome += piece + "|";
      }
      // This runtime reports no reason for stopping, so the field has to stay empty and not carry
      // a guess.
      EXPECT_FALSE(completion->finish_reason) << c.name;
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // A refused stream takes no audio and must not be destroyed. In the other cases, including
    // those that end in an error about tokens, the stream is destroyed exactly once.
    if (c.name != "null stream") {
      EXPECT_EQ(fake.call("accept"), "accept 16000 1600") << c.name;
      EXPECT_EQ(fake.count("destroy_stream"), 1u) << c.name;
    }
    EXPECT_EQ(fake.count("destroy_result"), c.result_made ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace murmlet
