/*
 * Builds the small models, speech recordings and pins that tests install in place of real ones, by
 * running Python generator scripts, espeak-ng and sox as child processes. Model files go where the
 * application's own path functions look for them, and each pin is taken from the bytes written
 * there, so files must reach their final content before they are pinned. The later helpers look
 * into running processes through /proc, and run routines of the test binary in a child.
 */
#include "support/runtime_models.h"

#include <sndfile.h>

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

#include "models/installed_models.h"
#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "models/test_pins_override.h"
#include "support/child_routines.h"
#include "support/model_fixtures.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

namespace fs = std::filesystem;

namespace {

// Debian's interpreter, which has python3-onnx and numpy (a python3 earlier on the PATH may not).
constexpr const char* kPython = "/usr/bin/python3";

// Both output streams go into the failure message. A failed ASSERT returns from this helper only,
// so the calling function continues.
void run_checked(const fs::path& program, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& environment = {}) {
  ProgramRun run = run_program(program, argv, environment);
  ASSERT_EQ(run.exit_status, 0) << program << " failed:\n" << run.standard_output << run.standard_error;
}

std::vector<std::string> nul_separated(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Each NUL ends a part, so "a", NUL, "b", NUL gives two parts and no empty third, while two NULs
  // in a row keep an empty part between them. Text after the last NUL is a part too, and an empty
  // file gives none.
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// The interpreter's path is also argument 0, followed by the script's path and then the caller's
// arguments.
void run_generator(const std::string& script, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment) {
  std::vector<std::string> argv = {kPython, (fs::path(MURMLET_GENERATORS_DIR) / script).string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  run_checked(kPython, argv, environment);
}

void write_text_model(const fs::path& path) {
  fs::create_directories(path.parent_path());
  run_generator("text_model_gguf.py", {path.string(), MURMLET_GGUF_PY_DIR});
}

// The answer reaches the generator through its environment; the arguments are the same as for the
// plain text model.
void write_text_model_answering(const fs::path& path, const std::string& answer) {
  fs::create_directories(path.parent_path());
  run_generator("text_model_gguf.py", {path.string(), MURMLET_GGUF_PY_DIR}, {{"TEXT_MODEL_ANSWER", answer}});
}

// Both files are generated in a scratch folder first and then written under the names the model
// table gives. A pin's key is the repository key, a slash and the file name, and its value is what
// write_model_file returns. activate() comes last, once both pins are in the table.
GeneratedSpeechInstall::GeneratedSpeechInstall(std::string_view model_id) {
  write_text_model(generated / "text.gguf");
  run_generator("qwen3_asr_projector_gguf.py", {(generated / "projector.gguf").string(), MURMLET_GGUF_PY_DIR});
  const GgufSpeechModel model = find_qwen3_gguf_model(model_id).value();
  const fs::path folder = optional_model_dir(models.path(), model_id);
  pins.files[model.decoder.repository_key + "/" + model.decoder.file_name] =
      write_model_file(folder / model.decoder.file_name, read_file(generated / "text.gguf"));
  pins.files[model.projector.repository_key + "/" + model.projector.file_name] =
      write_model_file(folder / model.projector.file_name, read_file(generated / "projector.gguf"));
  activate();
}

// A file that cannot be opened gives an empty vector. A wrong rate or channel count fails the test
// but does not stop the read. With one channel a frame is one sample, so 3 seconds at 16 kHz give
// 48,000 floats.
std::vector<float> read_speech_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  EXPECT_EQ(info.samplerate, 16'000);
  EXPECT_EQ(info.channels, 1);
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

// The model is generated on the first call and shared by later calls in the same process. The
// folder is static as well, because the returned path points into it.
const fs::path& generated_text_model() {
  static TempDir folder;
  static const fs::path model = [] {
    write_text_model(folder / "tiny.gguf");
    return folder / "tiny.gguf";
  }();
  return model;
}

// Each sentence is spoken to its own file and converted to 16 kHz, mono, 16 bits, so that sox can
// join the parts. Two sentences with a gap of 0.5 are joined as part-0, gap-1, part-1. A gap or
// total of zero or less turns that step off.
void write_speech_wav(const fs::path& path, const std::vector<std::string>& sentences, double gap_seconds,
                      double total_seconds) {
  TempDir scratch;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const fs::path spoken = scratch / ("spoken-" + std::to_string(i) + ".wav");
    const fs::path converted = scratch / ("part-" + std::to_string(i) + ".wav");
    run_checked("/usr/bin/espeak-ng", {"espeak-ng", "-w", spoken.string(), sentences[i]});
    run_checked("/usr/bin/sox", {"sox", spoken.string(), "-r", "16000", "-c", "1", "-b", "16", converted.string()});
    if (i > 0 && gap_seconds > 0) {
      const fs::path gap = scratch / ("gap-" + std::to_string(i) + ".wav");
      // With -n sox has no input file and makes silence, which trim cuts to the length of the gap.
      run_checked("/usr/bin/sox", {"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", gap.string(), "trim", "0",
                                   std::to_string(gap_seconds)});
      parts.push_back(gap.string());
    }
    parts.push_back(converted.string());
  }
  fs::create_directories(path.parent_path());
  std::vector<std::string> argv = {"sox"};
  argv.insert(argv.end(), parts.begin(), parts.end());
  argv.push_back(path.string());
  if (total_seconds > 0) {
    // Padding by the whole total and then trimming to it gives the exact length either way. For a
    // total of 3, 2 seconds of speech become 5 and are cut to 3, and 4 seconds become 7 and are
    // cut to 3.
    argv.insert(argv.end(), {"pad", "0", std::to_string(total_seconds), "trim", "0", std::to_string(total_seconds)});
  }
  if (parts.size() == 1) {
    // sox joins two or more inputs; one is simply copied with the effects.
    argv = {"sox", parts[0], path.string()};
    // The assignment above replaced the whole command, effects included, so they are added again.
    if (total_seconds > 0) {
      argv.insert(argv.end(), {"pad", "0", std::to_string(total_seconds), "trim", "0", std::to_string(total_seconds)});
    }
  }
  run_checked("/usr/bin/sox", argv);
}

fs::path silero_vad_model() { return MURMLET_SILERO_VAD_MODEL; }

// The generator writes plain names, and the renames give the int8 ones. copy_file without options
// throws when the target exists, so a root takes this install once.
void install_generated_qwen3_asr(const fs::path& root, const fs::path& detector) {
  const fs::path models = optional_model_dir(root, "qwen3-asr-1.7b");
  run_generator("qwen3_asr_onnx.py", {models.string()});
  fs::rename(models / "encoder.onnx", models / "encoder.int8.onnx");
  fs::rename(models / "decoder.onnx", models / "decoder.int8.onnx");
  fs::create_directories(speech_vad_dir(root));
  fs::copy_file(detector, silero_model_path(root));
}

// Starts from a copy of the current pins and replaces the entries for this install. Model files
// are read under their local names but pinned under their remote ones, with the size and hash of
// what is on disk now. A later change to them would no longer match the document written at the
// end.
void pin_qwen3_asr_worker_install(const fs::path& root, const fs::path& pins_path) {
  const fs::path models = optional_model_dir(root, "qwen3-asr-1.7b");
  ModelPins pins = *current_model_pins();
  OptionalSherpaModel model = find_optional_sherpa_model("qwen3-asr-1.7b").value();
  for (const SpeechModelFile& file : model.files) {
    const std::string bytes = read_file(models / file.local_name);
    pins.files[model.repository_key + "/" + file.remote_name] = FilePin{bytes.size(), sha256_hex(bytes)};
  }
  unsigned seed = 1;
  for (const char* name : {"onnxruntime.dll", "onnxruntime_providers_shared.dll", "sherpa-onnx-c-api.dll"}) {
    pins.files[std::string("sherpa-runtime-win-x64/") + name] =
        write_model_file(sherpa_runtime_dir(root) / name, model_bytes(64, seed++));
  }
  pins.files["silero_vad.onnx"] =
      write_model_file(sherpa_runtime_dir(root) / "silero_vad.onnx", read_file(silero_vad_model()));
  write_file(pins_path, test_model_pins_document(pins));
}

fs::path installed_llama_server() { return platform::installed_native_runtimes()->llama_dir / "llama-server"; }

std::uint16_t server_port(const LocalTextServer& server) {
  // Dropping the scheme, host and colon leaves the port at the front, and stoi stops at the first
  // character that is not a digit.
  return static_cast<std::uint16_t>(std::stoi(server.base_url.substr(std::string("http://127.0.0.1:").size())));
}

std::vector<std::string> process_arguments(int pid) {
  return nul_separated("/proc/" + std::to_string(pid) + "/cmdline");
}

// The kernel shows the environment the process was started with, so variables it sets later with
// setenv do not appear here.
std::vector<std::string> process_environment(int pid) {
  return nul_separated("/proc/" + std::to_string(pid) + "/environ");
}

// One sentence needs no gap; the recording is padded or cut to exactly 3 seconds.
GeneratedQwenAsrInstall::GeneratedQwenAsrInstall(const fs::path& detector) {
  install_generated_qwen3_asr(root, detector);
  write_speech_wav(wav, {"Hello world, this is a short test of speech recognition."}, 0, 3.0);
}

// Runs this same test binary again, with --child= naming the routine and the arguments after it.
ProgramRun GeneratedQwenAsrInstall::child(const std::string& routine, std::vector<std::string> arguments) const {
  const std::string binary = test_binary_path();
  std::vector<std::string> argv = {binary, "--child=" + routine};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_program(binary, argv);
}

// The variable is set before the pins file exists; the body writes it. An optional change is
// applied to the model folder before pinning, so the pins describe the changed files.
QwenAsrWorkerInstall::QwenAsrWorkerInstall(const std::function<void(const fs::path&)>& change)
    : pins_env(std::string(kTestModelPinsVariable), (folder / "pins.json").c_str()) {
  if (change) change(optional_model_dir(root, "qwen3-asr-1.7b"));
  pin_qwen3_asr_worker_install(root, folder / "pins.json");
}

}  // namespace murmlet::testing
