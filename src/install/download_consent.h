#pragma once
// The download licence catalog and the user's consent to it. Some downloads carry terms of other
// makers (NVIDIA's CUDA components, the LFM Open License, FFmpeg's LGPL) that must be accepted
// before anything is fetched. The catalog, compiled into the program, groups those downloads;
// consent is stored in the settings as the acknowledged terms version of each group, and every
// download path passes ensure_download_licences_acknowledged first.
//
// Groups for another platform ("windows") stay in the catalog: never required here, refused
// when acknowledged.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "json/json_decode.h"
#include "shell/events.h"
#include "store/settings.h"

namespace murmlet {

// The platform word of this build's groups.
inline constexpr std::string_view kLicencePlatform = "macos";

struct LicenseComponent {
  std::string name;
  std::string version;
};

struct LicenseLink {
  std::string label;
  std::string url;
};

struct LicenseGroup {
  std::string id;
  std::string version;  // 64 lower-case hexadecimal digits; consent counts only for exactly this
  std::vector<std::string> models;
  std::string platform;  // "all", "macos" or "windows"
  std::string title;
  std::string summary;
  std::string checkbox;
  std::vector<LicenseComponent> components;
  std::vector<LicenseLink> links;
};

struct DownloadLicenseCatalog {
  std::vector<LicenseGroup> groups;  // in the order of every result
};

struct Acknowledgment {
  std::string id;
  std::string version;
};

// The compiled-in catalog, parsed once for the whole process. A parse failure is kept: every
// call answers "Cannot read download license information: " and the parser's message.
Result<const DownloadLicenseCatalog*> download_license_catalog();

// Parses catalog text; the loader above uses it on the built-in text.
Result<DownloadLicenseCatalog> parse_download_license_catalog(std::string_view text);

// The groups, in catalog order, that still need consent for a download of `model_ids` on
// `platform`: the group applies to the platform, names one of the ids, and its stored
// acknowledgment is missing or of another version.
std::vector<const LicenseGroup*> license_groups_matching(std::span<const LicenseGroup> groups,
                                                         std::span<const std::string> model_ids,
                                                         std::string_view platform, const Settings& settings);

// A group with its nine keys in declared order.
json::Record license_group_json(const LicenseGroup& group);

// An argument record of `acknowledge_download_terms`: an object with `id` and `version` (other
// keys ignored), or an array of the two strings in that order.
json::Decoded<Acknowledgment> decode_acknowledgment(const json::Value& value);

// Command `open_download_license`: opens link `index` of group `group` in the browser, whatever
// the group's platform. Blocking (it starts the opener).
Result<void> open_download_license(std::string_view group, std::uint64_t index);

}  // namespace murmlet
