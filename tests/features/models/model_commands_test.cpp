/*
 * Exercises model installs from start to finish: refusing, downloading, cancelling, queueing and
 * completing them, through direct calls and through command dispatch. The fixture pins sizes and
 * digests of generated files, serves those bytes from a loopback HTTPS server and keeps its
 * folders under a temporary one. A test typically starts an install, polls its entry in the shared
 * install table, waits for the install thread, then checks files on disk, catalog rows and the
 * server's request log. A completed install drops its entry; a cancelled one leaves it behind with
 * a message. Pins and routes must be in place before an install starts.
 */
#include "features/models/model_commands.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "features/models/consent_commands.h"
#include "features/models/consent_installs.h"
#include "install/install_dispatch.h"
#include "install/install_start.h"
#include "install/install_state.h"
#include "install/model_download.h"
#include "install/punctuation_install.h"
#include "models/diarization_model.h"
#include "models/model_verification.h"
#include "models/punctuation_package.h"
#include "models/speech_model_tables.h"
#include "resources/model_selection.h"
#include "setup/setup_progress.h"
#include "support/carried_runtimes.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/install_fixtures.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The id, repository, revision and file names meet again in the pins of SetUp and in route(), so a
// change to one of them moves both the expected digest key and the URL.
constexpr std::string_view kSpeechModel = "qwen3-asr-1.7b-q8-metal";
constexpr std::string_view kRepository = "ggml-org/Qwen3-ASR-1.7B-GGUF";
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kDecoder = "Qwen3-ASR-1.7B-Q8_0.gguf";
constexpr std::string_view kProjector = "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf";

using testing::eventually;

// Returns a reference into the given library, which must outlive its use. A missing id records a
// test failure and yields an empty static row, so the reference stays valid and the test can go on
// to its next check.
const CatalogModel& library_row_of(const ModelLibrary& library, std::string_view id) {
  static const CatalogModel none;
  for (const CatalogModel& row : library.models) {
    if (row.id == id) return row;
  }
  ADD_FAILURE() << "no row " << id;
  return none;
}

// The error-code form of the iterator turns a folder that does not exist into an empty range
// instead of an exception. An empty result therefore means either no leftovers or no folder at
// all.
std::vector<std::string> staging_folders(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".install-")) names.push_back(name);
  }
  return names;
}

// The system names of this process's threads that run an install.
std::vector<std::string> install_thread_names() {
  std::vector<std::string> names;
  // Linux lists one entry per thread of the process here, and each entry's comm file holds the
  // thread name followed by a newline, which is stripped below.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = testing::read_file(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // A prefix match is needed because the kernel cuts thread names to 15 bytes, so the full model
    // id cannot be in them.
    if (name.starts_with("model-install")) names.push_back(name);
  }
  return names;
}

// Holds the model-selection lock on a thread of its own, as another install or removal would.
class HeldSelection {
 public:
  // Blocks until the thread has tried the lock, so held() is settled once the object exists. The
  // guard lives inside the thread's function, which means it is taken and released on that same
  // thread.
  HeldSelection() {
    std::promise<bool> taken;
    auto taken_future = taken.get_future();
    holder_ = std::thread([this, taken = std::move(taken)]() mutable {
      auto guard = try_lock_selection_state();
      taken.set_value(guard.has_value());
      // Keeps the guard in scope until the destructor fulfils release_. The thread waits here even
      // when the lock was not obtained, so the destructor works the same way in both cases.
      release_.get_future().wait();
    });
    held_ = taken_future.get();
  }
  ~HeldSelection() {
    // The release has to come before the join: the thread ends only after this value is set, and
    // joining first would wait forever.
    release_.set_value();
    holder_.join();
  }
  // Tests assert this first, because a refusal seen while the lock was not really taken would
  // prove nothing.
  bool held() const { return held_; }

 private:
  std::promise<void> release_;
  std::thread holder_;
  bool held_ = false;
};

