/*
 * Turns answers of the OpenRouter web API into model records, keeps a model policy cache on disk
 * and checks the endpoints of a single model. The list commands fetch the model list, write the
 * policy cache from it and then read the records from that same document. Readers of remote JSON
 * drop entries that do not fit, whereas the reader of the cache file gives up on the whole file at
 * the first bad member. The lookup functions answer from an already loaded cache, and recommended
 * efforts can fall back to a built-in table. Failed cache writes are ignored by the callers here,
 * so a command can succeed while the old file stays in place.
 */
#include "ai/ai_catalog.h"

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <utility>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "platform/url_parts.h"
#include "store/openrouter_model_id.h"

namespace murmlet {

namespace {

// Limits are in bytes, not characters. Passing one has a local effect in most cases: a long name
// falls back to the id, a long price or description is dropped, long words and modalities are
// skipped, and surplus parameters or efforts are cut off. Too many recommendations, however,
// refuse the whole document.
constexpr std::size_t kMaxNameBytes = 240;
constexpr std::size_t kMaxModalityBytes = 40;
constexpr std::size_t kMaxPriceBytes = 40;
constexpr std::size_t kMaxWordBytes = 24;
constexpr std::size_t kMaxSupportedParameters = 64;
constexpr std::size_t kMaxSupportedEfforts = 8;
constexpr std::size_t kMaxRecommendations = 32;
constexpr std::size_t kMaxDescriptionBytes = 240;

// The value reached by walking object members only; our pointers name members, never indices.
const json::Value* member_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  // The result points into the caller's document, so it is valid while that document lives
  // unchanged. A missing member and a non-object on the way both give null, which lets callers
  // test once after a whole path.
  const json::Value* at = &value;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(std::string(key));
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// Null stands for a missing member as well as for one of another type. An empty string still gives
// a non-null pointer, so callers that mind emptiness test for it themselves.
const std::string* string_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = member_at(value, path);
  return at != nullptr && at->is_string() ? at->get_ptr<const std::string*>() : nullptr;
}

// A request parameter or effort word: 1 to 24 bytes of ASCII letters, digits, "_" and "-".
bool is_policy_word(std::string_view text) {
  if (text.empty() || text.size() > kMaxWordBytes) return false;
  // Plain ASCII ranges are used because isalnum depends on the process locale.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Optional sign, digits with an optional fraction (or a fraction alone), optional exponent.
// Keeps out what a general float reader would also take: "inf", "nan", hexadecimal forms.
bool is_plain_decimal(std::string_view text) {
  // The cursor is shared: the lambda below moves it past a run of digits and returns the length of
  // the run, so zero means that no digit stood there. For "1.5e-6" the three runs have length 1
  // each and the cursor ends at 6, the size of the text.
  std::size_t at = 0;
  auto digits = [&] {
    std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t whole = digits();
  std::size_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    fraction = digits();
  }
  // One side of the point may be empty, so "5." and ".5" pass, while "." and a lone sign fail.
  if (whole == 0 && fraction == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  // Leftover text refuses the number, for example a trailing space or a second point.
  return at == text.size();
}

// strtod in the "C" locale whatever the process locale is, so a decimal point is always ".".
double parse_plain_decimal(const std::string& text) {
  // Made on the first call and kept for the life of the process. A function-local static is
  // initialised once even when several threads arrive together.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // No end pointer is needed, because read_price has already matched the whole text with
  // is_plain_decimal.
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Returns the price as the server wrote it; the parsed number serves the range check alone, and
// printing it again could change its digits. "0.0000015" comes back as that same text, while "-1"
// has valid syntax but is refused for its sign.
std::optional<std::string> read_price(const json::Value& entry, std::string_view member) {
  const std::string* text = string_at(entry, {"pricing", member});
  if (text == nullptr || text->size() > kMaxPriceBytes || !is_plain_decimal(*text)) return std::nullopt;
  // An exponent can pass the syntax check and still overflow: "1e999" becomes infinity here and is
  // refused by the test below.
  double value = parse_plain_decimal(*text);
  // Negative zero compares equal to zero and is kept.
  if (!std::isfinite(value) || value < 0.0) return std::nullopt;
  return *text;
}

// An unreadable member gives an empty list, which in turn makes read_model_record leave the model
// out. Elements that are not strings or are too long are skipped one by one.
std::vector<std::string> read_input_modalities(const json::Value& entry) {
  std::vector<std::string> modalities;
  const json::Value* input = member_at(entry, {"architecture", "input_modalities"});
  if (input == nullptr || !input->is_array()) return modalities;
  for (const json::Value& element : *input) {
    if (element.is_string() && element.get_ref<const std::string&>().size() <= kMaxModalityBytes) {
      modalities.push_back(element.get<std::string>());
    }
  }
  return modalities;
}

// A model without a readable output list counts as not answering with text, so it stays out of the
// catalog.
bool answers_with_text(const json::Value& entry) {
  const json::Value* output = member_at(entry, {"architecture", "output_modalities"});
  if (output == nullptr || !output->is_array()) return false;
  return std::any_of(output->begin(), output->end(),
                     [](const json::Value& element) { return element.is_string() && element == "text"; });
}

// Gives nothing for a model with a bad id, without text or audio input, or without text output.
// Flaws in the remaining members do not remove the model; they leave a field empty, at its default
// or, for the name, replaced by the id.
std::optional<AiModelRecord> read_model_record(const json::Value& element) {
  const std::string* id = string_at(element, {"id"});
  if (id == nullptr || !is_openrouter_model_id(*id)) return std::nullopt;
  std::vector<std::string> modalities = read_input_modalities(element);
  // A model that takes audio but no text is accepted too, provided that it answers with text.
  bool takes_text_or_audio = std::any_of(modalities.begin(), modalities.end(),
                                         [](const std::string& m) { return m == "text" || m == "audio"; });
  if (!takes_text_or_audio || !answers_with_text(element)) return std::nullopt;

  AiModelRecord record;
  record.id = *id;
  const std::string* name = string_at(element, {"name"});
  // A name that breaks a rule is replaced as a whole rather than trimmed, which also avoids
  // cutting a UTF-8 sequence in half.
  bool usable_name =
      name != nullptr && !name->empty() && name->size() <= kMaxNameBytes && !has_control_character(*name);
  record.name = usable_name ? *name : *id;
  const json::Value* context = member_at(element, {"context_length"});
  // Negative, fractional and textual values are ignored and leave the record's default.
  if (context != nullptr && context->is_number_unsigned()) record.context_length = context->get<std::uint64_t>();
  record.input_modalities = std::move(modalities);
  record.prompt_price = read_price(element, "prompt");
  record.completion_price = read_price(element, "completion");
  record.supported_parameters = read_supported_parameters(element);
  record.training_required = model_requires_training(*id, element);
  return record;
}

json::Record strings_json(const std::vector<std::string>& texts) {
  json::Record array = json::Record::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

// The record reader, both policy tables and has_model_list_data share this test, so they agree on
// which answers count as a model list.
const json::Value* model_list_data(const json::Value& document) {
  const json::Value* data = member_at(document, {"data"});
  return data != nullptr && data->is_array() ? data : nullptr;
}

// The time-out is a parameter because the catalog commands and the policy refresh take theirs from
// different settings; the size cap is common to both.
Result<json::Value> fetch_model_list(OpenRouterRun& run, const OpenRouterSettings& settings,
                                     std::chrono::milliseconds timeout) {
  OpenRouterClient client = MURMLET_TRY(build_openrouter_client(settings, timeout));
  // The list is public: no key goes with it.
  OpenRouterRequest request = new_openrouter_request(client, platform::HttpMethod::get,
                                                     openrouter_api_address(settings, kOpenRouterModelsPath));
  auto answer = send_openrouter_request(run, request, settings.model_list_cap_bytes);
  // The request's failure carries a status as well as a text. Only the text is passed on, so
  // callers of this function cannot tell one status from another.
  if (!answer) return fail(std::move(answer.error().text));
  return std::move(*answer);
}

}  // namespace

// ---- Model catalog ----

json::Record ai_model_record_json(const AiModelRecord& record) {
  // Optional fields without a value are written as null rather than left out, so the set of keys
  // is the same for each record.
  json::Record object = json::Record::object();
  object["id"] = record.id;
  object["name"] = record.name;
  object["contextLength"] = record.context_length;
  object["inputModalities"] = strings_json(record.input_modalities);
  object["promptPrice"] = json::text_or_null(record.prompt_price);
  object["completionPrice"] = json::text_or_null(record.completion_price);
  object["description"] = json::text_or_null(record.description);
  object["reasoningEffort"] = json::text_or_null(record.reasoning_effort);
  object["supportedParameters"] = strings_json(record.supported_parameters);
  object["trainingRequired"] = record.training_required;
  return object;
}

json::Record ai_model_records_json(const std::vector<AiModelRecord>& records) {
  json::Record array = json::Record::array();
  for (const AiModelRecord& record : records) array.push_back(ai_model_record_json(record));
  return array;
}

Result<json::Value> fetch_openrouter_models(OpenRouterRun& run, const OpenRouterSettings& settings) {
  return fetch_model_list(run, settings, settings.catalog_models_timeout);
}

// Works in three steps: filter the entries, order them by lowercase name and then by id, and drop
// neighbouring repeats. A list above the entry limit is refused whole, not cut short.
Result<std::vector<AiModelRecord>> read_ai_model_records(const json::Value& document) {
  const json::Value* data = model_list_data(document);
  if (data == nullptr || data->size() > kMaxCatalogEntries) return fail(std::string(kInvalidModelListText));

  std::vector<AiModelRecord> records;
  for (const json::Value& element : *data) {
    if (auto record = read_model_record(element)) records.push_back(std::move(*record));
  }

  // Lowercase names are computed once here, not in the comparison, which runs many times. keys[i]
  // belongs to records[i], so the records must keep their places until the order is known.
  std::vector<std::string> keys;
  keys.reserve(records.size());
  for (const AiModelRecord& record : records) keys.push_back(unicode_lowercase(record.name));
  // Positions are sorted instead of records, which keeps both vectors aligned. For the names
  // "beta" and "Alpha" the keys are "beta" and "alpha", and the order becomes 1, 0.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A stable sort leaves entries with equal key and id in document order, so the first of them is
  // the one kept below.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // std::string compares as unsigned bytes, which is UTF-8 byte order.
    if (int by_name = keys[a].compare(keys[b]); by_name != 0) return by_name < 0;
    return records[a].id < records[b].id;
  });

  std::vector<AiModelRecord> sorted;
  sorted.reserve(records.size());
  for (std::size_t index : order) {
    // Entries with the same name and id are neighbours by now. The id is compared before its
    // record is moved out on the next line.
    if (!sorted.empty() && sorted.back().id == records[index].id) continue;
    sorted.push_back(std::move(records[index]));
  }
  return sorted;
}

// Serves both the catalog records and the proofreader table, so the two agree on a model's
// parameters. Words refused by is_policy_word are skipped and do not count towards the limit.
std::vector<std::string> read_supported_parameters(const json::Value& entry) {
  std::vector<std::string> names;
  const json::Value* parameters = member_at(entry, {"supported_parameters"});
  if (parameters == nullptr || !parameters->is_array()) return names;
  for (const json::Value& element : *parameters) {
    if (names.size() == kMaxSupportedParameters) break;
    if (element.is_string() && is_policy_word(element.get_ref<const std::string&>())) {
      names.push_back(element.get<std::string>());
    }
  }
  return names;
}

// Looks for a sign of training in the pieces of the id, then in known policy members, then in
// phrases of the name and description. One sign is enough and nothing cancels it: with
// training_required false and a description that contains "may train", the answer is true.
bool model_requires_training(std::string_view id, const json::Value& entry) {
  std::string lower_id = ascii_lowercase(id);
  std::size_t start = 0;
  // The loop runs one step past the end so that the last piece is tested as well.
  // "acme/Foo-Training" gives "acme", "foo" and "training", and the third matches.
  // "acme/trainings" does not match, because pieces are compared whole.
  for (std::size_t at = 0; at <= lower_id.size(); ++at) {
    if (at < lower_id.size() && std::string_view("/-:_.").find(lower_id[at]) == std::string_view::npos) continue;
    std::string_view piece = std::string_view(lower_id).substr(start, at - start);
    if (piece == "training" || piece == "contributor") return true;
    start = at + 1;
  }
  if (!entry.is_object()) return false;

  const std::initializer_list<std::string_view> training_paths[] = {
      {"training_required"},       {"trainingRequired"},
      {"data_policy", "training"}, {"data_policy", "training_required"},
      {"privacy", "training"},     {"top_provider", "training"},
  };
  // A value counts when it is true or equals one of three words in exactly this case. False or an
  // unknown word moves on to the next path and does not settle the answer.
  for (auto path : training_paths) {
    const json::Value* value = member_at(entry, path);
    if (value == nullptr) continue;
    if (value->is_boolean() && value->get<bool>()) return true;
    if (value->is_string() && (*value == "required" || *value == "enabled" || *value == "allow")) return true;
  }
  // For these members the word "allow" alone counts; a boolean is passed over, because string_at
  // gives null for it.
  const std::initializer_list<std::string_view> collection_paths[] = {
      {"data_collection"}, {"data_policy", "data_collection"}, {"top_provider", "data_collection"}};
  for (auto path : collection_paths) {
    const std::string* value = string_at(entry, path);
    if (value != nullptr && *value == "allow") return true;
  }

  // These are compared with lowercased text, so a phrase added here must be lowercase too. Unlike
  // the id check this is a substring search: "contributors" matches through "contributor".
  constexpr std::string_view phrases[] = {"contributor",      "used for training", "used to train",   "may train",
                                          "training on your", "training purposes", "train on prompts"};
  for (std::string_view member : {"name", "description"}) {
    const std::string* text = string_at(entry, {member});
    if (text == nullptr) continue;
    std::string lower = unicode_lowercase(*text);
    for (std::string_view phrase : phrases) {
      if (lower.find(phrase) != std::string::npos) return true;
    }
  }
  return false;
}

// ---- Model recommendations ----

namespace {

// The accepted spellings. A recommendation with another effort word stays in the list but loses
// its effort.
constexpr std::string_view kEffortWords[] = {"max", "xhigh", "high", "medium", "low", "minimal", "none"};

// Stands in when the remote recommendations cannot be fetched, and supplies efforts when the cache
// has no effort table. It goes through read_model_recommendations like the remote document, so an
// edit must keep the same version, size and id rules, or the built-in list comes out shorter or
// empty.
constexpr std::string_view kBuiltinRecommendations =
    "{\n"
    "  \"version\": 1,\n"
    "  \"models\": [\n"
    "    { \"id\": \"z-ai/glm-5.3-flash\", \"reasoning\": { \"effort\": \"high\" } },\n"
    "    { \"id\": \"openai/gpt-6-luna\", \"reasoning\": { \"effort\": \"xhigh\" } },\n"
    "    { \"id\": \"anthropic/claude-haiku-5.5\", \"reasoning\": { \"effort\": \"xhigh\" } },\n"
    "    { \"id\": \"openai/gpt-6.1-sol\", \"reasoning\": { \"effort\": \"high\" } },\n"
    "    { \"id\": \"anthropic/claude-sonnet-5.5\", \"reasoning\": { \"effort\": \"medium\" } },\n"
    "    { \"id\": \"google/gemini-3.8-flash\", \"reasoning\": { \"effort\": \"high\" } },\n"
    "    { \"id\": \"x-ai/grok-4.7\", \"reasoning\": { \"effort\": \"high\" } }\n"
    "  ]\n"
    "}\n";

// A text that breaks a rule is dropped while its recommendation stays, so one bad description does
// not cost the user the model.
std::optional<std::string> read_description(const json::Value& element) {
  const std::string* text = string_at(element, {"description"});
  if (text == nullptr || text->empty() || text->size() > kMaxDescriptionBytes) return std::nullopt;
  // A plain-text line: no links, no markup, no controls.
  if (text->find("://") != std::string::npos || text->find_first_of("<>") != std::string::npos) return std::nullopt;
  if (has_control_character(*text)) return std::nullopt;
  return *text;
}

std::optional<std::string> read_effort(const json::Value& element) {
  const std::string* text = string_at(element, {"reasoning", "effort"});
  if (text == nullptr) return std::nullopt;
  for (std::string_view word : kEffortWords) {
    if (*text == word) return std::string(word);
  }
  return std::nullopt;
}

}  // namespace

// Differs from the model list request in that attribution is omitted and the time-out and size cap
// are its own. A failure is not final, because run_list_ai_models then turns to the built-in list.
Result<std::vector<ModelRecommendation>> fetch_model_recommendations(OpenRouterRun& run,
                                                                     const OpenRouterSettings& settings) {
  OpenRouterClient client = MURMLET_TRY(build_openrouter_client(settings, settings.recommendations_timeout));
  OpenRouterRequest request = new_openrouter_request(
      client, platform::HttpMethod::get, model_recommendations_address(settings), OpenRouterAttribution::omitted);
  auto answer = send_openrouter_request(run, request, settings.recommendations_cap_bytes);
  if (!answer) return fail(std::move(answer.error().text));
  return read_model_recommendations(*answer);
}

// A wrong version or a bad list refuses the document, while a bad element is merely skipped.
// Document order is kept, and it becomes the order in which run_list_ai_models lists the models.
Result<std::vector<ModelRecommendation>> read_model_recommendations(const json::Value& document) {
  const json::Value* version = member_at(document, {"version"});
  // The type is tested before the value, so 1.0 and "1" are refused even though they look like the
  // right version.
  if (version == nullptr || !version->is_number_integer() || *version != 1) {
    return fail("unsupported recommendations version");
  }
  const json::Value* models = member_at(document, {"models"});
  if (models == nullptr || !models->is_array() || models->empty() || models->size() > kMaxRecommendations) {
    return fail("invalid recommendations list");
  }
  std::vector<ModelRecommendation> accepted;
  for (const json::Value& element : *models) {
    const std::string* id = string_at(element, {"id"});
    // Ids ending in ":free" are left out at this point, so neither the recommended list nor an
    // effort table made from it contains them.
    if (id == nullptr || !is_openrouter_model_id(*id) || id->ends_with(":free")) continue;
    // A repeated id keeps its first entry. The linear search stays cheap because the list has at
    // most 32 elements.
    bool seen = std::any_of(accepted.begin(), accepted.end(),
                            [&](const ModelRecommendation& earlier) { return earlier.id == *id; });
    if (seen) continue;
    accepted.push_back(ModelRecommendation{*id, read_description(element), read_effort(element)});
  }
  // A document whose elements were all skipped counts as a failure, which sends run_list_ai_models
  // to the built-in list instead of showing nothing.
  if (accepted.empty()) return fail("recommendations list is empty");
  return accepted;
}

std::string_view builtin_model_recommendations_document() { return kBuiltinRecommendations; }

// Parsed on the first call and shared from then on. The reference stays valid until the program
// exits, which lets run_list_ai_models hold it without a copy. A text that did not parse would
// give an empty list, not an error.
const std::vector<ModelRecommendation>& builtin_model_recommendations() {
  static const std::vector<ModelRecommendation> builtin = [] {
    auto document = json::parse_document(kBuiltinRecommendations, json::DuplicateKeys::KeepLast);
    if (!document) return std::vector<ModelRecommendation>{};
    auto read = read_model_recommendations(*document);
    return read ? std::move(*read) : std::vector<ModelRecommendation>{};
  }();
  return builtin;
}

// A model recommended without an effort gets no row, so a lookup gives nothing rather than an
// empty word.
EffortTable recommended_effort_table(const std::vector<ModelRecommendation>& recommendations) {
  EffortTable table;
  for (const ModelRecommendation& recommendation : recommendations) {
    if (recommendation.effort) table[recommendation.id] = *recommendation.effort;
  }
  return table;
}

// ---- Model policy cache ----

WallClock system_wall_clock() {
  // Handing out the clock as a callable lets the cache functions run against another source of
  // time.
  return [] { return std::chrono::system_clock::now(); };
}

std::uint64_t unix_time_seconds(const WallClock& clock) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count. A plain cast would turn -1 into
  // 18446744073709551615 and put the stamp far in the future, so such counts become 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The age is signed because the stamp may lie ahead of the clock: with now 1000 and fetched_at
// 1600 it is -600.
std::int64_t model_policy_age_seconds(const PolicyCache& cache, std::uint64_t now) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Both values are clamped before the cast, since a number above the signed maximum would turn
  // negative. fetched_at can be that large because read_model_policy accepts the full unsigned
  // range.
  auto now_signed = static_cast<std::int64_t>(std::min(now, kMax));
  auto fetched_signed = static_cast<std::int64_t>(std::min(cache.fetched_at, kMax));
  std::int64_t age = 0;
  // Both are non-negative, so only the lower bound can be passed; saturate there.
  if (__builtin_sub_overflow(now_signed, fetched_signed, &age)) age = std::numeric_limits<std::int64_t>::min();
  return age;
}

// A stamp too far in the future is stale as well. Without the second test, a cache written while
// the clock ran ahead would count as fresh until the clock caught up. An age of exactly the limit
// is still fresh.
bool is_model_policy_stale(const PolicyCache& cache, std::uint64_t now) {
  std::int64_t age = model_policy_age_seconds(cache, now);
  return age > kModelPolicyMaxAgeSeconds || age < -kModelPolicyMaxAgeSeconds;
}

std::filesystem::path model_policy_path(const DataStore& store) { return data_root(store) / kModelPolicyFileName; }

// Writes the layout that read_model_policy reads back, so key names and value types have to change
// in both places together.
json::Record model_policy_json(const PolicyCache& cache) {
  json::Record object = json::Record::object();
  object["version"] = cache.version;
  object["fetchedAt"] = cache.fetched_at;
  json::Record models = json::Record::object();
  for (const auto& [id, reasoning] : cache.models) {
    json::Record entry = json::Record::object();
    entry["mandatory"] = reasoning.mandatory;
    entry["defaultEnabled"] = reasoning.default_enabled;
    entry["defaultEffort"] = json::text_or_null(reasoning.default_effort);
    entry["supportedEfforts"] = strings_json(reasoning.supported_efforts);
    // Both branches build a Record because the conditional operator needs one common type.
    entry["maxCompletionTokens"] =
        reasoning.max_completion_tokens ? json::Record(*reasoning.max_completion_tokens) : json::Record(nullptr);
    models[id] = std::move(entry);
  }
  object["models"] = std::move(models);
  json::Record proofreader = json::Record::object();
  for (const auto& [id, policy] : cache.proofreader_models) {
    json::Record entry = json::Record::object();
    entry["supportedParameters"] = strings_json(policy.supported_parameters);
    entry["trainingRequired"] = policy.training_required;
    proofreader[id] = std::move(entry);
  }
  object["proofreaderModels"] = std::move(proofreader);
  // No table and an empty table differ for recommended_effort_for: the first falls back to the
  // built-in efforts, the second answers nothing. The member is therefore left out when there is
  // no table.
  if (cache.recommended_efforts) {
    json::Record efforts = json::Record::object();
    for (const auto& [id, effort] : *cache.recommended_efforts) efforts[id] = effort;
    object["recommendedEfforts"] = std::move(efforts);
  }
  return object;
}

namespace {

// Lenient member readers: a missing member takes its default; a member of the wrong type makes
// the whole file unreadable (nothing).
bool read_bool_member(const json::Value& object, const char* key, bool& out) {
  auto found = object.find(key);
  if (found == object.end()) return true;
  if (!found->is_boolean()) return false;
  out = found->get<bool>();
  return true;
}

bool read_optional_text_member(const json::Value& object, const char* key, std::optional<std::string>& out) {
  auto found = object.find(key);
  // Null counts as missing, because model_policy_json writes null for an absent text.
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// Elements read before a bad one remain in the output, so a caller has to discard it on false, as
// both entry readers do.
bool read_strings_member(const json::Value& object, const char* key, std::vector<std::string>& out) {
  auto found = object.find(key);
  if (found == object.end()) return true;
  if (!found->is_array()) return false;
  for (const json::Value& element : *found) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

// The number is compared with the limit of the target type before it is narrowed. For a 32-bit
// target, 4294967296 is refused instead of wrapping to 0.
template <class T>
bool read_unsigned_member(const json::Value& object, const char* key, T& out) {
  auto found = object.find(key);
  if (found == object.end()) return true;
  if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(found->get<std::uint64_t>());
  return true;
}

std::optional<ModelReasoning> read_reasoning_entry(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  ModelReasoning reasoning;
  if (!read_bool_member(value, "mandatory", reasoning.mandatory) ||
      !read_bool_member(value, "defaultEnabled", reasoning.default_enabled) ||
      !read_optional_text_member(value, "defaultEffort", reasoning.default_effort) ||
      !read_strings_member(value, "supportedEfforts", reasoning.supported_efforts)) {
    return std::nullopt;
  }
  // Null is sorted out first: model_policy_json writes it for an absent limit, and
  // read_unsigned_member would refuse it and make the file unreadable.
  auto tokens = value.find("maxCompletionTokens");
  if (tokens != value.end() && !tokens->is_null()) {
    std::uint32_t count = 0;
    if (!read_unsigned_member(value, "maxCompletionTokens", count)) return std::nullopt;
    reasoning.max_completion_tokens = count;
  }
  return reasoning;
}

std::optional<ProofreaderModelPolicy> read_proofreader_entry(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  ProofreaderModelPolicy policy;
  if (!read_strings_member(value, "supportedParameters", policy.supported_parameters) ||
      !read_bool_member(value, "trainingRequired", policy.training_required)) {
    return std::nullopt;
  }
  return policy;
}

// Shared by the two tables that map an id to an object; the reader passed in turns one value into
// an entry or nothing. One unreadable entry fails the table and with it the whole cache, so a
// partly read table does not reach the lookups.
template <class Entry, class ReadEntry>
bool read_table_member(const json::Value& object, const char* key, std::map<std::string, Entry>& out,
                       ReadEntry read_entry) {
  auto found = object.find(key);
  if (found == object.end()) return true;
  if (!found->is_object()) return false;
  for (auto member = found->begin(); member != found->end(); ++member) {
    std::optional<Entry> entry = read_entry(member.value());
    if (!entry) return false;
    out.emplace(member.key(), std::move(*entry));
  }
  return true;
}

}  // namespace

// Accepts version 1 alone. A file with another version is treated like an absent cache, and a
// later refresh writes a new one in its place.
std::optional<PolicyCache> read_model_policy(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto version = value.find("version");
  if (version == value.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) {
    return std::nullopt;
  }
  PolicyCache cache;
  if (!read_unsigned_member(value, "fetchedAt", cache.fetched_at) ||
      !read_table_member(value, "models", cache.models, read_reasoning_entry) ||
      !read_table_member(value, "proofreaderModels", cache.proofreader_models, read_proofreader_entry)) {
    return std::nullopt;
  }
  // Handled apart from the other tables, because the cache must remember whether the member was
  // there at all and not just whether it had rows.
  auto efforts = value.find("recommendedEfforts");
  if (efforts != value.end() && !efforts->is_null()) {
    if (!efforts->is_object()) return std::nullopt;
    EffortTable table;
    for (auto member = efforts->begin(); member != efforts->end(); ++member) {
      if (!member.value().is_string()) return std::nullopt;
      table.emplace(member.key(), member.value().get<std::string>());
    }
    cache.recommended_efforts = std::move(table);
  }
  return cache;
}

// A file that cannot be read and one with the wrong layout give the same empty answer, so callers
// treat both as having no cache.
std::optional<PolicyCache> load_model_policy_cache(const DataStore& store) {
  Result<json::Value> value = read_confined_data_file(store, model_policy_path(store));
  if (!value) return std::nullopt;
  return read_model_policy(*value);
}

bool has_model_list_data(const json::Value& document) { return model_list_data(document) != nullptr; }

// A model without a reasoning member gets no row, even when it states a token limit, and
// model_reasoning_for then answers nothing for it. Input and output modalities play no part, so
// the table can hold models that the catalog leaves out.
std::map<std::string, ModelReasoning> build_model_reasoning_table(const json::Value& document) {
  std::map<std::string, ModelReasoning> table;
  const json::Value* data = model_list_data(document);
  if (data == nullptr) return table;
  for (const json::Value& element : *data) {
    const std::string* id = string_at(element, {"id"});
    if (id == nullptr || !is_openrouter_model_id(*id)) continue;
    const json::Value* declared = member_at(element, {"reasoning"});
    if (declared == nullptr) continue;
    ModelReasoning reasoning;
    // A reasoning member of another type, such as null, still earns a row; its reasoning fields
    // simply keep their defaults.
    if (declared->is_object()) {
      const json::Value* efforts = member_at(*declared, {"supported_efforts"});
      if (efforts != nullptr && efforts->is_array()) {
        for (const json::Value& effort : *efforts) {
          if (reasoning.supported_efforts.size() == kMaxSupportedEfforts) break;
          if (effort.is_string() && is_policy_word(effort.get_ref<const std::string&>())) {
            reasoning.supported_efforts.push_back(effort.get<std::string>());
          }
        }
      }
      const std::string* default_effort = string_at(*declared, {"default_effort"});
      if (default_effort != nullptr && is_policy_word(*default_effort)) reasoning.default_effort = *default_effort;
      const json::Value* mandatory = member_at(*declared, {"mandatory"});
      // Assigned outright, so a missing member or a value other than a real true counts as false.
      reasoning.mandatory = mandatory != nullptr && mandatory->is_boolean() && mandatory->get<bool>();
      const json::Value* enabled = member_at(*declared, {"default_enabled"});
      reasoning.default_enabled = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
    }
    const json::Value* tokens = member_at(element, {"top_provider", "max_completion_tokens"});
    // Zero is treated as no stated limit. A value too large for 32 bits is capped, not dropped:
    // 5000000000 is stored as 4294967295.
    if (tokens != nullptr && tokens->is_number_unsigned() && tokens->get<std::uint64_t>() >= 1) {
      reasoning.max_completion_tokens = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(tokens->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
    }
    // When an id is repeated, the later entry wins.
    table.insert_or_assign(*id, std::move(reasoning));
  }
  return table;
}

// Unlike the reasoning table, this one gives a row to each valid id it examines, even when the
// model declares no parameters.
std::map<std::string, ProofreaderModelPolicy> build_proofreader_model_table(const json::Value& document) {
  std::map<std::string, ProofreaderModelPolicy> table;
  const json::Value* data = model_list_data(document);
  if (data == nullptr) return table;
  std::size_t examined = 0;
  for (const json::Value& element : *data) {
    // Counts the entries looked at, including those skipped for a bad id, so the limit bounds the
    // work and not just the size of the table.
    if (examined++ == kMaxCatalogEntries) break;
    const std::string* id = string_at(element, {"id"});
    if (id == nullptr || !is_openrouter_model_id(*id)) continue;
    table.insert_or_assign(
        *id, ProofreaderModelPolicy{read_supported_parameters(element), model_requires_training(*id, element)});
  }
  return table;
}

// The path check comes first and the size check before the save, so a refused cache leaves the
// current file as it was.
Result<void> write_model_policy_file(const DataStore& store, const std::filesystem::path& path,
                                     const PolicyCache& cache) {
  MURMLET_TRY_VOID(confine_data_path(store, path));
  std::optional<std::string> text = json::write_pretty(model_policy_json(cache));
  if (!text) return fail("Could not serialize app data.");
  if (text->size() > kDataFileCapBytes) return fail("The data file exceeds the 32 MiB limit.");
  return save_file_atomically(path, *text);
}

namespace {

// Both tables come from one document and share one stamp. The efforts are handed in, because they
// stem from the recommendations and not from the model list.
PolicyCache policy_from_document(const json::Value& document, std::optional<EffortTable> efforts, std::uint64_t now) {
  PolicyCache cache;
  cache.fetched_at = now;
  cache.models = build_model_reasoning_table(document);
  cache.proofreader_models = build_proofreader_model_table(document);
  cache.recommended_efforts = std::move(efforts);
  return cache;
}

// Lets a rewrite that has no new recommendations carry the stored efforts over.
std::optional<EffortTable> efforts_on_disk(const DataStore& store) {
  std::optional<PolicyCache> current = load_model_policy_cache(store);
  return current ? current->recommended_efforts : std::nullopt;
}

}  // namespace

// The efforts passed in replace what the file held, so passing nothing removes the stored table.
// An answer without a model list leaves the file alone instead of emptying its tables.
void rebuild_model_policy(const DataStore& store, const json::Value& document,
                          const std::optional<EffortTable>& efforts, const WallClock& clock) {
  if (!has_model_list_data(document)) return;
  (void)write_model_policy_file(store, model_policy_path(store),
                                policy_from_document(document, efforts, unix_time_seconds(clock)));
}

void refresh_model_policy(const DataStore& store, const json::Value& document, const WallClock& clock) {
  // Tested here as well as in rebuild_model_policy, so that an unusable answer does not cost a
  // read of the cache file.
  if (!has_model_list_data(document)) return;
  rebuild_model_policy(store, document, efforts_on_disk(store), clock);
}

Result<json::Value> fetch_models_for_policy(OpenRouterRun& run, const OpenRouterSettings& settings) {
  return fetch_model_list(run, settings, settings.policy_models_timeout);
}

// Does nothing while a readable cache is fresh. Otherwise it fetches the list and ends in one of
// three ways: cancelled, with the file untouched; a usable list, with new tables; or a failure,
// with the old tables under a new stamp.
void refresh_stale_model_policy(const DataStore& store, const OpenRouterSettings& settings,
                                const std::atomic<bool>& cancel, const WallClock& clock) {
  std::optional<PolicyCache> cache = load_model_policy_cache(store);
  if (cache && !is_model_policy_stale(*cache, unix_time_seconds(clock))) return;

  Result<json::Value> document = run_openrouter_operation<json::Value>(
      cancel, [&](OpenRouterRun& run) { return fetch_models_for_policy(run, settings); });
  // This has to come before the stamping below, or a cancelled attempt would make an old cache
  // count as fresh.
  if (!document && document.error().message == kAiCancelledText) return;

  std::filesystem::path path = model_policy_path(store);
  // Read again because the fetch takes time and the file may have been rewritten meanwhile; the
  // copy loaded at the start could bring back outdated efforts.
  std::optional<PolicyCache> reloaded = load_model_policy_cache(store);
  if (document && has_model_list_data(*document)) {
    std::optional<EffortTable> efforts = reloaded ? reloaded->recommended_efforts : std::nullopt;
    (void)write_model_policy_file(store, path,
                                  policy_from_document(*document, std::move(efforts), unix_time_seconds(clock)));
    return;
  }
  // A failed fetch (or an answer without a model list) keeps the tables but stamps the cache,
  // so that the next attempt waits six hours.
  PolicyCache stamped = reloaded.value_or(PolicyCache{});
  stamped.fetched_at = unix_time_seconds(clock);
  (void)write_model_policy_file(store, path, stamped);
}

// Nothing means that there is no cache or no row for the model. The entry comes back as a copy, so
// it stays usable after the cache is gone.
std::optional<ModelReasoning> model_reasoning_for(const std::optional<PolicyCache>& cache, std::string_view model) {
  if (!cache) return std::nullopt;
  auto found = cache->models.find(std::string(model));
  if (found == cache->models.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> recommended_effort_for(const std::optional<PolicyCache>& cache, std::string_view model) {
  // A cached effort table is final: a model missing from it gets nothing, even if the built-in
  // list has an effort for it. The built-in table answers when the cache or its effort table is
  // absent.
  if (cache && cache->recommended_efforts) {
    auto found = cache->recommended_efforts->find(std::string(model));
    if (found == cache->recommended_efforts->end()) return std::nullopt;
    return found->second;
  }
  // Built at the first fallback and reused afterwards.
  static const EffortTable builtin = recommended_effort_table(builtin_model_recommendations());
  auto found = builtin.find(std::string(model));
  if (found == builtin.end()) return std::nullopt;
  return found->second;
}

std::optional<ProofreaderModelPolicy> proofreader_policy_for(const std::optional<PolicyCache>& cache,
                                                             std::string_view model) {
  if (!cache) return std::nullopt;
  auto found = cache->proofreader_models.find(std::string(model));
  if (found == cache->proofreader_models.end()) return std::nullopt;
  return found->second;
}

// ---- Model list commands ----

namespace {

// The list commands answer until their client time-outs end them; nothing cancels them.
template <class T, class Operation>
Result<T> run_uncancelled(Operation&& operation) {
  // Nobody sets this flag. It lives on the stack, so the operation must be finished with it when
  // the call below returns.
  std::atomic<bool> never{false};
  return run_openrouter_operation<T>(never, std::forward<Operation>(operation));
}

Result<json::Value> fetch_catalog_models(const OpenRouterSettings& settings) {
  return run_uncancelled<json::Value>([&](OpenRouterRun& run) { return fetch_openrouter_models(run, settings); });
}

}  // namespace

// The cache is refreshed from the raw document before the records are read. It therefore also
// covers models that the catalog filters out, and is updated even when the reader then refuses the
// list for its size. Efforts already on disk are kept.
Result<std::vector<AiModelRecord>> run_list_ai_catalog(const DataStore& store, const OpenRouterSettings& settings) {
  json::Value document = MURMLET_TRY(fetch_catalog_models(settings));
  refresh_model_policy(store, document);
  return read_ai_model_records(document);
}

// Lists the recommended models with their data from the model list. A recommended id that is
// missing there is left out without an error, so the result can be empty.
Result<std::vector<AiModelRecord>> run_list_ai_models(const DataStore& store, const OpenRouterSettings& settings) {
  Result<std::vector<ModelRecommendation>> fetched = run_uncancelled<std::vector<ModelRecommendation>>(
      [&](OpenRouterRun& run) { return fetch_model_recommendations(run, settings); });
  // Binds to the fetched vector or to the static built-in one without a copy, so `fetched` has to
  // stay in scope for as long as this reference is used.
  const std::vector<ModelRecommendation>& recommendations = fetched ? *fetched : builtin_model_recommendations();

  json::Value document = MURMLET_TRY(fetch_catalog_models(settings));
  // Also runs after a fallback, in which case the built-in efforts are stored in the cache and
  // replace the earlier ones.
  rebuild_model_policy(store, document, recommended_effort_table(recommendations));
  std::vector<AiModelRecord> records = MURMLET_TRY(read_ai_model_records(document));

  // Indexed by id because the records arrive sorted by name, while the result follows the order of
  // the recommendations.
  std::map<std::string, AiModelRecord> by_id;
  for (AiModelRecord& record : records) by_id.insert_or_assign(record.id, std::move(record));
  std::vector<AiModelRecord> listed;
  for (const ModelRecommendation& recommendation : recommendations) {
    // Taken out, so that an id recommended twice is listed once.
    auto node = by_id.extract(recommendation.id);
    if (node.empty()) continue;
    AiModelRecord record = std::move(node.mapped());
    // Both fields come from the recommendation; read_model_record leaves them unset.
    record.description = recommendation.description;
    record.reasoning_effort = recommendation.effort;
    listed.push_back(std::move(record));
  }
  return listed;
}

// ---- Model check ----

namespace {

// Unknown breaks out to the final return, which also covers a value outside the enumeration.
std::string_view availability_name(ModelAvailability availability) {
  switch (availability) {
    case ModelAvailability::Listed: return "listed";
    case ModelAvailability::Unlisted: return "unlisted";
    case ModelAvailability::Unknown: break;
  }
  return "unknown";
}

std::string_view privacy_name(ModelPrivacy privacy) {
  return privacy == ModelPrivacy::ZdrListed ? "zdrListed" : "unknown";
}

bool is_integer_zero(const json::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  return false;
}

// The member `first`, or `second` when `first` is missing.
const json::Value* member_or(const json::Value& entry, std::string_view first, std::string_view second) {
  // The second name helps with a missing member, not with a bad one. If the first is present with
  // the wrong type, the caller gets that value and skips the entry.
  auto found = entry.find(first);
  if (found != entry.end()) return &*found;
  found = entry.find(second);
  if (found != entry.end()) return &*found;
  return nullptr;
}

// Null marks a layout that could not be read, which differs from an empty array: run_model_check
// reports the latter as Unlisted.
const json::Value* endpoint_list(const json::Value& answer) {
  if (!answer.is_object()) return nullptr;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return nullptr;
  auto endpoints = data->find("endpoints");
  if (endpoints == data->end() || !endpoints->is_array()) return nullptr;
  return &*endpoints;
}

std::expected<json::Value, OpenRouterFailure> fetch_without_key(OpenRouterRun& run, OpenRouterClient& client,
                                                                const std::string& address, std::size_t cap_bytes) {
  OpenRouterRequest request = new_openrouter_request(client, platform::HttpMethod::get, address);
  // The path is built from the identifier's segments: sent as built, never shortened by "..".
  request.http.path_as_is = true;
  return send_openrouter_request(run, request, cap_bytes);
}

// The answer, or the request's failure; only a run or client that cannot be made fails outright.
using Fetched = std::expected<json::Value, OpenRouterFailure>;

// Failure has two layers: the outer one means that the request could not be set up, the inner one
// that the request itself failed. run_model_check needs the inner one intact, because it reads the
// status from it.
Result<Fetched> fetch_once(const OpenRouterSettings& settings, std::chrono::milliseconds timeout,
                           const std::function<Fetched(OpenRouterRun&, OpenRouterClient&)>& fetch) {
  return run_uncancelled<Fetched>([&](OpenRouterRun& run) -> Result<Fetched> {
    OpenRouterClient client = MURMLET_TRY(build_openrouter_client(settings, timeout));
    return fetch(run, client);
  });
}

}  // namespace

json::Record model_check_json(const ModelCheck& check) {
  json::Record object = json::Record::object();
  object["availability"] = availability_name(check.availability);
  object["privacy"] = privacy_name(check.privacy);
  object["variant"] = check.variant ? json::Record(*check.variant) : json::Record(nullptr);
  object["routes"] = check.routes;
  object["activeRoutes"] = check.active_routes;
  return object;
}

// Cuts at the last colon: "acme/model:free" gives "free", and an id without a colon gives nothing.
std::optional<std::string> model_id_variant(std::string_view model) {
  std::size_t colon = model.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(model.substr(colon + 1));
}

// Returns one endpoint for each array element, readable or not, so the number of routes matches
// the server's list.
std::vector<ModelEndpoint> read_model_endpoints(const json::Value& endpoints) {
  std::vector<ModelEndpoint> read;
  if (!endpoints.is_array()) return read;
  for (const json::Value& entry : endpoints) {
    ModelEndpoint endpoint;
    if (entry.is_object()) {
      auto tag = entry.find("tag");
      if (tag != entry.end() && tag->is_string()) endpoint.tag = tag->get<std::string>();
      auto status = entry.find("status");
      // A route is active only with an integer status of 0; a missing status makes it inactive.
      endpoint.active = status != entry.end() && is_integer_zero(*status);
    }
    read.push_back(std::move(endpoint));
  }
  return read;
}

std::expected<json::Value, OpenRouterFailure> fetch_model_endpoints(OpenRouterRun& run, OpenRouterClient& client,
                                                                    const std::string& address) {
  return fetch_without_key(run, client, address, client.settings->model_endpoints_cap_bytes);
}

std::expected<json::Value, OpenRouterFailure> fetch_zdr_endpoints(OpenRouterRun& run, OpenRouterClient& client) {
  return fetch_without_key(run, client, openrouter_api_address(*client.settings, kOpenRouterZdrEndpointsPath),
                           client.settings->zdr_endpoints_cap_bytes);
}

// Collects the tags under which the answer lists this model. An object with a data array and a
// bare array are both accepted, and another shape gives an empty set, which run_model_check takes
// as no finding.
std::unordered_set<std::string> zdr_tags_for_model(const json::Value& answer, std::string_view model) {
  std::unordered_set<std::string> tags;
  const json::Value* list = nullptr;
  if (answer.is_object()) {
    auto data = answer.find("data");
    if (data != answer.end() && data->is_array()) list = &*data;
  } else if (answer.is_array()) {
    list = &answer;
  }
  if (list == nullptr) return tags;
  for (const json::Value& entry : *list) {
    if (!entry.is_object()) continue;
    const json::Value* id = member_or(entry, "model_id", "model");
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != model) continue;
    auto status = entry.find("status");
    // Here a missing or non-integer status keeps the entry, and an integer other than 0 drops it.
    // read_model_endpoints is stricter and calls an endpoint without a status inactive.
    if (status != entry.end() && status->is_number_integer() && !is_integer_zero(*status)) continue;
    const json::Value* tag = member_or(entry, "tag", "provider_tag");
    if (tag == nullptr || !tag->is_string()) continue;
    tags.insert(tag->get<std::string>());
  }
  return tags;
}

// Asks for the model's own endpoints first and fetches the ZDR list only when at least one route
// is active. A failed request gives a partial result, not an error; errors are left for a bad id
// and for requests that cannot be prepared.
Result<ModelCheck> run_model_check(std::string_view model, const OpenRouterSettings& settings) {
  if (!is_openrouter_model_id(model)) return fail(std::string(kChooseModelIdText));
  // The id splits at its first slash: "acme/model:free" gives "acme" and "model:free", so the
  // variant stays part of the requested path.
  const std::size_t slash = model.find('/');
  const std::string author(model.substr(0, slash));
  const std::string rest(model.substr(slash + 1));
  // A "." or ".." segment would take the request to another path of the API.
  for (const std::string& segment : {author, rest}) {
    if (segment == "." || segment == "..") return fail(std::string(kChooseModelIdText));
  }
  std::optional<std::string> address = platform::append_path_segments(
      openrouter_api_address(settings, kOpenRouterModelsPath), {author, rest, "endpoints"});
  if (!address) return fail("Cannot prepare the model check.");

  Fetched answer = MURMLET_TRY(fetch_once(
      settings, settings.model_endpoints_timeout,
      [&](OpenRouterRun& run, OpenRouterClient& client) { return fetch_model_endpoints(run, client, *address); }));
  ModelCheck check{.variant = model_id_variant(model)};
  if (!answer) {
    // A 404 means that the server does not know the model. Other failures, such as a time-out, say
    // nothing about it and must not report it as unlisted.
    check.availability = answer.error().status == 404 ? ModelAvailability::Unlisted : ModelAvailability::Unknown;
    return check;
  }
  const json::Value* endpoints = endpoint_list(*answer);
  // An answer with an unexpected layout gives no finding, so the check goes back with the variant
  // alone filled in.
  if (endpoints == nullptr) return check;
  const std::vector<ModelEndpoint> read = read_model_endpoints(*endpoints);
  check.routes = static_cast<std::uint32_t>(read.size());
  check.active_routes = static_cast<std::uint32_t>(std::ranges::count_if(read, &ModelEndpoint::active));
  // An empty list counts as Unlisted, while inactive endpoints still make the model Listed. Three
  // endpoints with one active give routes 3 and active_routes 1.
  check.availability = read.empty() ? ModelAvailability::Unlisted : ModelAvailability::Listed;
  // Without this exit the test further down would hold trivially when no endpoint is active, and
  // could report ZdrListed for a model without a working route. It also saves the second request.
  if (check.active_routes == 0) return check;

  Result<Fetched> zdr =
      fetch_once(settings, settings.zdr_endpoints_timeout,
                 [](OpenRouterRun& run, OpenRouterClient& client) { return fetch_zdr_endpoints(run, client); });
  // The first test covers a request that could not be set up, the second one that failed. Neither
  // spoils the availability found above; privacy just keeps its initial value.
  if (!zdr || !*zdr) return check;
  const std::unordered_set<std::string> tags = zdr_tags_for_model(**zdr, model);
  if (tags.empty()) return check;
  // One active endpoint outside the list is enough to withhold ZdrListed, while inactive ones are
  // ignored. With "east" active, "west" inactive and "east" the single listed tag, the test holds;
  // once "west" is active it fails.
  const bool all_listed = std::ranges::all_of(
      read, [&](const ModelEndpoint& endpoint) { return !endpoint.active || tags.contains(endpoint.tag); });
  if (all_listed) check.privacy = ModelPrivacy::ZdrListed;
  return check;
}

}  // namespace murmlet
