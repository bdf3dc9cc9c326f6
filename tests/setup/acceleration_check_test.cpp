/*
 * Checks how the acceleration report is made: the parsing of a device listing, the child process
 * that yields it, the cache of its answer, the speech runtime and model count, and the written
 * JSON. The process tests run a shell script in place of the server, and every check goes through
 * the cache and settings its FakeServer owns. Time for the cache moves by hand, while the wait for
 * a hanging child is real. The speech tests set the process-wide resource state or pin files in a
 * temporary folder, so each starts from a fresh state or folder of its own.
 */
#include "setup/acceleration_check.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/installed_models.h"
#include "models/speech_model_tables.h"
#include "platform/native_runtimes.h"
#include "resources/resource_state.h"
#include "support/app_state_samples.h"
#include "support/carried_runtimes.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/model_fixtures.h"
#include "support/record_doors.h"
#include "support/temp_dir.h"
#include "support/text_model_ids.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// The expected answer whenever no GPU is usable. Back end and devices are the same for each cause,
// so the detail alone tells a missing runtime from a failed listing or an empty one.
TextGpuStatus no_gpu(std::string_view detail) {
  return TextGpuStatus{.available = false, .backend = "none", .devices = {}, .detail = std::string(detail)};
}

// Devices must be given in the order of the listing, since the statuses are compared whole.
TextGpuStatus gpu_found(std::string backend, std::vector<std::string> devices) {
  return TextGpuStatus{.available = true,
                       .backend = std::move(backend),
                       .devices = std::move(devices),
                       .detail = std::string(kCompatibleGpuDetail)};
}

