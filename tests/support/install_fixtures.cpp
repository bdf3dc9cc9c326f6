#include "support/install_fixtures.h"

#include <fmt/format.h>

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

ScopedInstallEntry::ScopedInstallEntry(std::string install_id, std::uint64_t total_bytes) : id(std::move(install_id)) {
  auto guard = lock_install_state();
  (**guard)[id] = InstallEntry{.total_bytes = total_bytes};
}

ScopedInstallEntry::~ScopedInstallEntry() {
  if (auto guard = lock_install_state()) (**guard).erase(id);
  set_install_item_label(id, std::nullopt);
}

InstallEntry ScopedInstallEntry::entry() const { return read_install_entry(id).value_or(InstallEntry{}); }

}  // namespace murmlet::testing
