/*
 * Checks how a local model is admitted: what nvidia-smi's answer yields, how memory needs and
 * reserves are worked out, and how these combine with running jobs into an admission, an advisory
 * or a refusal. A fake tool on PATH feeds the GPU query, and Measured replaces the memory, GPU and
 * punctuation hooks for the admission tests. An admission that finds a shortfall can release idle
 * models and measure again before it decides. Its outcome is read from the returned result, from
 * standard error and from the shared resource record, which FreshResourceState renews for each
 * case.
 */
#include "resources/model_admission.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "models/model_manager.h"
#include "resources/idle_release.h"
#include "resources/resource_state.h"
#include "support/eventually.h"
#include "support/fresh_resource_state.h"
#include "support/manual_clock_driver.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "text_runtime/local_text_server.h"
#include "text_runtime/text_runtime.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::FreshResourceState;

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;
// Ends each memory refusal; the leading space joins it to the sentence before.
constexpr std::string_view kTail =
    " Close another GPU application, choose CPU text processing, or use one model at a time.";

// A fake nvidia-smi first on PATH for the life of the object.
struct FakeNvidiaSmi {
  // Declared before path, so the PATH override is destroyed first and the folder after it.
  testing::TempDir folder;
  std::optional<testing::ScopedEnv> path;

  explicit FakeNvidiaSmi(std::string_view body) {
    const fs::path script = folder / "nvidia-smi";
    // It answers only the exact query admission makes.
    testing::write_file(script, std::string("#!/bin/sh\n"
                                            "[ \"$1\" = --query-gpu=index,memory.total,memory.free ] || exit 64\n"
                                            "[ \"$2\" = --format=csv,noheader,nounits ] || exit 64\n"
                                            "[ $# -eq 2 ] || exit 64\n") +
                                    std::string(body));
    ::chmod(script.c_str(), 0755);
    const char* old = std::getenv("PATH");
    // The old PATH stays behind the fake's folder so that the script can still find tools such as
    // sleep. The new value is built in full before the environment changes, since a change may
    // invalidate the pointer from getenv.
    path.emplace("PATH", (folder.path().string() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
  }
};

TEST(GpuQuery, ReadsTheFirstDeviceFromNvidiaSmi) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<CudaDevice> device;
  };
  // Device 0 is picked by its index and not by its place: the first row lists device 1 ahead of
  // it. A failing exit status discards even good rows. The oversized answer is 5000 rows of 14
  // bytes, 70,000 bytes in all.
  const Case cases[] = {
      {"two devices", "printf '1, 8192, 4096\\n0, 24576, 20000\\n'\n", CudaDevice{0, 24576 * kMiB, 20000 * kMiB}},
      {"failed driver", "echo 'NVIDIA-SMI has failed because it could not communicate with the driver.'; exit 9\n",
       std::nullopt},
      {"good rows, failed exit", "printf '0, 8192, 4096\\n'; exit 1\n", std::nullopt},
      {"unexpected text", "echo 'No devices were found'\n", std::nullopt},
      {"too much output", "i=0; while [ $i -lt 5000 ]; do printf '0, 8192, 4096\\n'; i=$((i+1)); done\n", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeNvidiaSmi fake(c.body);
    EXPECT_EQ(query_cuda_devices(), c.device) << c.name;
  }

  // No tool at all: PATH holds only an empty folder.
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().c_str());
  EXPECT_EQ(query_cuda_devices(), std::nullopt);
}