// A data folder with accepted terms, the loopback hub serving one llama.cpp speech model, and the
// Metal runtime and speech detector already in place, so that the install fetches only the
// decoder and the projector.
struct ModelInstallFixture : ::testing::Test {
  // Member order matters from here on. The paths below are built from temp, models from data, and
  // server from certificates; destruction runs in reverse, so the temporary folder goes last.
  TempDir temp;
  ScopedEnv home{"HOME", (temp / "home").c_str()};
  ScopedEnv data_dir{"MURMLET_DATA_DIR", (temp / "data").c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (temp / "config").c_str()};
  fs::path data = temp / "data";
  fs::path models = data / "models";
  std::string decoder = testing::model_bytes(192 * 1024, 1);
  std::string projector = testing::model_bytes(32 * 1024, 2);
  // Empty until SetUp has assembled the pins, since they depend on the generated bytes and on
  // files written into the models folder.
  std::optional<testing::ScopedModelPins> pins;
  testing::TestCertificates certificates = testing::make_test_certificates(temp.path(), {"hub.test"});
  testing::HttpsTestServer server{certificates};
  // Holds what the download slot contained before SetUp, so that TearDown can put it back for
  // later tests.
  DownloadEnvironment previous_environment;
  std::shared_ptr<Runtime> runtime;

  void SetUp() override {
    // The folders must exist before fs::canonical(data) below, which throws on a path that does
    // not exist.
    for (const char* name : {"meetings", "dictations", "models", "logs", "migrations"}) {
      fs::create_directories(data / name);
    }
    // Starts from the built-in pins and overrides what this fixture serves, so the other models
    // keep their usual entries and can still be refused by id.
    ModelPins fixture = built_in_model_pins();
    fixture.hosts = testing::fixture_download_hosts();
    fixture.repositories[std::string(kRepository)] = RepositoryPin{std::string(kRepository), std::string(kRevision)};
    // Files are keyed as repository/file. The pin takes its size and digest from the very bytes
    // that the server will send: for the decoder that is 192 * 1024 = 196608 bytes.
    fixture.files[fmt::format("{}/{}", kRepository, kDecoder)] = FilePin{decoder.size(), testing::sha256_hex(decoder)};
    fixture.files[fmt::format("{}/{}", kRepository, kProjector)] =
        FilePin{projector.size(), testing::sha256_hex(projector)};
    testing::pin_installed_speech_detector(fixture, models);
    // The pins are moved away here, so each entry has to be added above this line. A test that
    // needs more copies current_model_pins() and lays a second ScopedModelPins over these.
    pins.emplace(std::move(fixture));
    // The Metal runtime of the pinned release.
    const fs::path runtime_folder = llama_metal_runtime_dir(models);
    testing::write_file(runtime_folder / "murmlet-runtime-release", "b10964\n");
    for (const char* name : {"llama-server", "libggml-metal.dylib", "libggml-base.dylib", "libggml-cpu.dylib",
                             "libllama.dylib", "libllama-server-impl.dylib"}) {
      // The content of each runtime file is just its own name.
      testing::write_file(runtime_folder / name, name);
    }

    // Sends downloads to this fixture's server and port, with its certificates. replace() hands
    // back the earlier environment.
    previous_environment = default_download_environment_slot().replace(
        testing::loopback_download_environment(certificates, server.port()));

    // Terms acceptance consists of a version and a time. Tests below take away one or the other
    // and expect the same refusal.
    Settings settings = default_settings();
    settings.terms_accepted_version = 1;
    settings.terms_accepted_at = "2026-12-16T09:00:00Z";
    runtime = std::make_shared<Runtime>(make_data_store(fs::canonical(data)),
                                        initial_app_state(settings, std::nullopt, PermissionState::Unsupported));
  }

  void TearDown() override {
    // Stop whatever still downloads before the folders go.
    testing::end_model_installs();
    // Restored after the installs have ended, so the environment does not change under a running
    // download.
    default_download_environment_slot().replace(previous_environment);
  }

  // Builds the path the hub is asked for, for example
  // /ggml-org/Qwen3-ASR-1.7B-GGUF/resolve/<kRevision>/Qwen3-ASR-1.7B-Q8_0.gguf.
  std::string route(std::string_view file) const {
    return fmt::format("/{}/resolve/{}/{}", kRepository, kRevision, file);
  }
  // 192 pieces of 1 KiB, one every 100 ms: the download outlasts any hold-up of the test thread
  // between seeing its first bytes and cancelling it.
  static constexpr std::chrono::milliseconds kTrickle{100};
  // Only the decoder is slowed. With kTrickle its 192 pieces take roughly 19 seconds, while the
  // projector is sent without pauses.
  void serve_model(std::optional<std::chrono::milliseconds> trickle = std::nullopt) {
    testing::ScriptedResponse slow = testing::file_response(decoder);
    if (trickle) {
      slow.piece_bytes = 1024;
      slow.pause = *trickle;
    }
    server.route(route(kDecoder), slow);
    server.route(route(kProjector), testing::file_response(projector));
  }

