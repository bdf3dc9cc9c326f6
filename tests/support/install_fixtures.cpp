/*
 * Sets up what an install test needs and clears it away afterwards. Downloads are steered by the
 * returned environment, detector files are written and pinned together, and entries live in the
 * shared install-state table, which is reached through its lock.
 */
#include "support/install_fixtures.h"

#include <fmt/format.h>

#include "install/install_start.h"
#include "models/speech_model_tables.h"
#include "support/model_fixtures.h"

namespace murmlet::testing {

const std::vector<std::string>& fixture_served_hosts() {
  static const std::vector<std::string> hosts = {"hub.test", "code.test", "raw.codecontent.test",
                                                 "objects.codecontent.test"};
  return hosts;
}

DownloadEnvironment loopback_download_environment(const TestCertificates& certificates, std::uint16_t port) {
  DownloadEnvironment environment{.certificate_authority_file = certificates.authority_file.string()};
  // Every host name and port goes to the test's server, so nothing can leave the machine.
  environment.connect_overrides.push_back(fmt::format("::127.0.0.1:{}", port));
  return environment;
}

void pin_installed_speech_detector(ModelPins& pins, const std::filesystem::path& models) {
  const std::filesystem::path vad = speech_vad_dir(models);
  // The keys carry the release folder's path, while the files lie flat in the detector's folder.
  pins.files["onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib"] =
      write_model_file(vad / "libonnxruntime.1.28.2.dylib", "library");
  pins.files["onnxruntime-osx-arm64-1.28.2/LICENSE"] = write_model_file(vad / "ONNXRUNTIME-LICENSE", "licence");
  pins.files["silero_vad.onnx"] = write_model_file(vad / "silero_vad.onnx", "detector");
}

void end_model_installs() {
  if (auto table = lock_install_state()) {
    for (auto& [id, entry] : **table) {
      if (entry.cancel_flag) entry.cancel_flag->store(true);
    }
  }
  // The guard's scope has closed, so an install that needs the table to finish can still lock it.
  wait_for_model_installs();
  if (auto table = lock_install_state()) (**table).clear();
}

// Replaces an entry already under this id; the destructor erases it without restoring the old one.
ScopedInstallEntry::ScopedInstallEntry(std::string install_id, std::uint64_t total_bytes) : id(std::move(install_id)) {
  auto guard = lock_install_state();
  (**guard)[id] = InstallEntry{.total_bytes = total_bytes};
}

ScopedInstallEntry::~ScopedInstallEntry() {
  if (auto guard = lock_install_state()) (**guard).erase(id);
  // Runs after the guard is released.
  set_install_item_label(id, std::nullopt);
}

// Gives a default entry when the id has left the table, as after end_model_installs.
InstallEntry ScopedInstallEntry::entry() const { return read_install_entry(id).value_or(InstallEntry{}); }

}  // namespace murmlet::testing