TEST(GpuQuery, KillsAndReapsAToolThatHangsPastTwoSeconds) {
  testing::TempDir marks;
  const fs::path pid_file = marks / "pid";
  // exec keeps the process id, so the number the shell writes is also that of the sleep that has
  // to be killed.
  FakeNvidiaSmi fake("echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  ManualClock manual = make_manual_clock();

  // Starts out holding a device, so the empty answer at the end shows that the query wrote it.
  std::optional<CudaDevice> answer = CudaDevice{};
  std::thread query([&] { answer = query_cuda_devices(manual); });
  std::string written;
  testing::eventually(
      [&] {
        if (fs::exists(pid_file)) written = testing::read_file(pid_file);
        // The file can exist before its content does; the newline shows that the whole number has
        // been written.
        return written.find('\n') != std::string::npos;
      },
      testing::kProcessWaitBound, std::chrono::milliseconds(10));
  ASSERT_NE(written.find('\n'), std::string::npos);
  const pid_t pid = std::stoi(written);

  // Just short of two seconds the tool still runs; at two seconds it is killed and reaped.
  testing::wait_for_pending_waiter(manual);
  advance(manual, std::chrono::milliseconds(1980));
  // Waits until the query has seen the new time and gone back to sleep, so the check below does
  // not run ahead of it.
  testing::wait_for_pending_waiter(manual);
  // Signal 0 sends nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  // 1980 + 20 ms reaches the two-second limit.
  advance(manual, std::chrono::milliseconds(20));
  // After join the answer can be read without a race.
  query.join();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(::kill(pid, 0), -1);  // not even a zombie is left
  EXPECT_EQ(errno, ESRCH);
}

TEST(GpuQuery, ParsesOnlyWellFormedAnswers) {
  // The rows are numbered 0 to 16, so device 0 is among them and only the row count can spoil the
  // answer.
  std::string seventeen;
  for (int row = 0; row < 17; ++row) seventeen += std::to_string(row) + ", 8192, 4096\n";
  std::string sixteen_with_duplicates;
  // Sixteen rows is the most accepted, counted before duplicates are dropped.
  for (int row = 0; row < 16; ++row) sixteen_with_duplicates += "0, 8192, 4096\n";
  struct Case {
    const char* name;
    std::string output;
    std::optional<CudaDevice> device;
  };
  // Columns are index, total and free, the last two in MiB. One malformed or out-of-range row
  // voids the whole answer, even after a good row for device 0; blank lines and padding around the
  // numbers do not. The largest total accepted is 262144 MiB, which is 256 GiB, and 4294967296 is
  // 2^32, one past the largest 32-bit index.
  const Case cases[] = {
      {"one row", "0, 8192, 4096\n", CudaDevice{0, 8192 * kMiB, 4096 * kMiB}},
      {"spaces, CRLF and blank lines", "\n  0 ,  8192 , 4096 \r\n\n", CudaDevice{0, 8192 * kMiB, 4096 * kMiB}},
      {"no index 0", "1, 8192, 4096\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"total 0", "0, 0, 0\n", std::nullopt},
      {"total at the limit", "0, 262144, 1\n", CudaDevice{0, 262144 * kMiB, 1 * kMiB}},
      {"total above the limit", "0, 262145, 1\n", std::nullopt},
      {"free above total", "0, 8192, 8193\n", std::nullopt},
      {"a bad row spoils the rest", "0, 8192, 4096\n1, 8192, [N/A]\n", std::nullopt},
      {"plus sign", "0, +8192, 4096\n", std::nullopt},
      {"decimal point", "0, 8192.0, 4096\n", std::nullopt},
      {"two fields", "0, 8192\n", std::nullopt},
      {"four fields", "0, 8192, 4096, 1\n", std::nullopt},
      {"index beyond 32 bits", "4294967296, 8192, 4096\n", std::nullopt},
      {"seventeen rows", seventeen, std::nullopt},
      {"sixteen rows, duplicates dropped", sixteen_with_duplicates, CudaDevice{0, 8192 * kMiB, 4096 * kMiB}},
      {"invalid UTF-8", "0, 8192, 4096\n\xff\n", std::nullopt},
      {"too long", std::string(65'537, '\n'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cuda_devices(c.output), c.device) << c.name;
}

TEST(MemoryFigures, AmountsReservesAndEstimates) {
  struct Amount {
    std::optional<std::uint64_t> bytes;
    const char* text;
  };
  // The unit is chosen from the exact size and the number is rounded afterwards. So one byte under
  // 1 MiB is still written in bytes, and one byte under 1 GiB stays in MiB and rounds up to 1024.
  const Amount amounts[] = {
      {std::nullopt, "unknown"},
      {0, "0 bytes"},
      {1'048'575, "1048575 bytes"},
      {kMiB, "1 MiB"},
      {256 * kMiB, "256 MiB"},
      {kGiB - 1, "1024 MiB"},
      {kGiB, "1.0 GiB"},
      {1'610'612'736, "1.5 GiB"},
  };
  for (const Amount& a : amounts) EXPECT_EQ(format_memory_amount(a.bytes), a.text);

  // The reserve is 15 percent of total RAM, rounded down, but at least 1 GiB. For 8 GiB that is
  // 1,288,490,188 bytes, about 1.2 GiB; for 4 GiB it would be about 0.6 GiB, so the minimum
  // applies, as it does when the total is unknown.
  EXPECT_EQ(admission_reserve_bytes(8 * kGiB), 1'288'490'188U);
  EXPECT_EQ(admission_reserve_bytes(4 * kGiB), kGiB);
  EXPECT_EQ(admission_reserve_bytes(std::nullopt), kGiB);

  MemoryNeed whisper = model_memory_estimates("whisper-small-metal");
  EXPECT_EQ(whisper.ram_bytes, 2'000'000'000U);
  // Ids are matched with their case, so this spelling is unknown and gets zero estimates.
  MemoryNeed unknown = model_memory_estimates("Whisper-Small");
  EXPECT_EQ(unknown.ram_bytes + unknown.gpu_bytes, 0U);
  EXPECT_EQ(model_memory_estimates("lfm2.5-1.2b").gpu_bytes, 2200 * kMiB);
  set_cleanup_cpu_override(true);
  EXPECT_EQ(model_memory_estimates("lfm2.5-1.2b").gpu_bytes, 0U);
  EXPECT_EQ(model_memory_estimates("qwen3-asr-1.7b-q8-cuda").gpu_bytes, 4200 * kMiB);  // a speech model keeps it
  // The override outlives this test unless it is put back.
  set_cleanup_cpu_override(false);

  // These are the real figures of the machine running the test, so only their relation can be
  // checked.
  MemoryStatus machine = read_memory_status();
  ASSERT_TRUE(machine.total_ram_bytes && machine.available_ram_bytes);
  EXPECT_LE(*machine.available_ram_bytes, *machine.total_ram_bytes);
}

// Fixed figures for admission: the memory readings in turn (the last one repeats), a GPU
// answer, and a count of the punctuation releases that a retry runs first.
struct Measured {
  std::vector<MemoryStatus> readings;
  std::optional<CudaDevice> device;
  int reads = 0;
  int releases = 0;
  // Runs at the start of each memory reading, which lets a test change the record while an
  // admission is under way.
  std::function<void()> while_measuring;

  // The hooks keep a pointer to this object, so it has to stay alive and in place while admissions
  // run.
  void install() {
    admission_probes_slot().replace({
        [this] {
          if (while_measuring) while_measuring();
          // The index stops at the last reading: with two readings, calls 0, 1 and 2 get readings
          // 0, 1 and 1. At least one reading is required, because size() - 1 would wrap around on
          // an empty list.
          MemoryStatus status = readings[std::min<std::size_t>(reads, readings.size() - 1)];
          ++reads;
          return status;
        },
        [this] { return device; },
    });
    // Counts the call and then returns false, the value after the comma.
    punctuation_release_slot().replace({[this] { return ++releases, false; }, {}});
  }
};

// The third field stays empty, as the admission cases take their GPU figures from the device
// probe.
MemoryStatus ram(std::uint64_t total, std::uint64_t available) { return {total, available, std::nullopt}; }

enum class Entry { Speech, Text };

// One admission from start to end. before prepares the shared record under its lock, and after
// inspects a snapshot once the call has returned. An empty refusal means that the request must be
// admitted, with or without an advisory.
struct AdmissionCase {
  const char* name;
  Entry entry;
  std::string model;
  std::vector<MemoryStatus> readings;
  std::optional<CudaDevice> device;
  std::function<void(ResourceState&)> before;
  std::optional<std::string> refusal;
  std::string advisory;  // the standard-error line, empty for none
  int releases;          // how many times idle models were released
  std::function<void(const ResourceState&)> after;
};

TEST(Admission, DecidesAgainstMemoryJobsAndTheGpu) {
  // The reserve on this machine is 15 percent of 64 GiB, or 9.6 GiB, which leaves 38.4 GiB to use.
  const MemoryStatus plenty = ram(64 * kGiB, 48 * kGiB);
  // 8 GiB machine with 1.4 GiB available: 1.2 GiB reserve leaves about 214 MB.
  const MemoryStatus tight = ram(8 * kGiB, 1'503'238'554);
  // Less than the 1.2 GiB reserve is available, and unlike tight it leads to a refusal once a
  // release has not helped.
  const MemoryStatus critical = ram(8 * kGiB, 200 * kMiB);
  const CudaDevice small_gpu{0, 8 * kGiB, 1000 * kMiB};
  // 1600 MiB is 1.56 GiB, written as 1.6.
  const std::string tight_whisper =
      "Available RAM is below the estimate for dictation: about 1.6 GiB plus working overhead, with 1.2 GiB reserved.";
  const std::string gpu_message =
      "Selected CUDA device 0 reports 1000 MiB free (8.0 GiB total) for dictation; the estimate is about 3.4 GiB on "
      "one device.";
  // A shortfall that does not block loading is reported as this one line on standard error.
  auto advisory = [](const std::string& message) {
    return "Resource admission advisory: " + message + " Loading will still be attempted.\n";
  };
  auto nothing = [](ResourceState&) {};

  // A RAM shortfall releases idle models once and measures again; what is still short is admitted
  // with an advisory, unless memory is critically low. The advisory remains even when the second
  // reading is ample. The other side's reservation is counted too: 12 GiB available less the 9.6
  // GiB reserve leaves 2.4 GiB, more than the 1.6 GiB estimate, but not once text has reserved 10
  // GiB. Refusals caused by jobs or a restart come without a release.
  const AdmissionCase cases[] = {
      {"plenty of memory",
       Entry::Speech,
       "whisper-small",
       {plenty},
       std::nullopt,
       nothing,
       std::nullopt,
       "",
       0,
       [](const ResourceState& s) {
         // Admission records the job, the load still to come and its reserved RAM in one change,
         // so generation goes from 0 to 1.
         EXPECT_EQ(s.active_speech_job, "whisper-small");
         EXPECT_EQ(s.pending_speech_load, "whisper-small");
         EXPECT_EQ(s.speech_reserved_ram, 1600 * kMiB);
         EXPECT_EQ(s.generation, 1U);
         EXPECT_FALSE(s.speech_idle_since || s.speech_release_requested);
       }},
      {"unknown id skips the RAM check",
       Entry::Speech,
       "no-such-model",
       {critical},
       std::nullopt,
       nothing,
       std::nullopt,
       "",
       0,
       [](const ResourceState& s) {
         // An id without estimates passes even on critical memory and reserves nothing. This
         // differs from local-rules below, whose estimate of 0 bytes is still checked against the
         // margin.
         EXPECT_EQ(s.active_speech_job, "no-such-model");
         EXPECT_EQ(s.speech_reserved_ram + s.speech_reserved_vram, 0U);
       }},
      {"unknown available memory skips the RAM check",
       Entry::Speech,
       "whisper-small",
       {{8 * kGiB, std::nullopt, std::nullopt}},
       std::nullopt,
       nothing,
       std::nullopt,
       "",
       0,
       [](const ResourceState& s) { EXPECT_EQ(s.active_speech_job, "whisper-small"); }},
      {"a persisting shortfall is admitted with the advisory",
       Entry::Speech,
       "whisper-small",
       {tight},
       std::nullopt,
       nothing,
       std::nullopt,
       advisory(tight_whisper),
       1,
       [](const ResourceState& s) { EXPECT_EQ(s.speech_reserved_ram, 1600 * kMiB); }},
      {"memory freed by the release still tells why",
       Entry::Speech,
       "whisper-small",
       {tight, plenty},
       std::nullopt,
       nothing,
       std::nullopt,
       advisory(tight_whisper),
       1,
       [](const ResourceState& s) { EXPECT_EQ(s.active_speech_job, "whisper-small"); }},
      {"critically low on the second look",
       Entry::Speech,
       "whisper-small",
       {critical},
       std::nullopt,
       nothing,
       "Memory unavailable: System RAM is critically low." + std::string(kTail),
       "",
       1,
       [](const ResourceState& s) { EXPECT_FALSE(s.active_speech_job || s.pending_speech_load); }},
      {"zero-byte ids still meet the margin",
       Entry::Text,
       "local-rules",
       {tight},
       std::nullopt,
       nothing,
       std::nullopt,
       advisory("Available RAM is below the estimate for automatic meeting title: about 0 bytes plus working "
                "overhead, with 1.2 GiB reserved."),
       1,
       [](const ResourceState& s) { EXPECT_EQ(s.active_text_job, "local-rules"); }},
      {"the resident model needs only the margin",
       Entry::Speech,
       "whisper-small",
       {tight},
       std::nullopt,
       [](ResourceState& s) { s.loaded_speech_model = "whisper-small"; },
       std::nullopt,
       advisory("Available RAM is below the estimate for dictation: about 0 bytes plus working overhead, with 1.2 "
                "GiB reserved."),
       0,
       [](const ResourceState& s) {
         // The model is already in memory, so nothing is reserved and no load is pending. The
         // shortfall leads to an advisory only, without releasing idle models first.
         EXPECT_EQ(s.speech_reserved_ram, 0U);
         EXPECT_FALSE(s.pending_speech_load);
       }},
      {"the resident model with room",
       Entry::Text,
       "lfm2.5-1.2b",
       {plenty},
       std::nullopt,
       [](ResourceState& s) {
         s.loaded_text_model = "lfm2.5-1.2b";
         // Set so that the check below can see admission clear it.
         s.text_idle_since = Instant{};
       },
       std::nullopt,
       "",
       0,
       [](const ResourceState& s) {
         EXPECT_EQ(s.text_reserved_ram + s.text_reserved_vram, 0U);
         // A model taken back into use is no longer idle, so its idle time goes away along with
         // any need to load it.
         EXPECT_FALSE(s.pending_text_load || s.text_idle_since);
       }},
      {"the other side's reservation counts",
       Entry::Speech,
       "whisper-small",
       {ram(64 * kGiB, 12 * kGiB)},
       std::nullopt,
       [](ResourceState& s) { s.text_reserved_ram = 10 * kGiB; },
       std::nullopt,
       advisory("Available RAM is below the estimate for dictation: about 1.6 GiB plus working overhead, with 9.6 "
                "GiB reserved."),
       1,
       [](const ResourceState&) {}},
      {"speech is already running",
       Entry::Speech,
       "whisper-small",
       {plenty},
       std::nullopt,
       [](ResourceState& s) { s.active_speech_job = "moonshine-medium"; },
       "Speech recognition is already running.",
       "",
       0,
       [](const ResourceState& s) { EXPECT_EQ(s.active_speech_job, "moonshine-medium"); }},
      {"one-stage speech waits for text",
       Entry::Speech,
       "whisper-small",
       {plenty},
       std::nullopt,
       [](ResourceState& s) {
         // In one-stage mode speech and text exclude each other, so a text job blocks speech
         // although memory is plentiful.
         s.one_stage_mode = true;
         s.active_text_job = "lfm2.5-1.2b";
       },
       "A text job is using local inference. Wait for it to finish before dictating in one-stage mode.",
       "",
       0,
       [](const ResourceState& s) { EXPECT_FALSE(s.active_speech_job); }},
      {"text is busy, named by the caller's job",
       Entry::Text,
       "qwen3-4b-instruct-2507",
       {plenty},
       std::nullopt,
       [](ResourceState& s) { s.active_text_job = "lfm2.5-1.2b"; },
       "Local text inference is busy. Wait for the current notes job or stop it first.",
       "",
       0,
       [](const ResourceState&) {}},
      {"one-stage text waits for a resident speech model",
       Entry::Text,
       "lfm2.5-1.2b",
       {plenty},
       std::nullopt,
       [](ResourceState& s) {
         // No speech job is running here; a speech model that is merely loaded is enough to hold
         // back text in one-stage mode.
         s.one_stage_mode = true;
         s.loaded_speech_model = "whisper-small";
       },
       "Speech recognition still holds local inference in one-stage mode. Release it before loading cleanup.",
       "",
       0,
       [](const ResourceState& s) { EXPECT_FALSE(s.active_text_job); }},
      {"update restart",
       Entry::Text,
       "lfm2.5-1.2b",
       {plenty},
       std::nullopt,
       [](ResourceState& s) { s.restarting_for_update = true; },
       "Murmlet is restarting to install an update.",
       "",
       0,
       [](const ResourceState& s) { EXPECT_EQ(s.generation, 0U); }},
      {"speech GPU shortfall refuses on the second look",
       Entry::Speech,
       "whisper-small-fp32-cuda",
       {plenty},
       small_gpu,
       nothing,
       "Memory unavailable: " + gpu_message + std::string(kTail),
       "",
       1,
       [](const ResourceState& s) { EXPECT_FALSE(s.active_speech_job); }},
      {"text GPU shortfall runs on the CPU",
       Entry::Text,
       "lfm2.5-2.6b",
       {plenty},
       small_gpu,
       nothing,
       std::nullopt,
       advisory("Selected CUDA device 0 reports 1000 MiB free (8.0 GiB total) for automatic meeting title; the "
                "estimate is about 3.5 GiB on one device."),
       1,
       [](const ResourceState& s) {
         // Where the same GPU refuses a speech model, text falls back to the CPU. Its reservation
         // then moves to RAM: 3500 MiB there and none on the GPU.
         EXPECT_TRUE(s.text_on_cpu);
         EXPECT_EQ(s.text_reserved_ram, 3500 * kMiB);
         EXPECT_EQ(s.text_reserved_vram, 0U);
         EXPECT_EQ(s.pending_text_load, "lfm2.5-2.6b");
       }},
      {"text GPU with room",
       Entry::Text,
       "lfm2.5-1.2b",
       {plenty},
       CudaDevice{0, 8 * kGiB, 6 * kGiB},
       nothing,
       std::nullopt,
       "",
       0,
       [](const ResourceState& s) {
         // 6 GiB free covers the 2200 MiB estimate, so the job stays on the GPU and reserves
         // memory there.
         EXPECT_FALSE(s.text_on_cpu);
         EXPECT_EQ(s.text_reserved_vram, 2200 * kMiB);
       }},
  };

  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    FreshResourceState fresh;
    Measured measured{c.readings, c.device};
    measured.install();
    // The guard is gone by the end of the statement, so admission can take the lock.
    c.before(*lock_resource_state().value());

    ::testing::internal::CaptureStderr();
    // For text, the first argument names the job in the busy refusal ("the current notes job"),
    // while the last one names the purpose in the memory messages. Speech passes only a purpose.
    Result<void> outcome = c.entry == Entry::Speech ? admit_local_inference(c.model, "dictation")
                                                    : admit_local_model("notes", c.model, "automatic meeting title");
    const std::string written = ::testing::internal::GetCapturedStderr();

    if (c.refusal) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message, *c.refusal);
    } else {
      // The streamed message is evaluated only if the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    }
    EXPECT_EQ(written, c.advisory);
    EXPECT_EQ(measured.releases, c.releases);
    c.after(testing::resource_state_snapshot());
  }
}

// The text server sits below admission: it learns through its hook that admission put the text
// job on the CPU, so that its status can say why it runs there.
TEST(Admission, TheTextServerLearnsOfTheCpuChoiceThroughItsHook) {
  FreshResourceState fresh;
  // Only 1000 MiB is free on the GPU, too little for this text model, which sends the job to the
  // CPU.
  Measured measured{{ram(64 * kGiB, 48 * kGiB)}, CudaDevice{0, 8 * kGiB, 1000 * kMiB}};
  measured.install();
  ::testing::internal::CaptureStderr();
  auto outcome = admit_local_model("cleanup", "lfm2.5-2.6b", "cleanup");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  TextCpuAdmission hook = text_cpu_admission_slot().get();
  ASSERT_TRUE(hook);
  // The hook answers for the admitted model alone; another id gets false although a CPU job is
  // active.
  EXPECT_TRUE(hook("lfm2.5-2.6b"));
  EXPECT_FALSE(hook("lfm2.5-1.2b"));
  mark_inference_finished();  // a finished job runs nowhere
  EXPECT_FALSE(hook("lfm2.5-2.6b"));
}

TEST(Admission, GivesUpWhenTheRecordChangesOnEveryPass) {
  FreshResourceState fresh;
  Measured measured{{ram(64 * kGiB, 48 * kGiB)}};
  // Moves generation on during each measurement, so what admission saw beforehand is out of date
  // every time. The hook takes the resource lock itself, which works only because admission
  // measures without holding it.
  measured.while_measuring = [] { ++lock_resource_state().value()->generation; };
  measured.install();
  auto outcome = admit_local_inference("whisper-small", "dictation");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message,
            "Local inference stayed busy while validating admission. Wait a moment, then try again.");
  // Memory is ample, so each pass reads it once: four reads mean four passes before giving up.
  EXPECT_EQ(measured.reads, 4);
  EXPECT_FALSE(testing::resource_state_snapshot().active_speech_job);
}

TEST(Admission, AShortfallStopsTheIdleTextServerBeforeMeasuringAgain) {
  FreshResourceState fresh;
  // The first reading is short. The second leaves 6 - 1.2 = 4.8 GiB above the reserve, well over
  // the 1.6 GiB estimate.
  Measured measured{{ram(8 * kGiB, 1'503'238'554), ram(8 * kGiB, 6 * kGiB)}};
  measured.install();
  auto server = platform::spawn_child({.program = "sleep", .arguments = {"60"}});
  ASSERT_TRUE(server.has_value());
  // Read before the child is moved into the runtime slot.
  const pid_t pid = server->pid;
  lock_text_runtime().value()->emplace(TextRuntime{.model_id = "lfm2.5-2.6b", .process = std::move(*server)});
  // The record has to name the same model as the slot, since the release goes by both.
  lock_resource_state().value()->loaded_text_model = "lfm2.5-2.6b";

  ::testing::internal::CaptureStderr();
  auto outcome = admit_local_inference("whisper-small", "dictation");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(testing::resource_state_snapshot().loaded_text_model);
  EXPECT_FALSE(*lock_text_runtime().value());
  // The process is gone entirely; an unreaped child would still be found by signal 0.
  EXPECT_EQ(::kill(pid, 0), -1);
  // One reading found the shortfall and one followed the release.
  EXPECT_EQ(measured.reads, 2);
}

TEST(Admission, TextJobMarksStartAndFinish) {
  FreshResourceState fresh;
  ManualClock manual = make_manual_clock();
  // Makes the idle time stamped at the finish a value the test can predict.
  resource_clock_slot().replace(manual);
  Measured measured{{ram(64 * kGiB, 48 * kGiB)}};
  measured.install();

  ASSERT_TRUE(admit_local_model("cleanup", "lfm2.5-1.2b", "dictation").has_value());
  mark_inference_started("lfm2.5-2.6b");  // another model: nothing
  EXPECT_FALSE(testing::resource_state_snapshot().loaded_text_model);
  mark_inference_started("lfm2.5-1.2b");
  ResourceState started = testing::resource_state_snapshot();
  EXPECT_EQ(started.loaded_text_model, "lfm2.5-1.2b");
  // Once the model is loaded its memory shows in the readings, so keeping the reservation would
  // count it twice.
  EXPECT_EQ(started.text_reserved_ram + started.text_reserved_vram, 0U);
  EXPECT_FALSE(started.pending_text_load);
  // Admission made it 1 and the start made it 2; the mark for the other model changed nothing.
  EXPECT_EQ(started.generation, 2U);

  advance(manual, std::chrono::seconds(3));
  mark_inference_finished();
  ResourceState finished = testing::resource_state_snapshot();
  EXPECT_FALSE(finished.active_text_job);
  // The idle time is that of the finish, three seconds after the start, and not that of the
  // admission.
  EXPECT_EQ(finished.text_idle_since, now(manual));
  // Finishing the job leaves the model loaded, ready for reuse until an idle release lets it go.
  EXPECT_EQ(finished.loaded_text_model, "lfm2.5-1.2b");
  EXPECT_EQ(finished.generation, 3U);
}

}  // namespace
}  // namespace murmlet