  // Folds the result into one string: empty for a started install, otherwise the refusal text.
  // Tests can then compare success and each refusal in the same way.
  std::string start(std::string_view id) {
    auto library = start_model_install(*runtime, id);
    return library ? "" : library.error().message;
  }
  // True after a completed install, but also when nothing was ever recorded for the id. It shows
  // success only after a start that was accepted; after a refusal it shows that no entry was left.
  bool entry_gone(std::string_view id) const { return !read_install_entry(id).has_value(); }
  // Without an entry this is nullopt, which compares unequal to every phase, so a polling test
  // simply keeps waiting.
  std::optional<InstallPhase> phase(std::string_view id) const {
    auto entry = read_install_entry(id);
    return entry ? std::optional(entry->phase) : std::nullopt;
  }
  // Waiting for the first bytes makes sure that a cancel lands in the middle of a transfer and not
  // before it.
  bool downloading_bytes(std::string_view id) const {
    auto entry = read_install_entry(id);
    return entry && entry->done_bytes > 0;
  }
};

TEST_F(ModelInstallFixture, InstallsASpeechModelOnItsOwnThreadAndThenCountsItInstalled) {
  serve_model();
  auto library = start_model_install(*runtime, kSpeechModel);
  ASSERT_TRUE(library.has_value()) << library.error().message;
  const CatalogModel& row = library_row_of(*library, kSpeechModel);
  // The answer comes before the install ends; a fast one may already be verifying, or done with
  // the installed files' own digest check still running.
  EXPECT_TRUE(row.state == InstallState::Downloading || row.state == InstallState::Verifying ||
              row.state == InstallState::Installed || row.state == InstallState::Checking)
      << install_state_word(row.state);

  ASSERT_TRUE(eventually([&] { return entry_gone(kSpeechModel); }));
  // The entry is only a record, so the test also waits for the install itself before it inspects
  // the folders.
  wait_for_model_installs();
  const fs::path folder = models / "optional" / std::string(kSpeechModel);
  EXPECT_EQ(testing::read_file(folder / std::string(kDecoder)), decoder);
  EXPECT_EQ(testing::read_file(folder / std::string(kProjector)), projector);
  EXPECT_TRUE(staging_folders(models / "optional").empty());

  // The second start is judged by the files on disk, since the entry of the first is already gone.
  // The refusal must not leave a new entry either.
  auto after = start_model_install(*runtime, kSpeechModel);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "This model is already installed.");
  EXPECT_TRUE(entry_gone(kSpeechModel));
  // The first build sets off the background digest check, and the second, after the wait, reads
  // the settled state. A single build could still report Checking.
  build_model_catalog(models, default_settings());
  wait_for_model_verification_idle();
  EXPECT_EQ(library_row_of(build_model_catalog(models, default_settings()), kSpeechModel).state,
            InstallState::Installed);
}

TEST_F(ModelInstallFixture, RefusesASecondInstallAndCancelsATricklingDownload) {
  serve_model(kTrickle);
  ASSERT_EQ(start(kSpeechModel), "");
  ASSERT_TRUE(eventually([&] { return downloading_bytes(kSpeechModel); }));
  // Exactly one thread is expected. "model-install-" is 14 bytes long, which leaves room for one
  // letter of the id, the q of qwen3.
  EXPECT_EQ(install_thread_names(), std::vector<std::string>{"model-install-q"});  // the system keeps 15 bytes
  EXPECT_EQ(start(kSpeechModel), "A model is already being installed.");
  // Another model is refused with the same words as the same model: one install runs at a time,
  // whatever its id. The refused id must not gain an entry.
  EXPECT_EQ(start("whisper-small-metal"), "A model is already being installed.");
  EXPECT_TRUE(entry_gone("whisper-small-metal"));

  // The cancel can answer before the download has stopped, so the outcome is polled for below
  // rather than read at once.
  auto cancelled = cancel_model_install(*runtime, kSpeechModel);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message;
  ASSERT_TRUE(eventually([&] { return phase(kSpeechModel) == InstallPhase::Failed; }));
  wait_for_model_installs();
  // Cancelling again is not an error; it just returns the library. The row reads Cancelled
  // although the entry's phase is Failed, so the two are checked separately.
  auto library = cancel_model_install(*runtime, kSpeechModel);  // nothing left to cancel
  ASSERT_TRUE(library.has_value());
  EXPECT_EQ(library_row_of(*library, kSpeechModel).state, InstallState::Cancelled);
  EXPECT_EQ(read_install_entry(kSpeechModel)->message, std::optional<std::string>("Install cancelled."));
  EXPECT_TRUE(staging_folders(models / "optional").empty());
  // The target folder must not exist after a cancel, because a partial model there could be taken
  // for an installed one.
  EXPECT_FALSE(fs::exists(models / "optional" / std::string(kSpeechModel)));

  // A new start replaces the cancelled entry with a fresh one.
  ASSERT_EQ(start(kSpeechModel), "");
  // The slow decoder keeps this second install going while its entry is read. The old "Install
  // cancelled." message must not have carried over.
  auto fresh = read_install_entry(kSpeechModel);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->message.has_value());
  EXPECT_TRUE(fresh->phase == InstallPhase::Downloading || fresh->phase == InstallPhase::Verifying);
}

