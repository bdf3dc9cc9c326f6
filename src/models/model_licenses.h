#pragma once
// The model licence catalog: the licence name and the address of the licence text of every
// catalog model, compiled into the program, the command that opens a model's licence page and
// the one that opens a punctuation package's page on the model hub.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace murmlet {

struct ModelLicenseEntry {
  std::vector<std::string> catalog_ids;
  std::string kind;  // only "model" entries are used
  std::string license;
  std::string license_url;
};

struct ModelLicenseCatalog {
  std::vector<ModelLicenseEntry> components;
};

// The compiled-in catalog, parsed once for the whole process. A parse failure is kept: every
// call answers "Cannot read the model license catalog: " and the parser's message.
Result<const ModelLicenseCatalog*> model_license_catalog();

Result<ModelLicenseCatalog> parse_model_license_catalog(std::string_view text);

// The address that `open_model_license` opens for `id` in `catalog`: the Creative Commons
// BY-SA 4.0 legal code for the two punctuation packages (the catalog is not consulted), else
// the first "model" entry that lists the id, when its address is a plain https one with a host
// and its licence has a name.
Result<std::string> model_license_address(const Result<const ModelLicenseCatalog*>& catalog, std::string_view id);

// Command `open_model_license`. Blocking (it starts the opener).
Result<void> open_model_license(std::string_view id);

// The hub page of a punctuation package: "https://" + the pinned hub host + "/Murmlet/" + the id.
std::string punctuation_model_page_address(std::string_view package_id);

// Command `open_punctuation_model_page`. With `id`, that package's page ("Unknown punctuation
// package." for any other text, and nothing is opened); without, the v1 page only when v1 is the
// usable package under `models_root`, else the v2 page. Blocking (it verifies the packages and
// starts the opener).
Result<void> open_punctuation_model_page(const std::filesystem::path& models_root,
                                         const std::optional<std::string>& id);

}  // namespace murmlet
