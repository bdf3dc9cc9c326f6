#pragma once
// OpenRouter's public model list and what the program keeps from it: the catalog rows the front
// end shows, the maker's short list of recommended models, and the per-model policy cache
// (`model-policy.json`) that chat and proofreading requests read instead of downloading the
// list before every request.
//
// The readers are pure functions of a parsed document; the fetches run on an OpenRouterRun that
// the caller made (see openrouter_client.h). Nothing here keeps state between calls except the
// built-in recommendations, read once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ai/openrouter_client.h"
#include "base/result.h"
#include "json/json.h"
#include "store/store.h"

namespace murmlet {

// ---- Model catalog ----

inline constexpr std::string_view kInvalidModelListText = "OpenRouter returned an invalid model list.";
inline constexpr std::size_t kMaxCatalogEntries = 4'000;

struct AiModelRecord {
  std::string id;
  std::string name;
  std::uint64_t context_length = 0;
  std::vector<std::string> input_modalities;
  std::optional<std::string> prompt_price;      // as the service wrote it
  std::optional<std::string> completion_price;  // as the service wrote it
  std::optional<std::string> description;       // filled by the recommended-models listing only
  std::optional<std::string> reasoning_effort;  // filled by the recommended-models listing only
  std::vector<std::string> supported_parameters;
  bool training_required = false;

  friend bool operator==(const AiModelRecord&, const AiModelRecord&) = default;
};

// The record as the list commands answer it: keys in declaration order, absent texts as null.
json::Record ai_model_record_json(const AiModelRecord& record);
json::Record ai_model_records_json(const std::vector<AiModelRecord>& records);

// GET /api/v1/models without the key, 20 s in all, at most 8 MiB, parsed as JSON.
Result<json::Value> fetch_openrouter_models(OpenRouterRun& run, const OpenRouterSettings& settings);

// The catalog rows of a model list: text or audio in, text out; sorted by lower-cased name, then
// id; a repeated id kept once. kInvalidModelListText without a "data" array of at most 4,000.
Result<std::vector<AiModelRecord>> read_ai_model_records(const json::Value& document);

// Up to 64 names of 1 to 24 bytes of [A-Za-z0-9_-] from the entry's "supported_parameters".
std::vector<std::string> read_supported_parameters(const json::Value& entry);

// Whether the model or its provider may train on prompts. Any JSON value may be passed; with a
// non-object only the id is tested.
bool model_requires_training(std::string_view id, const json::Value& entry);

// ---- Model recommendations ----

struct ModelRecommendation {
  std::string id;
  std::optional<std::string> description;
  std::optional<std::string> effort;

  friend bool operator==(const ModelRecommendation&, const ModelRecommendation&) = default;
};

using EffortTable = std::map<std::string, std::string>;

// The maker's feed: a plain GET without attribution headers or key, 8 s, at most 64 KiB.
Result<std::vector<ModelRecommendation>> fetch_model_recommendations(OpenRouterRun& run,
                                                                     const OpenRouterSettings& settings);

// 1 to 32 accepted entries in document order, or "unsupported recommendations version",
// "invalid recommendations list", "recommendations list is empty".
Result<std::vector<ModelRecommendation>> read_model_recommendations(const json::Value& document);

// The copy built into the program, used whenever the feed cannot be.
std::string_view builtin_model_recommendations_document();
const std::vector<ModelRecommendation>& builtin_model_recommendations();

EffortTable recommended_effort_table(const std::vector<ModelRecommendation>& recommendations);

// ---- Model policy cache ----

inline constexpr std::string_view kModelPolicyFileName = "model-policy.json";
inline constexpr std::int64_t kModelPolicyMaxAgeSeconds = 21'600;

struct ModelReasoning {
  bool mandatory = false;
  bool default_enabled = false;
  std::optional<std::string> default_effort;
  std::vector<std::string> supported_efforts;  // at most 8
  std::optional<std::uint32_t> max_completion_tokens;

  friend bool operator==(const ModelReasoning&, const ModelReasoning&) = default;
};

struct ProofreaderModelPolicy {
  std::vector<std::string> supported_parameters;
  bool training_required = false;

  friend bool operator==(const ProofreaderModelPolicy&, const ProofreaderModelPolicy&) = default;
};

struct PolicyCache {
  std::uint32_t version = 1;
  std::uint64_t fetched_at = 0;
  std::map<std::string, ModelReasoning> models;
  std::map<std::string, ProofreaderModelPolicy> proofreader_models;
  std::optional<EffortTable> recommended_efforts;  // absent and empty differ