TEST_F(ModelInstallFixture, CancelStopsTheDownloadEvenWhenTheSetupQueueCannotBeUpdated) {
  serve_model(kTrickle);
  ASSERT_EQ(start(kSpeechModel), "");
  ASSERT_TRUE(eventually([&] { return downloading_bytes(kSpeechModel); }));
  // Truncated JSON makes the setup queue unreadable, so the part of the cancel that edits the
  // queue has to fail.
  testing::write_file(data / "setup-seen.json", "{\"seen\": tru");

  auto cancelled = cancel_model_install(*runtime, kSpeechModel);
  // The caller gets the queue error, yet the running download must stop all the same. The two
  // effects of a cancel are independent of each other.
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_FALSE(cancelled.error().message.empty());
  ASSERT_TRUE(eventually([&] { return phase(kSpeechModel) == InstallPhase::Failed; }, testing::kThreadWaitBound))
      << "the download went on after the cancel";
  EXPECT_EQ(read_install_entry(kSpeechModel)->message, std::optional<std::string>("Install cancelled."));
  // The unreadable file is left byte for byte as it was, not replaced by an empty queue.
  EXPECT_EQ(testing::read_file(data / "setup-seen.json"), "{\"seen\": tru");
}

TEST_F(ModelInstallFixture, CancelOfAnIdleModelOnlyDropsItFromTheSetupQueue) {
  // The model to be cancelled is queued twice, around another one, so the test also shows that one
  // cancel removes both occurrences and keeps the rest.
  testing::write_file(
      data / "setup-seen.json",
      R"({"seen":false,"profile":null,"downloads":["whisper-small-metal","lfm2.5-1.2b","whisper-small-metal"]})");
  // Flattens the rows to "id state" strings in catalog order, so one comparison covers the states,
  // the order and the absence of extra rows.
  auto words = [](const ModelLibrary& library) {
    std::vector<std::string> rows;
    for (const CatalogModel& row : library.models)
      rows.push_back(row.id + " " + std::string(install_state_word(row.state)));
    return rows;
  };
  // Rows wait for background verification of the detector's files on the first look.
  build_model_catalog(models, default_settings());
  wait_for_model_verification_idle();
  // This catalog is built without the setup queue, so the queued model still reads not-installed
  // in it. The answer of the cancel does take the queue into account.
  auto before = build_model_catalog(models, default_settings());
  auto library = cancel_model_install(*runtime, "whisper-small-metal");
  ASSERT_TRUE(library.has_value()) << library.error().message;
  // The cancelled model is no longer shown as waiting; the one still queued is.
  std::vector<std::string> expected = words(before);
  // Exactly this one row may differ. The cancelled model keeps its earlier state, since it is
  // neither queued nor installing any more.
  std::ranges::replace(expected, std::string("lfm2.5-1.2b not-installed"), std::string("lfm2.5-1.2b queued"));
  EXPECT_EQ(words(*library), expected);
  EXPECT_TRUE(entry_gone("whisper-small-metal"));
  auto progress = read_setup_progress(data);
  // Two layers are checked: the file could be read, and it held progress.
  ASSERT_TRUE(progress.has_value() && progress->has_value());
  EXPECT_EQ((*progress)->downloads, std::vector<std::string>{"lfm2.5-1.2b"});
}

