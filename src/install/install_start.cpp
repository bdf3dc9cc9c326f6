#include "install/install_start.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/overloaded.h"
#include "base/threads.h"
#include "install/install_dispatch.h"
#include "install/install_state.h"
#include "install/model_catalog.h"
#include "models/catalog_entry.h"
#include "models/diarization_model.h"
#include "models/installed_models.h"
#include "models/model_folders.h"
#include "models/punctuation_package.h"
#include "models/speech_model_tables.h"
#include "models/text_models.h"
#include "platform/files.h"
#include "resources/model_selection.h"
#include "resources/resource_state.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallStateLockFailed = "Install state lock failed.";

// Install threads run on after their start returns. They are kept here so that the quit (and a
// test) can wait for them, and a finished one is joined by the next start.
struct InstallThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

struct InstallThreads {
  std::mutex mutex;
  std::vector<InstallThread> threads;
};

// Never destroyed: an install still running when the program exits ends with the process, and a
// destroyed registry would end the program on a thread that was never joined.
InstallThreads& install_threads() {
  static InstallThreads& threads = *new InstallThreads;
  return threads;
}

void join_ended_install_threads() {
  InstallThreads& registry = install_threads();
  std::vector<InstallThread> ended;
  {
    std::lock_guard hold(registry.mutex);
    std::erase_if(registry.threads, [&](InstallThread& item) {
      if (!item.ended->load(std::memory_order_acquire)) return false;
      ended.push_back(std::move(item));
      return true;
    });
  }
  for (InstallThread& item : ended) item.thread.join();
}

// The installed-file check of the model, waiting for digests. The ids that install as files of
// their own are checked as a text model's, which finds them missing.
InstallCheck installed_check_before_start(const fs::path& root, std::string_view id) {
  constexpr WaitForDigest wait = WaitForDigest::Yes;
  std::optional<CatalogEntry> entry = find_catalog_entry(id);
  if (!entry) return text_model_install_state(root, id, wait);
  return std::visit(
      Overloaded{
          [&](const GranitePackageEntry&) {
    return granite_package_verified(root, wait); },
          [&](const DiarizationPackageEntry&) {
    return diarization_model_state(root, wait); },
          [&](const PunctuationPackageEntry& entry) {
    return punctuation_package_install_state(entry.package, root, wait);
          },
          [&](const WhisperMetalModel&) {
    return check_catalog_model_files(root, id, wait); },
          [&](const GgufSpeechModel&) {
    return qwen3_gguf_install_state(root, id, wait); },
          [&]<class Entry>(const Entry&)
            requires OneOf<Entry, TextModelDescriptor, LocalRulesEntry, MoonshineModelEntry, OptionalSherpaModel,
                           OptionalWhisperModel, GpuSpeechModel>
          { return text_model_install_state(root, id, wait);
}
,
}  // namespace
,
      *entry);
}  // namespace murmlet

}  // namespace

std::optional<std::string> sherpa_cuda_download_notice(const fs::path& models_root, std::string_view id) {
  if (!find_cuda_speech_model(id)) return std::nullopt;
  if (check_gpu_runtime_files(models_root, WaitForDigest::Yes) == InstallCheck::Installed) return std::nullopt;
  return "Sherpa CUDA runtime downloads are paused until an ASR-only build without GPL text-to-speech libraries is "
         "available. Use a CPU speech model, Qwen3-ASR Q8 CUDA, or an already installed runtime.";
}

Result<void> start_model_install_worker(const fs::path& models_root, std::string_view id) {
  if (auto notice = sherpa_cuda_download_notice(models_root, id)) return fail(*notice);
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::ModelInstallation));
  if (!available_on_this_mac(id)) {
    // An id the catalog does not know is no model of another platform: telling the user to
    // choose another kind of model would hide the typing mistake.
    if (!find_catalog_entry(id)) return fail(not_installable_model_message(id));
    return fail(std::string(kNotAvailableOnThisMacMessage));
  }
  auto selection = try_lock_selection_state();
  if (!selection) return fail(std::string(kModelAlreadyInstallingMessage));
  {
    auto table = lock_install_state();
    if (!table) return fail(std::string(kInstallStateLockFailed));
    for (const auto& [other, entry] : **table) {
      if (is_active_install_phase(entry.phase)) return fail(std::string(kModelAlreadyInstallingMessage));
    }
  }
  InstallPlan plan = MURMLET_TRY(build_install_plan(models_root, id));
  if (platform::exists_as_entry(plan.target_dir) &&
      installed_check_before_start(models_root, id) == InstallCheck::Installed) {
    return fail("This model is already installed.");
  }
  {
    auto table = lock_install_state();
    if (!table) return fail(std::string(kInstallStateLockFailed));
    (**table)[std::string(id)] = InstallEntry{
        .message = std::nullopt,
        .cancel_flag = std::make_shared<std::atomic<bool>>(false),
        .done_bytes = 0,
        .total_bytes = plan.download_bytes,
        .phase = InstallPhase::Downloading,
    };
  }
  InstallCancelFlag cancel;
  {
    auto table = lock_install_state();
    if (table) cancel = install_cancel_flag(*table, id);
    if (!cancel) return fail("Install state was lost.");
  }

  join_ended_install_threads();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::string name = "model-install-" + std::string(id);
  auto thread = spawn_named_thread(
      name, [root = models_root, install_id = std::string(id), busy = std::move(busy), cancel, ended]() mutable {
        run_model_install(root, install_id, std::move(busy), std::move(cancel));
        ended->store(true, std::memory_order_release);
      });
  if (!thread) {
    std::string text = "Cannot start the install worker: " + thread.error().message;
    set_install_state(id, InstallPhase::Failed, text);
    return fail(std::move(text));
  }
  std::lock_guard hold(install_threads().mutex);
  install_threads().threads.push_back(InstallThread{std::move(*thread), std::move(ended)});
  return ok();
}

void wait_for_model_installs() {
  InstallThreads& registry = install_threads();
  std::vector<InstallThread> all;
  {
    std::lock_guard hold(registry.mutex);
    all = std::move(registry.threads);
    registry.threads.clear();
  }
  for (InstallThread& item : all) item.thread.join();
}

}  // namespace murmlet
