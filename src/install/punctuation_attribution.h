#pragma once
// The attribution that must travel with an installed punctuation package: the full legal code of
// the Creative Commons Attribution-ShareAlike 4.0 licence of its weights and the package's notice.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "models/punctuation_package.h"

namespace murmlet {

inline constexpr std::string_view kPunctuationLicenceFileName = "LICENSE-CC-BY-SA-4.0.txt";
inline constexpr std::string_view kPunctuationNoticeFileName = "NOTICE";

// The licence's legal code, as Creative Commons publishes it in plain text.
std::string_view cc_by_sa_4_legal_code();

// The NOTICE text of a package at its pinned revision.
std::string punctuation_notice(const PunctuationPackage& package);

// Writes both files into the installed package folder of `id`, creating or truncating each. A
// path that is a link, a folder or anything else but a regular file is never written through.
Result<void> write_punctuation_attribution(const std::filesystem::path& models_root, std::string_view id);

}  // namespace murmlet