TEST_F(ModelInstallFixture, StartRefusesInTheOrderOfItsChecks) {
  EXPECT_EQ(start("lfm2.5-1.2b"),
            "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review LFM2.5-1.2B Instruct in Models before downloading.");
  EXPECT_TRUE(entry_gone("lfm2.5-1.2b"));
  EXPECT_EQ(start("whisper-small"), "This model package is not available on this computer. Choose a CPU model.");
  EXPECT_EQ(start("local-rules"), "Unknown or not installable model: local-rules");
  EXPECT_TRUE(start("qwen3-asr-1.7b-fp16-cuda").starts_with("Sherpa CUDA runtime downloads are paused"));
  {
    // No entry exists for any install here; the held lock alone is enough to give the answer that
    // an install is running.
    HeldSelection other;
    ASSERT_TRUE(other.held());
    EXPECT_EQ(start(kSpeechModel), "A model is already being installed.");
  }
  {
    // The inner block releases the state lock before start() is called, which has to read the same
    // state.
    auto state = lock(runtime->app_state);
    (**state).settings.terms_accepted_version = 0;
  }
  EXPECT_EQ(start(kSpeechModel), "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  {
    // The terms are still withdrawn at this point, so the recording refusal below outranks the
    // terms check as well as the licence gate.
    auto state = lock(runtime->app_state);
    (**state).meeting_recording = true;
  }
  // The recording refusal comes before the licence gate.
  EXPECT_EQ(start("lfm2.5-1.2b"), "Finish recording before changing models.");
  // None of the refusals above may have reached the network.
  EXPECT_TRUE(server.requests().empty());
}