  friend bool operator==(const PolicyCache&, const PolicyCache&) = default;
};

// The wall clock, injectable so that tests can age a cache without waiting.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
WallClock system_wall_clock();

// Whole seconds since 1970; 0 when the clock reads earlier.
std::uint64_t unix_time_seconds(const WallClock& clock = system_wall_clock());

// now − fetchedAt as signed 64-bit values with saturation (negative for a cache from the future).
std::int64_t model_policy_age_seconds(const PolicyCache& cache, std::uint64_t now);
// Older than six hours, or more than six hours in the future (a clock that was set back must
// not keep a cache fresh for months).
bool is_model_policy_stale(const PolicyCache& cache, std::uint64_t now);

std::filesystem::path model_policy_path(const DataStore& store);

// The file form: pretty, members in declared order, `recommendedEfforts` left out when absent.
json::Record model_policy_json(const PolicyCache& cache);
// The lenient reader of that form; nothing unless it matches and `version` is 1.
std::optional<PolicyCache> read_model_policy(const json::Value& value);

// Any problem reading the file (missing, a link, too big, not the form) is no cache.
std::optional<PolicyCache> load_model_policy_cache(const DataStore& store);

std::map<std::string, ModelReasoning> build_model_reasoning_table(const json::Value& document);
std::map<std::string, ProofreaderModelPolicy> build_proofreader_model_table(const json::Value& document);

// Whether `document` has a "data" array, the only kind of answer a cache is rebuilt from: an
// error object sent with status 200 must not replace good tables with empty ones.
bool has_model_list_data(const json::Value& document);

// Confined, serialised, at most 32 MiB, replaced atomically. No store lock: each writer
// replaces the file whole.
Result<void> write_model_policy_file(const DataStore& store, const std::filesystem::path& path,
                                     const PolicyCache& cache);

// Rewrites the cache from a model list with the given efforts; failures are dropped, and a
// document without a "data" array leaves the file as it is.
void rebuild_model_policy(const DataStore& store, const json::Value& document,
                          const std::optional<EffortTable>& efforts, const WallClock& clock = system_wall_clock());
// The same, keeping the efforts of the cache on disk.
void refresh_model_policy(const DataStore& store, const json::Value& document,
                          const WallClock& clock = system_wall_clock());

// The model list request of the catalog with the policy's 15 s time-out.
Result<json::Value> fetch_models_for_policy(OpenRouterRun& run, const OpenRouterSettings& settings);

// Before a chat reads the cache: refetches a missing or stale cache under `cancel`. A failed
// fetch still stamps the cache with now, so the next attempt waits six hours; a cancelled one
// writes nothing. No failure reaches the caller.
void refresh_stale_model_policy(const DataStore& store, const OpenRouterSettings& settings,
                                const std::atomic<bool>& cancel, const WallClock& clock = system_wall_clock());

std::optional<ModelReasoning> model_reasoning_for(const std::optional<PolicyCache>& cache, std::string_view model);
// The cache's table when it has one (even without the model), else the built-in efforts.
std::optional<std::string> recommended_effort_for(const std::optional<PolicyCache>& cache, std::string_view model);
std::optional<ProofreaderModelPolicy> proofreader_policy_for(const std::optional<PolicyCache>& cache,
                                                             std::string_view model);

// ---- Model list commands ----

// The catalog: the model list (its failure is the answer), the policy cache refreshed from it
// with the efforts it already holds, and every catalog row without description or effort.
Result<std::vector<AiModelRecord>> run_list_ai_catalog(const DataStore& store, const OpenRouterSettings& settings);

// The recommended models that the model list holds, in the recommendations' order, each once,
// with the recommendation's description and effort. The feed falls back to the built-in
// recommendations on any failure; the policy cache is rebuilt with their efforts before the
// list is read.
Result<std::vector<AiModelRecord>> run_list_ai_models(const DataStore& store, const OpenRouterSettings& settings);

// ---- Model check ----

inline constexpr std::string_view kChooseModelIdText = "Choose a model identifier from the OpenRouter catalog.";

enum class ModelAvailability { Listed, Unlisted, Unknown };
enum class ModelPrivacy { ZdrListed, Unknown };

// What OpenRouter says of a model, without the user's key: advisory only.
struct ModelCheck {
  ModelAvailability availability = ModelAvailability::Unknown;
  ModelPrivacy privacy = ModelPrivacy::Unknown;
  std::optional<std::string> variant;
  std::uint32_t routes = 0;
  std::uint32_t active_routes = 0;

  friend bool operator==(const ModelCheck&, const ModelCheck&) = default;
};

// availability, privacy, variant, routes, activeRoutes.
json::Record model_check_json(const ModelCheck& check);

struct ModelEndpoint {
  std::string tag;      // empty when the entry has none
  bool active = false;  // `status` is the integer 0

  friend bool operator==(const ModelEndpoint&, const ModelEndpoint&) = default;
};

// The text after the last ":", possibly empty; none without a ":".
std::optional<std::string> model_id_variant(std::string_view model);

std::vector<ModelEndpoint> read_model_endpoints(const json::Value& endpoints);

// GET of the model's endpoint list (15 s, 256 KiB), its path sent as built; and GET
// /api/v1/endpoints/zdr (10 s, 8 MiB). Both without the key, each on its own run with a client
// built for it.
std::expected<json::Value, OpenRouterFailure> fetch_model_endpoints(OpenRouterRun& run, OpenRouterClient& client,
                                                                    const std::string& address);
std::expected<json::Value, OpenRouterFailure> fetch_zdr_endpoints(OpenRouterRun& run, OpenRouterClient& client);

// The tags that the ZDR list gives the model: entries keyed by `model_id` (or `model`) equal to
// the whole identifier, of status 0 or none, with a `tag` (or `provider_tag`) text.
std::unordered_set<std::string> zdr_tags_for_model(const json::Value& answer, std::string_view model);

// A network failure is an "unknown" answer, a 404 "unlisted"; only an identifier that is no
// model's, an address that cannot be built or a connection that cannot be prepared fail.
Result<ModelCheck> run_model_check(std::string_view model, const OpenRouterSettings& settings);

}  // namespace murmlet