// Feeds listing text straight to the parser, with no process or cache, so that a failure here
// points at the parsing alone.
TEST(AccelerationListing, FindsTheDevicesAndTheBackEndOfTheRuntimesListing) {
  struct Case {
    const char* what;
    std::string output;
    TextGpuStatus expected;
  };
  // A device line is an identifier, a colon with a space, and a name whose trailing memory note is
  // dropped: "Metal: Apple M2 Pro (21845 MiB, 21844 MiB free)" gives "Apple M2 Pro". The two long
  // identifiers stand on either side of the length limit: "CUDA" with 19 digits is 23 bytes and
  // counts, with 20 digits it is 24 and does not. When CUDA and Vulkan are both listed the back
  // end is "cuda", yet the devices of both are kept.
  const Case cases[] = {
      {"a heading and one Metal device", "Available devices:\n  Metal: Apple M2 Pro (21845 MiB, 21844 MiB free)\n",
       gpu_found("metal", {"Apple M2 Pro"})},
      {"a software renderer alone", "Available devices:\n  Vulkan0: llvmpipe (LLVM 15.0.7, 256 bits) (1 MiB)\n",
       no_gpu(kNoCompatibleGpuDetail)},
      {"lavapipe in any case is a software renderer", "  Vulkan1: Mesa LavaPipe (4 MiB)\n",
       no_gpu(kNoCompatibleGpuDetail)},
      {"CUDA and Vulkan together",
       "  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23000 MiB free)\n  Vulkan0: AMD Radeon RX 7900 (20464 MiB)\n",
       gpu_found("cuda", {"NVIDIA GeForce RTX 4090", "AMD Radeon RX 7900"})},
      {"Vulkan alone", "Vulkan0: Intel Arc A770\r\n", gpu_found("vulkan", {"Intel Arc A770"})},
      {"a 23-byte identifier", "CUDA0123456789012345678: Wide Card", gpu_found("cuda", {"Wide Card"})},
      {"a 24-byte identifier", "CUDA01234567890123456789: Wide Card", no_gpu(kNoCompatibleGpuDetail)},
      {"a 2-byte prefix", "MT: Apple M1", no_gpu(kNoCompatibleGpuDetail)},
      {"an MTL identifier", "MTL0: Apple M1 Max (49152 MiB)", gpu_found("metal", {"Apple M1 Max"})},
      {"a lower-case identifier", "  cuda0: NVIDIA A100 (40960 MiB)", no_gpu(kNoCompatibleGpuDetail)},
      {"no separator after the identifier", "  CUDA0:NVIDIA A100", no_gpu(kNoCompatibleGpuDetail)},
      {"the carried server's empty list", "Available devices:\n  (none)\n", no_gpu(kNoCompatibleGpuDetail)},
      {"nothing at all", "", no_gpu(kNoCompatibleGpuDetail)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(text_gpu_from_listing(test.output), test.expected);
  }
}

// A stand-in for llama.cpp's server, named by the paths override of a fresh models folder, in a
// process that carries no runtime of its own. Each run adds one to the count in "runs".
struct FakeServer {
  // The override is a relative path, which resolves against the models folder to the same file as
  // the executable member.
  explicit FakeServer(std::string_view body) {
    write_file(models / "paths.json", R"({"llama_server_exe":"tools/llama-server"})");
    install(body);
  }

  // Can be called only after the executable member is set, as it is when the constructor's body
  // runs. The mode is set after the write because a newly written file is not executable.
  void install(std::string_view body) {
    // The shell expands the count before it opens "runs" for writing, so the old number is read
    // before the file is emptied: no file gives 0 + 1 = 1, the next run 2. Counting comes before
    // the body, so a listing that fails or hangs is counted too. The name is relative, so the
    // count relies on the child running in the executable's own folder.
    write_file(executable, "#!/bin/sh\necho $(( $(cat runs 2>/dev/null || echo 0) + 1 )) > runs\n" + std::string(body));
    ::chmod(executable.c_str(), 0755);
  }

  // A missing count file means that the script never started, which is 0 and not an error.
  int runs() const {
    std::error_code error;
    if (!fs::exists(models / "tools" / "runs", error)) return 0;
    return std::stoi(testing::read_file(models / "tools" / "runs"));
  }

  // Resolves the path anew on each call, so a test may remove or change the executable between two
  // checks and the next one sees it.
  TextGpuStatus check() { return check_text_gpu(llama_server_exe_path(models.path()), cache, settings); }

  // Declared first, so it is in force before the other members are made and until they are gone.
  testing::ScopedCarriedRuntimes no_carried_runtime;
  TempDir models;
  // Built from models, which must therefore stay declared above it.
  fs::path executable = models / "tools" / "llama-server";
  AccelerationProbeCache cache;
  // Cached answers age by this clock alone. It stands above settings, which takes it as its clock,
  // so advancing it here is seen by the probe.
  ManualClock clock = make_manual_clock();
  // The listing's patience is real time: the stand-in's listing, which ends, is given the whole of
  // a test's wait for a process, so that a busy machine never has it killed as one that hangs.
  AccelerationProbeSettings settings{
      .clock = clock, .patience = std::chrono::duration_cast<std::chrono::seconds>(testing::kProcessWaitBound)};
};

// Has no exit of its own: used alone it ends with status 0, and a test can append another ending
// to the same good output.
constexpr std::string_view kOneDevice = "echo 'Available devices:'\necho '  Metal: Apple M2 Pro (21845 MiB)'\n";

// Separates two details: "not installed" when there is no file to run, and "not detected" when a
// file exists but its listing could not be started or did not end well.
TEST(AccelerationProbe, EndsEveryFailureOfTheChildInItsDetail) {
  {
    SCOPED_TRACE("a listing that ends with status 1");
    // The device line is printed before the failure, so the answer shows that the exit status
    // outweighs a good listing.
    FakeServer server(std::string(kOneDevice) + "exit 1\n");
    EXPECT_EQ(server.check(), no_gpu(kGpuNotDetectedDetail));
    // One run only: a failed listing is not tried a second time within the same check.
    EXPECT_EQ(server.runs(), 1);
  }
  {
    SCOPED_TRACE("a listing that ends by a signal");
    // In the script $$ is the shell's own process id, so the child dies by SIGTERM and has no exit
    // status, again after a good device line.
    FakeServer server(std::string(kOneDevice) + "kill -TERM $$\n");
    EXPECT_EQ(server.check(), no_gpu(kGpuNotDetectedDetail));
  }
  {
    SCOPED_TRACE("no executable where the override points, nor at the default place");
    FakeServer server("");
    // The constructor has written the script, so it is taken away while the override still points
    // at it.
    fs::remove(server.executable);
    EXPECT_EQ(server.check(), no_gpu(kGpuRuntimeNotInstalledDetail));
  }
  {
    SCOPED_TRACE("a file that cannot be started");
    FakeServer server("");
    ::chmod(server.executable.c_str(), 0644);
    // The file is there but not executable, so this must not be reported as a runtime that is not
    // installed.
    EXPECT_EQ(server.check(), no_gpu(kGpuNotDetectedDetail));
  }
}

TEST(AccelerationProbe, KillsAListingThatHangsAndLeavesNoZombie) {
  // The listing's child starts one of its own that keeps the output pipes open: only a kill of
  // both lets the readers end.
  FakeServer server("echo $$ > pid\nsleep 1000 &\nwait\n");
  // Shortens the real wait that the fixture otherwise sets generously. The manual clock has no
  // part in it, so the test takes about this long.
  server.settings.patience = 1s;
  EXPECT_EQ(server.check(), no_gpu(kGpuNotDetectedDetail));
  // The script wrote its own id before it started to wait, so this is the direct child that the
  // probe had to kill and reap.
  const pid_t pid = std::stoi(testing::read_file(server.models / "tools" / "pid"));
  // A zombie still answers signal 0; a reaped child is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  // ESRCH means that no such process exists; a process that may not be signalled would give EPERM
  // instead.
  EXPECT_EQ(errno, ESRCH);
}

// Both streams must be read to their end even though only the beginning is kept. A reader that
// stopped at its limit would leave the pipe full and the child blocked until the patience ran out.
TEST(AccelerationProbe, DrainsBothStreamsAndKeepsOnlyTheirBeginnings) {
  {
    SCOPED_TRACE("10 MiB on each stream after a device line");
    // The script fills standard output completely before it turns to standard error, 10 * 1024 *
    // 1024 bytes each. The device line comes first, so it lies within the part that is kept.
    FakeServer server(
        "echo '  CUDA0: Big Card (1 MiB)'\n"
        "head -c 10485760 /dev/zero | tr '\\0' x\n"
        "head -c 10485760 /dev/zero | tr '\\0' y >&2\n"
        "exit 0\n");
    EXPECT_EQ(server.check(), gpu_found("cuda", {"Big Card"}));
  }
  {
    SCOPED_TRACE("a device line past the first 64 KiB of standard output");
    // 70000 bytes are more than the 65536 kept. The bare echo ends the long line, so the device
    // line is well formed and is lost only through its position.
    FakeServer server("head -c 70000 /dev/zero | tr '\\0' x\necho\necho '  CUDA0: Late Card'\n");
    EXPECT_EQ(server.check(), no_gpu(kNoCompatibleGpuDetail));
  }
  {
    SCOPED_TRACE("a device line on standard error");
    FakeServer server("echo 'Available devices:'\necho '  Vulkan0: Quiet Card (8 MiB)' >&2\n");
    // The heading and the device arrive on different streams, so the devices are looked for in
    // both.
    EXPECT_EQ(server.check(), gpu_found("vulkan", {"Quiet Card"}));
  }
}

// The cache holds one answer, tied to an executable and its modification time, and a found device
// has a life of its own, apart from that of a failure or an empty listing.
TEST(AccelerationProbe, KeepsAnswersForTheirLifeOnTheInjectedClock) {
  struct Case {
    const char* what;
    std::string body;
    Duration life;
  };
  const Case cases[] = {
      {"a device found", std::string(kOneDevice), kGpuFoundCacheLife},
      {"a failed listing", "exit 3\n", kGpuFailureCacheLife},
      {"no device", "echo 'Available devices:'\n", kGpuFailureCacheLife},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // A new fixture for each row, so the run counts below start from zero with an empty cache.
    FakeServer server(test.body);
    const TextGpuStatus first = server.check();
    EXPECT_EQ(server.runs(), 1);
    // One millisecond short of its life the answer is still served from the cache, and the count
    // stays at 1.
    advance(server.clock, test.life - 1ms);
    EXPECT_EQ(server.check(), first);
    EXPECT_EQ(server.runs(), 1);
    // The age is now exactly the life, which already counts as expired: the end of the span is not
    // part of it.
    advance(server.clock, 1ms);
    EXPECT_EQ(server.check(), first);
    EXPECT_EQ(server.runs(), 2);

    // A replaced executable is probed at once, however young the answer.
    fs::last_write_time(server.executable, fs::last_write_time(server.executable) + 5s);
    // The clock has not moved since the last probe, so the changed file time alone causes this
    // third run.
    EXPECT_EQ(server.check(), first);
    EXPECT_EQ(server.runs(), 3);
    // So is another executable.
    FakeServer other(test.body);
    // Uses the first server's cache on purpose, so that the two executables compete for its single
    // entry.
    EXPECT_EQ(check_text_gpu(other.executable, server.cache, server.settings), first);
    EXPECT_EQ(other.runs(), 1);
    EXPECT_EQ(server.check(), first);
    // The other executable's answer took the place of this one, so coming back needs a fourth run
    // although no time has passed.
    EXPECT_EQ(server.runs(), 4);
  }
}

// The clock stands still throughout, so the answer cannot expire between the threads and a second
// run could only come from two checks probing at once.
TEST(AccelerationProbe, ConcurrentChecksStartOneChild) {
  FakeServer server{std::string(kOneDevice)};
  // Sized in advance: each thread writes through a reference to its own element, which a growing
  // vector would invalidate.
  std::vector<TextGpuStatus> answers(8);
  std::vector<std::thread> threads;
  for (TextGpuStatus& answer : answers) threads.emplace_back([&server, &answer] { answer = server.check(); });
  // The answers may be read only after the joins, which order the threads' writes before the
  // comparisons.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(server.runs(), 1);
  for (const TextGpuStatus& answer : answers) EXPECT_EQ(answer, gpu_found("metal", {"Apple M2 Pro"}));
}

// A poisoned entry must yield an answer of its own, without a probe and without an exception
// reaching the caller.
TEST(AccelerationProbe, APoisonedCacheAnswersUnavailableAndStartsNothing) {
  FakeServer server{std::string(kOneDevice)};
  testing::poison(server.cache.entry);
  EXPECT_EQ(server.check(), no_gpu(kHardwareCheckUnavailableDetail));
  EXPECT_EQ(server.runs(), 0);
  // The poison is passed over here just to look inside: the refused check stored nothing.
  EXPECT_FALSE(lock_ignoring_poison(server.cache.entry)->has_value());
}

// A default record stands for no loaded speech model: its id, back end and device are unset, while
// both provider fields read "cpu".
AsrRuntimeStatus idle_asr() { return AsrRuntimeStatus{}; }

// Sets requested and initialized provider alike from kind. The device index is 0 for "cuda" and
// unset otherwise, and the execution proof stays unset, so a test that needs one adds it.
AsrRuntimeStatus asr_status(std::string id, std::string kind, std::string backend, std::string compatibility) {
  AsrRuntimeStatus status;
  status.model_id = std::move(id);
  status.backend = std::move(backend);
  status.compatibility = std::move(compatibility);
  status.provider_requested = kind;
  status.provider_initialized = kind;
  if (kind == "cuda") status.device_index = 0;
  return status;
}

TEST(AccelerationSpeech, DescribesTheFirstLoadedSpeechModelByItsFamily) {
  testing::FreshResourceState fresh;
  // Taken from the model table, so the CUDA row expects whatever runtime the table names.
  const std::string cuda_runtime = find_cuda_speech_model("whisper-tiny-fp32-cuda").value().runtime;
  // An empty name would let the CUDA row pass without showing that a runtime is reported.
  ASSERT_FALSE(cuda_runtime.empty());
  struct Case {
    const char* what;
    std::optional<std::string> speech;
    std::optional<std::string> text;
    AsrRuntimeStatus expected;
  };
  // The "metal" rows keep that provider although their back ends are CPU builds. The row with a
  // text model in the speech slot shows that the search goes on to the other slot rather than
  // stopping at the first recorded model.
  const Case cases[] = {
      {"Moonshine", "moonshine-small", std::nullopt,
       asr_status("moonshine-small", "cpu", "moonshine-ort-cpu",
                  "Windows x64 CPU via the bundled ONNX Runtime. No GPU offload in this build; never labeled as GPU.")},
      {"Whisper Metal", "whisper-small-metal", std::nullopt,
       asr_status("whisper-small-metal", "metal", "whisper.cpp (CPU build)",
                  "This computer's CPU. Initialization is checked; GPU execution is not measured.")},
      {"Qwen3-ASR GGUF of the Metal rows", "qwen3-asr-1.7b-q4-metal", std::nullopt,
       asr_status("qwen3-asr-1.7b-q4-metal", "metal", "llama.cpp b10964 server, CPU build", "This computer's CPU")},
      {"Qwen3-ASR GGUF for the CPU", "qwen3-asr-0.6b-q8-cpu", std::nullopt,
       asr_status("qwen3-asr-0.6b-q8-cpu", "cpu", "llama.cpp b10964 server, CPU build",
                  "Windows x64 or Linux x64 processor")},
      {"CUDA speech", "whisper-tiny-fp32-cuda", std::nullopt,
       asr_status(
           "whisper-tiny-fp32-cuda", "cuda", cuda_runtime,
           "Windows x64 NVIDIA CUDA 13.x + cuDNN 9.x via the bundled sherpa-onnx v1.13.8 CUDA runtime; AMD has no "
           "CUDA path.")},
      {"optional Whisper", "whisper-tiny", std::nullopt,
       asr_status("whisper-tiny", "cpu", "sherpa-onnx-1.13.8-cpu (OfflineWhisper, transcribe, CPU provider)",
                  "Windows x64 CPU via the bundled sherpa-onnx v1.13.8 processor build, without CUDA; AMD has no CUDA "
                  "path.")},
      {"optional sherpa", "parakeet-tdt-0.6b-v2", std::nullopt,
       asr_status("parakeet-tdt-0.6b-v2", "cpu", "sherpa-onnx-1.13.8-cpu (Offline, transcribe, CPU provider)",
                  "Windows x64 CPU via the bundled sherpa-onnx v1.13.8 processor build, without CUDA; AMD has no CUDA "
                  "path.")},
      {"the second recorded model when the first is no speech model", std::string(testing::kQwen), "moonshine-medium",
       asr_status("moonshine-medium", "cpu", "moonshine-ort-cpu",
                  "Windows x64 CPU via the bundled ONNX Runtime. No GPU offload in this build; never labeled as GPU.")},
      {"a text model only", std::nullopt, std::string(testing::kQwen), idle_asr()},
      {"nothing loaded", std::nullopt, std::nullopt, idle_asr()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    {
      // The lock ends with this block. Held into the call below, it would make the state count as
      // busy, and a busy state is reported as idle.
      auto state = lock_resource_state().value();
      // Both slots are written for each row, so that nothing is left from the row before.
      state->loaded_speech_model = test.speech;
      state->loaded_text_model = test.text;
    }
    EXPECT_EQ(current_asr_runtime(), test.expected);
  }
}

// The report must not wait for a busy resource state. If it did, this test would hang, because the
// holder is released only after the check returns.
TEST(AccelerationSpeech, AResourceStateHeldElsewhereCountsAsIdle) {
  testing::FreshResourceState fresh;
  lock_resource_state().value()->loaded_speech_model = "moonshine-small";
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    // Held until the thread ends. The wait on the condition variable gives up the local mutex but
    // not this lock.
    auto state = lock_resource_state().value();
    std::unique_lock hold(mutex);
    held = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  });
  {
    std::unique_lock wait(mutex);
    // Without this wait the check could run before the holder has the lock, and would then find
    // the model.
    changed.wait(wait, [&] { return held; });
  }
  EXPECT_EQ(current_asr_runtime(), idle_asr());
  {
    // Set under the mutex, so the holder cannot miss the change between testing the flag and going
    // to sleep.
    std::scoped_lock done(mutex);
    release = true;
  }
  changed.notify_all();
  // The join makes sure that the resource state is free again before the last check.
  holder.join();
  // The idle answer was for that moment only: the recorded model was untouched and is reported
  // again.
  EXPECT_EQ(current_asr_runtime().model_id, "moonshine-small");
}