// A mistyped id is not a model of another platform: the answer names the id as unknown, and
// nothing is recorded or fetched for it.
TEST_F(ModelInstallFixture, AnUnknownIdIsRefusedAsUnknownNotAsAnotherPlatformsModel) {
  // The id lacks one l of whisper-small-metal. A real id without a package for this computer, such
  // as whisper-small, gets a different refusal.
  EXPECT_EQ(start("whisper-smal-metal"), "Unknown or not installable model: whisper-smal-metal");
  EXPECT_TRUE(entry_gone("whisper-smal-metal"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelInstallFixture, ACancelSeenBeforeTheFirstStepCreatesNothing) {
  {
    // The entry is placed by hand because run_model_install is called directly, past
    // start_model_install. The run then has a record in which to report its outcome.
    auto table = lock_install_state();
    (**table)[std::string(kSpeechModel)] = InstallEntry{};
  }
  auto busy = begin_busy_work(BusyKind::ModelInstallation);
  ASSERT_TRUE(busy.has_value());
  // Runs on the test's own thread with the cancel flag already set, so the result can be read as
  // soon as the call returns.
  run_model_install(models, std::string(kSpeechModel), std::move(*busy), std::make_shared<std::atomic<bool>>(true));
  auto entry = read_install_entry(kSpeechModel);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->phase, InstallPhase::Failed);
  EXPECT_EQ(entry->message, std::optional<std::string>("Install cancelled."));
  EXPECT_FALSE(fs::exists(models / "optional" / std::string(kSpeechModel)));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelInstallFixture, InstallsTheOneFileOfAWhisperModelThroughItsStagingFolder) {
  const std::string weights = testing::model_bytes(64 * 1024, 3);
  constexpr std::string_view kWhisperRevision = "89abcdef0123456789abcdef0123456789abcdef";
  ModelPins fixture = *current_model_pins();
  // The pin key and the hub name differ: files are looked up under whisper.cpp/, while the URL
  // uses ggerganov/whisper.cpp. The route below has to follow the second form.
  fixture.repositories["whisper.cpp"] = RepositoryPin{"ggerganov/whisper.cpp", std::string(kWhisperRevision)};
  fixture.files["whisper.cpp/ggml-small.bin"] = FilePin{weights.size(), testing::sha256_hex(weights)};
  // Laid over the fixture's pins for the length of the test body. It ends before TearDown runs, so
  // the test waits for its install itself.
  testing::ScopedModelPins whisper_pins(std::move(fixture));
  server.route(fmt::format("/ggerganov/whisper.cpp/resolve/{}/ggml-small.bin", kWhisperRevision),
               testing::file_response(weights));

  ASSERT_EQ(start("whisper-small-metal"), "");
  ASSERT_TRUE(eventually([&] { return entry_gone("whisper-small-metal"); }))
      << read_install_entry("whisper-small-metal")->message.value_or("");
  wait_for_model_installs();
  EXPECT_EQ(testing::read_file(models / "optional" / "whisper-small-metal" / "ggml-small.bin"), weights);
  EXPECT_TRUE(staging_folders(models / "optional").empty());
  EXPECT_EQ(start("whisper-small-metal"), "This model is already installed.");
}

// Where the installation carries ONNX Runtime the diarization model's install fetches its four
// package files and no runtime archive (whose pins it then does not need), and the model counts
// as installed without a copy of the runtime in its folder.
TEST_F(ModelInstallFixture, TheDiarizationModelUsesTheInstallationsOnnxRuntimeAndFetchesOnlyItsPackage) {
  const fs::path library = temp / "vendor" / "libonnxruntime.so";
  testing::write_file(library, "the installation's runtime");
  // The path names a real file, because the installed state depends on its presence, as the last
  // check of this test shows.
  testing::ScopedCarriedRuntimes carried(platform::NativeRuntimes{.onnx_runtime_library = library});
  constexpr std::string_view kPackageRevision = "13579bdf13579bdf13579bdf13579bdf13579bdf";
  ModelPins fixture = *current_model_pins();
  fixture.repositories["Nemotron-3-Diarization-ONNX"] =
      RepositoryPin{"nvidia/Nemotron-3-Diarization-ONNX", std::string(kPackageRevision)};
  // With these pins erased, an install that still wanted the runtime archive would have nothing to
  // check it against.
  for (const char* key :
       {"onnxruntime-osx-arm64-1.28.2.tgz", "onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib",
        "onnxruntime-osx-arm64-1.28.2/LICENSE"}) {
    fixture.files.erase(key);
  }
  std::vector<std::string> targets;
  std::uint64_t package_bytes = 0;
  unsigned seed = 20;
  // The order of this list counts: the requests are later compared with targets as a sequence.
  // Raising the seed per file gives each its own bytes, so a mixed-up file would fail its digest.
  for (const char* name : {"preprocessor_core.onnx", "model.int8.onnx", "constants.npz", "LICENSE"}) {
    const std::string bytes = testing::model_bytes(4096, ++seed);
    fixture.files[fmt::format("Nemotron-3-Diarization-ONNX/{}", name)] =
        FilePin{bytes.size(), testing::sha256_hex(bytes)};
    targets.push_back(fmt::format("/nvidia/Nemotron-3-Diarization-ONNX/resolve/{}/{}", kPackageRevision, name));
    server.route(targets.back(), testing::file_response(bytes));
    package_bytes += bytes.size();
  }
  testing::ScopedModelPins package_pins(std::move(fixture));
  auto plan = build_install_plan(models, kDiarizationModelId);
  ASSERT_TRUE(plan) << plan.error().message;
  // Four files of 4096 bytes make 16384; a larger plan would mean that the runtime archive is
  // still counted.
  EXPECT_EQ(plan->download_bytes, package_bytes);

  ASSERT_EQ(start(kDiarizationModelId), "");
  ASSERT_TRUE(eventually([&] { return entry_gone(kDiarizationModelId); }))
      << read_install_entry(kDiarizationModelId)->message.value_or("");
  wait_for_model_installs();
  std::vector<std::string> fetched;
  for (const testing::RecordedRequest& request : server.requests()) fetched.push_back(request.target);
  EXPECT_EQ(fetched, targets);
  // The expected names are in byte order, where capitals sort first, and nothing else, such as a
  // runtime copy, may be in the folder.
  EXPECT_EQ(testing::names_in(diarization_model_dir(models)),
            (std::vector<std::string>{"LICENSE", "constants.npz", "model.int8.onnx", "preprocessor_core.onnx"}));
  EXPECT_EQ(diarization_model_state(models, WaitForDigest::Yes), InstallCheck::Installed);
  EXPECT_EQ(start(kDiarizationModelId), "This model is already installed.");
  // The package files are untouched, yet the model turns Missing: without its own copy it depends
  // on the installation's library for as long as it is used.
  fs::remove(library);
  EXPECT_EQ(diarization_model_state(models, WaitForDigest::Yes), InstallCheck::Missing);
}

TEST_F(ModelInstallFixture, APunctuationPackageThatIsAlreadyValidOnlyGetsItsAttributionAgain) {
  constexpr std::string_view kPackageRevision = "fedcba9876543210fedcba9876543210fedcba98";
  ModelPins fixture = *current_model_pins();
  fixture.repositories["murmlet-punct-v1"] = RepositoryPin{"Murmlet/murmlet-punct-v1", std::string(kPackageRevision)};
  const fs::path package_folder = models / "punctuation" / "murmlet-punct-v1";
  for (const char* name : {"model.int8.onnx", "tokenizer.json", "punct-config.json"}) {
    // write_model_file yields the pin of what it wrote, so the files on disk and the pins agree
    // from the start.
    fixture.files[fmt::format("murmlet-punct-v1/{}", name)] =
        testing::write_model_file(package_folder / name, std::string("package ") + name);
  }
  // The shared runtime holds the same two pinned files as the speech detector.
  testing::write_model_file(models / "optional" / "sherpa-runtime" / "libonnxruntime.1.28.2.dylib", "library");
  testing::write_model_file(models / "optional" / "sherpa-runtime" / "ONNXRUNTIME-LICENSE", "licence");
  testing::ScopedModelPins package_pins(std::move(fixture));
  PunctuationPackage package = punctuation_package(PunctuationModelId::V1);
  // The manifest is generated from the package's file list once the new pins are in force, then
  // stored beside the files it describes.
  auto manifest = punctuation_manifest_text(PunctuationModelId::V1, package.files);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  testing::write_file(package_folder / "manifest.json", *manifest);
  // Guards the premise of the test: if the package did not count as installed, the run below would
  // take the download path instead.
  ASSERT_EQ(punctuation_package_install_state(PunctuationModelId::V1, models, WaitForDigest::Yes),
            InstallCheck::Installed);

  {
    auto table = lock_install_state();
    (**table)["murmlet-punct-v1"] = InstallEntry{.cancel_flag = std::make_shared<std::atomic<bool>>(false)};
  }
  auto busy = begin_busy_work(BusyKind::ModelInstallation);
  ASSERT_TRUE(busy.has_value());
  run_model_install(models, "murmlet-punct-v1", std::move(*busy), std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(entry_gone("murmlet-punct-v1")) << read_install_entry("murmlet-punct-v1")->message.value_or("");
  EXPECT_TRUE(server.requests().empty());
  // The test wrote neither NOTICE nor the licence text, so their presence shows that the run
  // created them. The revision in NOTICE is the one pinned above.
  EXPECT_TRUE(testing::read_file(package_folder / "NOTICE")
                  .starts_with("Murmlet Punctuation\n\nModel revision: " + std::string(kPackageRevision)));
  EXPECT_TRUE(fs::exists(package_folder / "LICENSE-CC-BY-SA-4.0.txt"));
  EXPECT_TRUE(staging_folders(models / "punctuation").empty());
  EXPECT_TRUE(staging_folders(models / "optional").empty());
}

TEST_F(ModelInstallFixture, TheSetupQueueStepStartsOnlyWhatWasNotQueued) {
  serve_model(kTrickle);
  // With true, for a model that is already queued, the call succeeds without starting anything, so
  // no entry appears.
  auto queued = install_model_for_setup(*runtime, kSpeechModel, true);
  ASSERT_TRUE(queued.has_value()) << queued.error().message;
  EXPECT_TRUE(entry_gone(kSpeechModel));
  {
    // Dictation that is listening blocks a start with the same words as a meeting recording does.
    auto state = lock(runtime->app_state);
    (**state).state = DictationState::Listening;
  }
  auto refused = install_model_for_setup(*runtime, kSpeechModel, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Finish recording before changing models.");
  {
    auto state = lock(runtime->app_state);
    (**state).state = DictationState::Idle;
  }
  auto started = install_model_for_setup(*runtime, kSpeechModel, false);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  // The slow decoder keeps the entry in place for this check, and TearDown ends the download that
  // is still running.
  EXPECT_FALSE(entry_gone(kSpeechModel));
}

TEST_F(ModelInstallFixture, ServesTheModelCommandsOnTheControlSocket) {
  serve_model();
  // Dispatch reaches the fixture's runtime through this callback, so commands and direct calls
  // share one state.
  CliApp app{.managed_runtime = [this] { return runtime; }};
  auto started = dispatch_cli_request(app, "start_model_install", json::Value{{"id", kSpeechModel}});
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE((*started)["models"].is_array());
  EXPECT_TRUE(eventually([&] { return entry_gone(kSpeechModel); }));
  // The first request sets off the digest check of the new files; the second, after the wait, can
  // report installed.
  ASSERT_TRUE(dispatch_cli_request(app, "get_model_library", nullptr).has_value());
  wait_for_model_verification_idle();
  auto library = dispatch_cli_request(app, "get_model_library", nullptr);
  ASSERT_TRUE(library.has_value());
  // Stays false when the row is absent, so a model missing from the answer fails the test too.
  bool installed = false;
  for (const json::Value& row : (*library)["models"]) {
    if (row["id"] == kSpeechModel) installed = row["state"] == "installed";
  }
  EXPECT_TRUE(installed);

  auto missing = dispatch_cli_request(app, "cancel_model_install", json::Value::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("Argument `id`: ")) << missing.error().message;

  auto catalog = download_license_catalog();
  ASSERT_TRUE(catalog.has_value());
  // Relies on the ffmpeg group being the last of the catalog; the id comparison below fails if the
  // order changes.
  const LicenseGroup& ffmpeg = (*catalog)->groups.back();
  auto pending = dispatch_cli_request(app, "get_download_requirements", json::Value{{"ids", {"ffmpeg"}}});
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["id"], ffmpeg.id);
  auto acknowledged = dispatch_cli_request(
      app, "acknowledge_download_terms",
      json::Value{{"acknowledgments", json::Value::array({json::Value::array({ffmpeg.id, ffmpeg.version})})}});
  ASSERT_TRUE(acknowledged.has_value()) << acknowledged.error().message;
  EXPECT_EQ((*acknowledged)["settings"]["componentAcknowledgments"][ffmpeg.id], ffmpeg.version);
  auto none = dispatch_cli_request(app, "get_download_requirements", json::Value{{"ids", {"ffmpeg"}}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ModelInstallFixture, ConsentGatedInstallsRefuseOnThisBuildAfterTheGate) {
  CliApp app{.managed_runtime = [this] { return runtime; }};
  // Runs one command both directly and through dispatch, requires the same message from both, and
  // returns it for the caller to compare. If dispatch unexpectedly succeeds there is no error to
  // read, so a fixed word is returned.
  auto both = [&](std::string_view command, std::string_view id) {
    Error direct = command == "consent_install_text_model" ? consent_install_text_model(*runtime, id)
                                                           : consent_install_asr_model(*runtime, id);
    auto socket = dispatch_cli_request(app, command, json::Value{{"id", id}});
    EXPECT_FALSE(socket.has_value());
    if (socket) return std::string("answered");
    EXPECT_EQ(socket.error().message, direct.message) << command << " " << id;
    return direct.message;
  };
  EXPECT_EQ(both("consent_install_text_model", "lfm2.5-1.2b"),
            "LICENSE_ACKNOWLEDGMENT_REQUIRED: Review LFM2.5-1.2B Instruct in Models before downloading.");
  EXPECT_EQ(both("consent_install_asr_model", "whisper-small"),
            "Automatic speech-model install is available only on Windows x64 or Linux x64.");
  // An unknown id gets the platform refusal too, so that check comes before the id is looked up.
  // The CUDA id below is answered differently, which places its refusal earlier still.
  EXPECT_EQ(both("consent_install_asr_model", "no-such-model"),
            "Automatic speech-model install is available only on Windows x64 or Linux x64.");
  EXPECT_TRUE(both("consent_install_asr_model", "whisper-tiny-fp32-cuda").starts_with("Sherpa CUDA runtime"));

  auto catalog = download_license_catalog();
  ASSERT_TRUE(catalog.has_value());
  // Taken by position, so the assertion on the id stops the test if the catalog's order changes.
  const LicenseGroup& lfm = (*catalog)->groups[4];
  ASSERT_EQ(lfm.id, "lfm2.5-1.2b");
  const Acknowledgment acknowledgment{lfm.id, lfm.version};
  ASSERT_TRUE(acknowledge_download_terms(*runtime, {}, std::span(&acknowledgment, 1)).has_value());
  // With the licence acknowledged, the same call gets one step further and meets the platform
  // refusal.
  EXPECT_EQ(both("consent_install_text_model", "lfm2.5-1.2b"),
            "Automatic text-model install is available only on 64-bit Windows.");
  {
    HeldSelection other;
    ASSERT_TRUE(other.held());
    // The busy refusal outranks the platform one for both commands, even where the id is a text
    // model given to the speech command.
    for (const char* command : {"consent_install_text_model", "consent_install_asr_model"}) {
      EXPECT_EQ(both(command, "lfm2.5-1.2b"),
                "A model is being installed. Wait for it to finish before changing models.");
    }
  }
  {
    // Only the time is removed while the accepted version stays, which is enough for the terms to
    // count as not accepted.
    auto state = lock(runtime->app_state);
    (**state).settings.terms_accepted_at.reset();
  }
  for (const char* command : {"consent_install_text_model", "consent_install_asr_model"}) {
    EXPECT_EQ(both(command, "whisper-small"), "TERMS_REQUIRED: Open Murmlet and review the Terms of Use to continue.");
  }
}

}  // namespace
}  // namespace murmlet
