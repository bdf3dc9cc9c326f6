/*
 * Turns a set of model pins into a JSON document and back, so that a file named in the environment
 * can carry them from one process to another. Reading is switched on by MURMLET_TEST_PINS_OVERRIDE
 * at compile time; without it the override answers nothing and leaves the environment alone.
 * Writer and reader each spell out the key names, so a key changed in one must change in the
 * other.
 */
#include "models/test_pins_override.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace murmlet {
namespace {

using Json = nlohmann::json;

#ifdef MURMLET_TEST_PINS_OVERRIDE
constexpr bool kEnabled = true;
#else
constexpr bool kEnabled = false;
#endif

std::optional<ModelPins> read_document(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // leaves at the next line, as an array would.
  Json document = Json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  try {
    ModelPins pins;
    // An absent key or a value of the wrong type throws, so one defect drops the whole document
    // instead of leaving pins half filled.
    const Json& hosts = document.at("hosts");
    // Passed by position, so this order is tied to the declaration of DownloadHosts.
    pins.hosts = DownloadHosts{hosts.at("hub"),
                               hosts.at("hub_domain"),
                               hosts.at("hub_short_domain"),
                               hosts.at("code_host"),
                               hosts.at("code_user_content_domain"),
                               hosts.at("code_raw_content_host"),
                               hosts.at("moonshine_download")};
    for (const auto& [key, value] : document.at("repositories").items()) {
      pins.repositories.emplace(key, RepositoryPin{value.at("repository"), value.at("revision")});
    }
    for (const auto& [key, value] : document.at("files").items()) {
      pins.files.emplace(key, FilePin{value.at("size_bytes"), value.at("sha256")});
    }
    pins.windows_package_identities = document.at("windows_package_identities");
    return pins;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool test_pins_override_enabled() { return kEnabled; }

std::optional<ModelPins> test_model_pins_override() {
  // Outside a template the discarded branch is still compiled, so builds without the override keep
  // checking it.
  if constexpr (!kEnabled) {
    return std::nullopt;
  } else {
    const char* path = std::getenv(std::string(kTestModelPinsVariable).c_str());
    if (path == nullptr || *path == '\0') return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return read_document(text.str());
  }
}

std::string test_model_pins_document(const ModelPins& pins) {
  Json hosts = {{"hub", pins.hosts.hub},
                {"hub_domain", pins.hosts.hub_domain},
                {"hub_short_domain", pins.hosts.hub_short_domain},
                {"code_host", pins.hosts.code_host},
                {"code_user_content_domain", pins.hosts.code_user_content_domain},
                {"code_raw_content_host", pins.hosts.code_raw_content_host},
                {"moonshine_download", pins.hosts.moonshine_download}};
  // Starting from an object makes an empty map come out as {} and not as null.
  Json repositories = Json::object();
  for (const auto& [key, pin] : pins.repositories) {
    repositories[key] = {{"repository", pin.repository}, {"revision", pin.revision}};
  }
  Json files = Json::object();
  for (const auto& [key, pin] : pins.files) files[key] = {{"size_bytes", pin.size_bytes}, {"sha256", pin.sha256}};
  Json document = {{"hosts", hosts},
                   {"repositories", repositories},
                   {"files", files},
                   {"windows_package_identities", pins.windows_package_identities}};
  return document.dump();
}

}  // namespace murmlet
