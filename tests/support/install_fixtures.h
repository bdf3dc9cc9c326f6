#pragma once
// What install tests share: an install-state entry for the install under test, and a download
// environment that sends every host name of the fixture pins to the loopback HTTPS server.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "install/install_state.h"
#include "install/model_download.h"
#include "models/model_pins.h"
#include "support/https_server.h"

namespace murmlet::testing {

// The fixture hosts (fixture_download_hosts) that install tests serve.
const std::vector<std::string>& fixture_served_hosts();

// Trusts the test authority and resolves every host and port to the server on 127.0.0.1.
DownloadEnvironment loopback_download_environment(const TestCertificates& certificates, std::uint16_t port);

// Writes the speech detector's files into the models folder `models`, as an earlier install
// left them, and pins them in `pins`.
void pin_installed_speech_detector(ModelPins& pins, const std::filesystem::path& models);

// Cancels every install still running, waits for all of them to end and empties the table, so
// that nothing writes into a test's folders once they go.
void end_model_installs();

// An entry in the install-state table for one test, removed afterwards.
struct ScopedInstallEntry {
  explicit ScopedInstallEntry(std::string install_id, std::uint64_t total_bytes = 0);
  ~ScopedInstallEntry();
  ScopedInstallEntry(const ScopedInstallEntry&) = delete;
  ScopedInstallEntry& operator=(const ScopedInstallEntry&) = delete;
  InstallEntry entry() const;
  std::string id;
};

}  // namespace murmlet::testing
