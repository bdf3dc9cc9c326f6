#pragma once
// Readers of control-socket request arguments. `args` holds arguments only when it is an
// object; a missing argument and a JSON null are the same. Every failure reads
// "Argument `{name}`: {reason}".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_settings.h"
#include "json/json.h"
#include "meetings/meeting_ai.h"
#include "base/result.h"
#include "install/download_consent.h"
#include "store/settings.h"
#include "dictation/learning.h"
#include "dictation/vocabulary.h"

namespace murmlet {

Result<std::string> read_string_argument(const json::Value& args, std::string_view name);
Result<std::optional<std::string>> read_optional_string_argument(const json::Value& args, std::string_view name);
Result<bool> read_flag_argument(const json::Value& args, std::string_view name);
Result<std::optional<bool>> read_optional_flag_argument(const json::Value& args, std::string_view name);
Result<std::vector<std::string>> read_ids_argument(const json::Value& args);
// `limit`: absent or a non-negative integer; 50 when absent.
Result<std::uint64_t> read_limit_argument(const json::Value& args);
Result<std::optional<std::uint64_t>> read_result_session_id_argument(const json::Value& args);
Result<std::uint64_t> read_required_result_session_id_argument(const json::Value& args);
// `profile`: a setup profile name, as a string or as an object whose one key is the name.
Result<SetupProfile> read_setup_profile_argument(const json::Value& args);
Result<Settings> read_settings_argument(const json::Value& args);
// `preset` of generate_notes.
Result<NotesPreset> read_notes_preset_argument(const json::Value& args);
// `settings` of save_ai_settings.
Result<AiSettings> read_ai_settings_argument(const json::Value& args);
// `entries` of save_vocabulary: a list of vocabulary entries, required.
Result<std::vector<VocabularyEntry>> read_vocabulary_entries_argument(const json::Value& args);
// `entries` of save_learning: a list of learned entries, each key defaulted as in the file.
Result<std::vector<LearnedEntry>> parse_learned_entries_arg(const json::Value& args);
Result<std::vector<Acknowledgment>> read_acknowledgments_argument(const json::Value& args);

}  // namespace murmlet