// Both notes start with a space because the expected text is the count directly followed by the
// note.
constexpr std::string_view kMetalSpeechNote =
    " Qwen and Whisper speech models installed for this computer's CPU. Both run in isolated workers on the CPU; no "
    "GPU offload is used.";
constexpr std::string_view kCheckingNote =
    " Qwen and Whisper speech models installed for this computer's CPU. Checking speech model files.";

// Follows the count through five states: 0 for an empty folder, 2 with the Whisper models, 4 once
// the Qwen models are moved in, 3 while one file is being hashed again, and 4 when that ends.
TEST(AccelerationSpeech, CountsTheInstalledMetalSpeechModels) {
  TempDir empty;
  EXPECT_EQ(speech_detail(empty.path()), "0" + std::string(kMetalSpeechNote));

  // The Qwen files are made aside and moved into place later; their pins hold from the start.
  TempDir models;
  const fs::path optional = models / "optional";
  const fs::path aside = models / "aside";
  ModelPins pins;
  // Goes up with each file, so no two files made by add are generated from the same seed.
  unsigned seed = 1;
  // Writes a small file of 700 bytes and pins it under its key in one step, so the pin belongs to
  // exactly these bytes.
  auto add = [&](const std::string& key, const fs::path& path) {
    pins.files[key] = testing::write_model_file(path, testing::model_bytes(700, seed++));
  };
  const fs::path turbo = optional / "whisper-turbo-metal" / "ggml-large-v3-turbo.bin";
  add("whisper.cpp/ggml-small.bin", optional / "whisper-small-metal" / "ggml-small.bin");
  add("whisper.cpp/ggml-large-v3-turbo.bin", turbo);
  add("silero_vad.onnx", speech_vad_dir(models.path()) / "silero_vad.onnx");
  add("ggml-org/Qwen3-ASR-1.7B-GGUF/Qwen3-ASR-1.7B-Q8_0.gguf", aside / "q8" / "Qwen3-ASR-1.7B-Q8_0.gguf");
  add("ggml-org/Qwen3-ASR-1.7B-GGUF/mmproj-Qwen3-ASR-1.7B-Q8_0.gguf", aside / "q8" / "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf");
  add("community/Qwen3-ASR-1.7B-GGUF/Qwen3-ASR-1.7B.Q4_K_M.gguf", aside / "q4" / "Qwen3-ASR-1.7B.Q4_K_M.gguf");
  // The Q4 model has the Q8 model's projector, in its own folder.
  fs::copy_file(aside / "q8" / "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf", aside / "q4" / "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf");
  // Takes the pins over, so each add call has to come before this line.
  testing::ScopedModelPins scoped(std::move(pins));
  testing::CountingHasher hasher;
  // The hashing of one file can be held, so that its model is being checked.
  std::mutex mutex;
  std::condition_variable changed;
  // Empty until the rewrite below, so the hashing in the earlier steps passes the hook without
  // being held.
  fs::path held_path;
  bool holding = false;
  bool release = false;
  *hasher.before_hash = [&](const fs::path& path) {
    std::unique_lock hold(mutex);
    if (path != held_path) return;
    holding = true;
    changed.notify_all();
    // Waiting gives up the mutex, so the test can see holding and set release. Once release is
    // true, later hashes of this file pass at once.
    changed.wait(hold, [&] { return release; });
  };
  // Waits for the digest, so the result is settled on return. speech_detail does not wait, so the
  // models have to be verified first for their count to be certain.
  auto verified = [&](std::string_view id) {
    return speech_model_install_state(models.path(), id, WaitForDigest::Yes) == InstallCheck::Installed;
  };

  ASSERT_TRUE(verified("whisper-small-metal"));
  ASSERT_TRUE(verified("whisper-turbo-metal"));
  // This verifies the speech detector that the Qwen models share, so that they are missing, not
  // being checked.
  ASSERT_FALSE(verified("qwen3-asr-1.7b-q8-metal"));
  // The Qwen files exist under "aside" but not in their models' folders, so only the two Whisper
  // models count.
  EXPECT_EQ(speech_detail(models.path()), "2" + std::string(kMetalSpeechNote));

  fs::create_directories(optional);
  // Moves the whole folder in one step, so the model and its projector appear together.
  fs::rename(aside / "q8", optional / "qwen3-asr-1.7b-q8-metal");
  fs::rename(aside / "q4", optional / "qwen3-asr-1.7b-q4-metal");
  ASSERT_TRUE(verified("qwen3-asr-1.7b-q8-metal"));
  ASSERT_TRUE(verified("qwen3-asr-1.7b-q4-metal"));
  EXPECT_EQ(speech_detail(models.path()), "4" + std::string(kMetalSpeechNote));

  // A model file rewritten in place is checked again, in the background.
  {
    std::scoped_lock hold(mutex);
    // Set before the file is touched, so the background check cannot slip past the hook.
    held_path = turbo;
  }
  // Writes the same bytes back: the pin still matches, and the model can count again when the
  // check ends.
  write_file(turbo, testing::read_file(turbo));
  // Moves the time clearly forward, so the rewrite shows even where file times are coarse.
  fs::last_write_time(turbo, fs::last_write_time(turbo) + 2s);
  // The model being checked is left out, 4 - 1 = 3, and the note changes to say that a check is
  // running.
  EXPECT_EQ(speech_detail(models.path()), "3" + std::string(kCheckingNote));
  {
    std::unique_lock wait(mutex);
    // An expectation and not an assertion, so that a failure still goes on to set release and does
    // not leave the hashing thread waiting.
    EXPECT_TRUE(changed.wait_for(wait, testing::kThreadWaitBound, [&] { return holding; }))
        << "the rewritten file's check did not start";
    release = true;
  }
  changed.notify_all();
  // The last count is read only after the background check is done; before that it could still be
  // 3.
  wait_for_model_verification_idle();
  EXPECT_EQ(speech_detail(models.path()), "4" + std::string(kMetalSpeechNote));
}

