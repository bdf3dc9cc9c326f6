#pragma once
// Staging folders of installs and their activation.
//
// An install never writes into a final folder: it downloads into a staging folder beside it,
// proves the files, and then moves the staging folder into place with one rename. A folder that
// is already there is moved aside first and moved back when the rename fails.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace murmlet {

// The staging folder of an install of `kind` (a model kind or id) for `final_folder`: beside it,
// named ".install-<kind>-<random id>". Nothing is created.
std::filesystem::path staging_folder_beside(const std::filesystem::path& final_folder, std::string_view kind);

// "Cannot back up the existing <label>: <error>", when the folder in the way cannot be moved aside.
std::string cannot_back_up_existing(std::string_view label, std::string_view error);

// Moves `staged_folder` to `final_folder`, both of which must lie inside `models_root`. An
// existing final folder is renamed to "<name>.backup-<8 hexadecimal digits>" first, removed after
// the swap, and put back when the swap fails. `label` names the contents in messages
// ("llama.cpp speech model", "punctuation model").
Result<void> activate_staged_folder(const std::filesystem::path& models_root,
                                    const std::filesystem::path& staged_folder,
                                    const std::filesystem::path& final_folder, std::string_view label);

}  // namespace murmlet