// Compares whole texts, so a renamed, missing or reordered member fails. The first text keeps the
// order of writing, the second sorts the keys at every level, which puts "detail" before
// "devices".
TEST(AccelerationReportWriter, WritesEveryMemberInOrderForTheFrontEndAndSortedForTheSocket) {
  AsrRuntimeStatus loaded = asr_status("whisper-tiny-fp32-cuda", "cuda", "runtime", "note");
  // The helper leaves this member unset, so it is filled here to have each member of the speech
  // record present once.
  loaded.execution_proof = "proof";
  struct Case {
    const char* what;
    AccelerationReport report;
    testing::DoorTexts expected;
  };
  // Absent records are written as null and never left out. The first two rows differ in this: no
  // speech record gives "asrRuntime":null, while an idle one gives an object whose unset members
  // are null.
  const Case cases[] = {
      {"every optional member absent",
       AccelerationReport{.text_gpu = no_gpu("No GPU."), .speech_detail = "0 models."},
       {R"({"textGpu":{"available":false,"backend":"none","devices":[],"detail":"No GPU."},"textRuntime":null,)"
        R"("asrRuntime":null,"cpuOnly":false,"speechDetail":"0 models."})",
        R"({"asrRuntime":null,"cpuOnly":false,"speechDetail":"0 models.",)"
        R"("textGpu":{"available":false,"backend":"none","detail":"No GPU.","devices":[]},"textRuntime":null})"}},
      {"the idle speech record",
       AccelerationReport{.text_gpu = no_gpu("No GPU."), .asr_runtime = idle_asr(), .speech_detail = "0 models."},
       {R"({"textGpu":{"available":false,"backend":"none","devices":[],"detail":"No GPU."},"textRuntime":null,)"
        R"("asrRuntime":{"modelId":null,"backend":null,"compatibility":null,"providerRequested":"cpu",)"
        R"("providerInitialized":"cpu","deviceIndex":null,"executionProof":null},"cpuOnly":false,)"
        R"("speechDetail":"0 models."})",
        R"({"asrRuntime":{"backend":null,"compatibility":null,"deviceIndex":null,"executionProof":null,)"
        R"("modelId":null,"providerInitialized":"cpu","providerRequested":"cpu"},"cpuOnly":false,)"
        R"("speechDetail":"0 models.","textGpu":{"available":false,"backend":"none","detail":"No GPU.",)"
        R"("devices":[]},"textRuntime":null})"}},
      {"every member set",
       AccelerationReport{.text_gpu = gpu_found("cuda", {"Card A", "Card B"}),
                          .text_runtime = TextRuntimeStatus{.pid = 4242,
                                                            .model_id = "qwen3-4b-instruct-2507",
                                                            .backend = "cpu",
                                                            .loading = false,
                                                            .gpu_layers = 0,
                                                            .total_layers = 36,
                                                            .fallback_reason = "Forced to the CPU."},
                          .asr_runtime = loaded,
                          .cpu_only = true,
                          .speech_detail = "2 models."},
       {R"({"textGpu":{"available":true,"backend":"cuda","devices":["Card A","Card B"],"detail":")" +
            std::string(kCompatibleGpuDetail) +
            R"("},"textRuntime":{"pid":4242,"modelId":"qwen3-4b-instruct-2507","backend":"cpu","loading":false,)"
            R"("gpuLayers":0,"totalLayers":36,"fallbackReason":"Forced to the CPU."},)"
            R"("asrRuntime":{"modelId":"whisper-tiny-fp32-cuda","backend":"runtime","compatibility":"note",)"
            R"("providerRequested":"cuda","providerInitialized":"cuda","deviceIndex":0,"executionProof":"proof"},)"
            R"("cpuOnly":true,"speechDetail":"2 models."})",
        R"({"asrRuntime":{"backend":"runtime","compatibility":"note","deviceIndex":0,"executionProof":"proof",)"
        R"("modelId":"whisper-tiny-fp32-cuda","providerInitialized":"cuda","providerRequested":"cuda"},)"
        R"("cpuOnly":true,"speechDetail":"2 models.","textGpu":{"available":true,"backend":"cuda",)"
        R"("detail":")" +
            std::string(kCompatibleGpuDetail) +
            R"(","devices":["Card A","Card B"]},"textRuntime":{"backend":"cpu","fallbackReason":"Forced to the CPU.",)"
            R"("gpuLayers":0,"loading":false,"modelId":"qwen3-4b-instruct-2507","pid":4242,"totalLayers":36}})"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(testing::written_through_both_doors(acceleration_report_json(test.report)), test.expected);
  }
}

}  // namespace
}  // namespace murmlet
