/*
 * Tests the reading of an OpenRouter model list and a recommendations feed, and the policy cache
 * file built from them. The reading tests feed JSON text through pure functions, mostly as tables
 * of cases, and compare records, written text or error sentences. The fetching tests run the same
 * readers behind a local HTTPS server, which also records the requests so that their headers and
 * number can be checked. The cache tests work in a temporary data folder with a settable clock,
 * because freshness depends on the distance between the stored time and now. Later fixtures
 * combine the server and the folder to follow a refresh from staleness check through request to
 * the rewritten file.
 */
#include "ai/ai_catalog.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <variant>

#include "support/https_server.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;

// A parse error is recorded as a non-fatal failure and the test goes on with a default value, so a
// mistake in a fixture can bring further failures after the first one. With a repeated key the
// last value is kept.
json::Value parse(std::string_view text) {
  auto value = json::parse_document(text, json::DuplicateKeys::KeepLast);
  if (!value) ADD_FAILURE() << "bad fixture JSON: " << value.error().reason << " in " << text;
  return value ? std::move(*value) : json::Value();
}

// A record that cannot be written turns into a marker text, so the comparison in the calling test
// fails with something readable instead of reading an empty result.
std::string compact(const json::Record& record) { return json::write_compact(record).value_or("<unwritable>"); }

// The fake OpenRouter on 127.0.0.1, also serving the maker's recommendations feed.
struct CatalogOpenRouter {
  // The initializers depend on the member order below: the folder must exist before the
  // certificates are written into it, and the server needs the certificates. Destruction runs the
  // other way, so the server goes before the folder holding its files.
  CatalogOpenRouter()
      : certificates(testing::make_test_certificates(temp.path(), {"localhost"})), server(certificates) {
    // The port is known only once the server has been constructed, so the address is put together
    // here and not in a constant.
    settings.api_base = fmt::format("https://127.0.0.1:{}", server.port());
    // The feed shares the origin of the API, which lets one server answer both and record both
    // kinds of request.
    settings.maker_origin = settings.api_base;
    // The client has to verify the server against the authority generated for this run, since no
    // system store knows it.
    settings.certificate_authority_file = certificates.authority_file.string();
  }
  testing::TempDir temp;
  testing::TestCertificates certificates;
  HttpsTestServer server;
  OpenRouterSettings settings;
};

// Runs one fetch with a cancel flag that stays false, so a failure seen by the caller comes from
// the fetch and not from cancellation. T has to be named at the call, as it cannot be deduced from
// the callable.
template <class T, class Fetch>
Result<T> run_fetch(Fetch fetch) {
  std::atomic<bool> cancel{false};
  return run_openrouter_operation<T>(cancel, fetch);
}

// Sets the answer and fetches in one step. Tests call this several times on one fake and rely on
// the newest answer being the one served; the recorded requests meanwhile add up.
Result<json::Value> fetch_models(CatalogOpenRouter& fake, std::string answer) {
  fake.server.route("GET", "/api/v1/models", testing::json_response(200, std::move(answer)));
  return run_fetch<json::Value>([&](OpenRouterRun& run) { return fetch_openrouter_models(run, fake.settings); });
}

// The counterpart for the feed: the answer goes to the feed's path, and the result is the list
// already read, so errors of reading and of fetching both arrive here.
Result<std::vector<ModelRecommendation>> fetch_recommendations(CatalogOpenRouter& fake, std::string answer) {
  fake.server.route("GET", "/recommendations.json", testing::json_response(200, std::move(answer)));
  return run_fetch<std::vector<ModelRecommendation>>(
      [&](OpenRouterRun& run) { return fetch_model_recommendations(run, fake.settings); });
}

// A JSON document padded with trailing spaces to exactly `bytes`.
std::string padded_to(std::string document, std::size_t bytes) {
  // JSON allows white space after the document, so padding changes the size and leaves the content
  // valid. A document longer than the wanted size would be cut instead, so callers pass short
  // ones.
  document.resize(bytes, ' ');
  return document;
}

// ---- Model catalog ----

// One entry that every filter accepts; each case patches it (a null member removes it).
constexpr std::string_view kBaseEntry = R"({
  "id": "vendor/model", "name": "Model",
  "architecture": {"input_modalities": ["text"], "output_modalities": ["text"]}
})";

// Merges the patch into the base entry and reads a list holding just that entry. Objects merge
// member by member while arrays are replaced whole: a patch with input_modalities ["image"] leaves
// output_modalities at ["text"]. An empty result means the entry was skipped; a refused document
// gives the same result but also records a failure.
std::optional<AiModelRecord> read_one_entry(std::string_view patch) {
  json::Value entry = parse(kBaseEntry);
  entry.merge_patch(parse(patch));
  json::Value document = {{"data", json::Value::array({entry})}};
  auto records = read_ai_model_records(document);
  EXPECT_TRUE(records.has_value());
  if (!records || records->empty()) return std::nullopt;
  return records->front();
}

// Separates two outcomes of a bad member. An unusable id or missing text or audio input or text
// output drops the entry, whereas a bad name, price or context length keeps it and falls back to
// the id, null or 0.
TEST(AiCatalog, ReadsEachEntryByTheCatalogRules) {
  // These sit on both sides of the byte limits: 240 is accepted and 241 refused for names, 40 and
  // 41 for prices, where "0." takes two bytes and leaves 38 or 39 digits. A modality of 41 bytes
  // is passed over.
  const std::string name_241(241, 'n');
  const std::string name_240(240, 'n');
  const std::string price_41 = "0." + std::string(39, '1');
  const std::string price_40 = "0." + std::string(38, '1');
  const std::string modality_41(41, 'm');
  struct Case {
    std::string label;
    std::string patch;
    std::optional<std::string> key;  // the record member checked; none when the entry is skipped
    std::string expected;            // that member's JSON
  };
  // Accepted prices keep their spelling: "1e-7" and ".5" come back unchanged, and "-0" passes
  // because it is not below zero. "1e400" is too large for a double and becomes null, as does a
  // price given as a JSON number. A context length must be an unsigned integer, so 128000.0 gives
  // 0 although its value is whole, while 18446744073709551615, the largest 64-bit value, is kept.
  const Case cases[] = {
      {"plain entry", "{}", "name", R"("Model")"},
      {"image and text both ways",
       R"({"architecture":{"input_modalities":["image","text"],"output_modalities":["image","text"]}})",
       "inputModalities", R"(["image","text"])"},
      {"audio in", R"({"architecture":{"input_modalities":["audio"]}})", "inputModalities", R"(["audio"])"},
      {"only image in", R"({"architecture":{"input_modalities":["image"]}})", std::nullopt, ""},
      {"only image out", R"({"architecture":{"output_modalities":["image"]}})", std::nullopt, ""},
      {"capital T in", R"({"architecture":{"input_modalities":["Text"]}})", std::nullopt, ""},
      {"capital T out", R"({"architecture":{"output_modalities":["Text"]}})", std::nullopt, ""},
      {"no architecture", R"({"architecture":null})", std::nullopt, ""},
      {"input not an array", R"({"architecture":{"input_modalities":"text"}})", std::nullopt, ""},
      {"odd modalities ignored",
       fmt::format(R"({{"architecture":{{"input_modalities":[7,"{}","text",null]}}}})", modality_41), "inputModalities",
       R"(["text"])"},
      {"only a long modality", fmt::format(R"({{"architecture":{{"input_modalities":["{}"]}}}})", modality_41),
       std::nullopt, ""},
      {"id without slash", R"({"id":"model"})", std::nullopt, ""},
      {"id a number", R"({"id":5})", std::nullopt, ""},
      {"name of 240 bytes", fmt::format(R"({{"name":"{}"}})", name_240), "name", fmt::format(R"("{}")", name_240)},
      {"name of 241 bytes", fmt::format(R"({{"name":"{}"}})", name_241), "name", R"("vendor/model")"},
      {"empty name", R"({"name":""})", "name", R"("vendor/model")"},
      {"name with a tab", R"({"name":"A\tB"})", "name", R"("vendor/model")"},
      {"name with U+0085", R"({"name":"A\u0085B"})", "name", R"("vendor/model")"},
      {"name with DEL", R"({"name":"A\u007fB"})", "name", R"("vendor/model")"},
      {"name with U+00A0", R"({"name":"A\u00a0B"})", "name", "\"A\u00a0B\""},
      {"name a number", R"({"name":3})", "name", R"("vendor/model")"},
      {"price 0", R"({"pricing":{"prompt":"0"}})", "promptPrice", R"("0")"},
      {"price 1e-7", R"({"pricing":{"completion":"1e-7"}})", "completionPrice", R"("1e-7")"},
      {"price negative zero", R"({"pricing":{"prompt":"-0"}})", "promptPrice", R"("-0")"},
      {"price .5", R"({"pricing":{"prompt":".5"}})", "promptPrice", R"(".5")"},
      {"price of 40 bytes", fmt::format(R"({{"pricing":{{"prompt":"{}"}}}})", price_40), "promptPrice",
       fmt::format(R"("{}")", price_40)},
      {"price -0.5", R"({"pricing":{"prompt":"-0.5"}})", "promptPrice", "null"},
      {"price inf", R"({"pricing":{"prompt":"inf"}})", "promptPrice", "null"},
      {"price nan", R"({"pricing":{"prompt":"nan"}})", "promptPrice", "null"},
      {"price hexadecimal", R"({"pricing":{"prompt":"0x1p3"}})", "promptPrice", "null"},
      {"price overflowing", R"({"pricing":{"prompt":"1e400"}})", "promptPrice", "null"},
      {"price abc", R"({"pricing":{"completion":"abc"}})", "completionPrice", "null"},
      {"price with spaces", R"({"pricing":{"prompt":" 1"}})", "promptPrice", "null"},
      {"price a number", R"({"pricing":{"prompt":0.5}})", "promptPrice", "null"},
      {"price of 41 bytes", fmt::format(R"({{"pricing":{{"prompt":"{}"}}}})", price_41), "promptPrice", "null"},
      {"context 128000", R"({"context_length":128000})", "contextLength", "128000"},
      {"context 2^64-1", R"({"context_length":18446744073709551615})", "contextLength", "18446744073709551615"},
      {"context 128000.5", R"({"context_length":128000.5})", "contextLength", "0"},
      {"context 128000.0", R"({"context_length":128000.0})", "contextLength", "0"},
      {"context -1", R"({"context_length":-1})", "contextLength", "0"},
      {"context text", R"({"context_length":"128000"})", "contextLength", "0"},
      {"parameters", R"({"supported_parameters":["tools","Reasoning"]})", "supportedParameters",
       R"(["tools","Reasoning"])"},
      {"training", R"({"data_policy":{"training":true}})", "trainingRequired", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<AiModelRecord> record = read_one_entry(c.patch);
    // Cases without a key expect the entry to be skipped, so there is no record to look into.
    if (!c.key) {
      EXPECT_FALSE(record.has_value());
      continue;
    }
    ASSERT_TRUE(record.has_value());
    json::Record written = ai_model_record_json(*record);
    // Comparing JSON text also checks the type: a name must come out in quotes, a context length
    // without them, and a missing price as null.
    EXPECT_EQ(compact(written[*c.key]), c.expected);
  }
}

// The text is compared as a whole, so the order of the keys counts as well as their values. The
// bare record shows that absent optionals are written as null and not left out, which gives both
// records the same set of keys.
TEST(AiCatalog, WritesRecordsWithTheirKeysInOrder) {
  AiModelRecord full{"vendor/a", "A", 8192, {"text", "audio"}, "0.1", "0.2", "Quick.", "high", {"tools"}, true};
  AiModelRecord bare{"vendor/b",   "vendor/b",   0,  {"text"}, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, {}, false};
  EXPECT_EQ(compact(ai_model_records_json({full, bare})),
            R"([{"id":"vendor/a","name":"A","contextLength":8192,"inputModalities":["text","audio"],)"
            R"("promptPrice":"0.1","completionPrice":"0.2","description":"Quick.","reasoningEffort":"high",)"
            R"("supportedParameters":["tools"],"trainingRequired":true},)"
            R"({"id":"vendor/b","name":"vendor/b","contextLength":0,"inputModalities":["text"],)"
            R"("promptPrice":null,"completionPrice":null,"description":null,"reasoningEffort":null,)"
            R"("supportedParameters":[],"trainingRequired":false}])");
  // No records must still give an array, not null.
  EXPECT_EQ(compact(ai_model_records_json({})), "[]");
}

// Builds a list of acceptable entries with distinct ids, such as "vendor/model-00007" for index 7.
// They share one name, and the zero padding makes the order of the ids as text match their order
// as numbers for up to 100,000 entries.
json::Value model_list(std::size_t count) {
  json::Value data = json::Value::array();
  for (std::size_t i = 0; i < count; ++i) {
    json::Value entry = parse(kBaseEntry);
    entry["id"] = fmt::format("vendor/model-{:05}", i);
    data.push_back(std::move(entry));
  }
  return {{"data", std::move(data)}};
}

// Keeps the order and the repetitions of the records, so one comparison covers sorting and
// dropping together.
std::vector<std::string> ids_of(const std::vector<AiModelRecord>& records) {
  std::vector<std::string> ids;
  for (const AiModelRecord& record : records) ids.push_back(record.id);
  return ids;
}

// A list above the limit is refused as a whole and not cut to 4,000. A missing list gets the same
// error text, while an empty array is a valid list with no models.
TEST(AiCatalog, RefusesDocumentsWithoutAModelListOfAtMost4000) {
  const json::Value documents[] = {model_list(4'001), parse(R"({"data":{}})"), parse(R"({"error":{"code":500}})"),
                                   parse("[]"), parse("null")};
  for (const json::Value& document : documents) {
    auto records = read_ai_model_records(document);
    // The dump is cut to 80 bytes because the first document has 4,001 entries and would flood the
    // failure message.
    ASSERT_FALSE(records.has_value()) << document.dump().substr(0, 80);
    EXPECT_EQ(records.error().message, kInvalidModelListText);
  }
  // Exactly 4,000 entries are still accepted, which fixes the limit as inclusive.
  auto full = read_ai_model_records(model_list(4'000));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 4'000u);
  auto empty = read_ai_model_records(parse(R"({"data":[]})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The sort key is the lower-cased name with the id as tie-breaker. Repeats are dropped between
// neighbours after that sort, so the result can still hold an id twice, and code using it must not
// take ids as unique.
TEST(AiCatalog, SortsByLowerCasedNameThenIdAndDropsRepeatedIds) {
  auto list = [](std::vector<std::pair<std::string, std::string>> entries) {
    json::Value data = json::Value::array();
    // Numbering the entries from 1 through their context length marks each with its input
    // position, so a test can tell which of two equal entries survived.
    std::uint64_t context = 1;
    for (auto& [id, name] : entries) {
      json::Value entry = parse(kBaseEntry);
      entry["id"] = id;
      entry["name"] = name;
      entry["context_length"] = context++;
      data.push_back(std::move(entry));
    }
    return json::Value{{"data", std::move(data)}};
  };
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> ids;
  };
  // With equal lower-cased names the ids decide, giving v/a, v/m, v/z. In the last case the empty
  // name is replaced by "v/b" before sorting, and "v/b" comes before "zzz", so the entry with the
  // larger id stands first.
  const Case cases[] = {
      {"beta and Alpha", {{"v/beta", "beta"}, {"v/alpha", "Alpha"}}, {"v/alpha", "v/beta"}},
      {"equal names by id", {{"v/z", "Same"}, {"v/a", "same"}, {"v/m", "SAME"}}, {"v/a", "v/m", "v/z"}},
      // Full Unicode lower-casing: "Ärger" sorts as "ärger", after "äpfel"; ASCII-only lower-casing
      // would leave "Ä" (C3 84) before "ä" (C3 A4).
      {"non-ASCII capitals",
       {{"v/arger", "Ärger"}, {"v/apfel", "äpfel"}, {"v/zebra", "zebra"}},
       {"v/zebra", "v/apfel", "v/arger"}},
      {"names fall back to ids", {{"v/b", ""}, {"v/a", "zzz"}}, {"v/b", "v/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto records = read_ai_model_records(list(c.entries));
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(ids_of(*records), c.ids);
  }

  // The same id twice under the same name: adjacent after sorting, the first one stays.
  auto repeated = read_ai_model_records(list({{"v/x", "X"}, {"v/y", "Y"}, {"v/x", "X"}}));
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(ids_of(*repeated), (std::vector<std::string>{"v/x", "v/y"}));
  // The two "v/x" entries carry 1 and 3, so a 1 here proves that the one listed earlier was kept.
  EXPECT_EQ(repeated->front().context_length, 1u);
  // Under different names they are not adjacent, and both stay.
  auto apart = read_ai_model_records(list({{"v/x", "A"}, {"v/y", "B"}, {"v/x", "C"}}));
  ASSERT_TRUE(apart.has_value());
  // Sorted by name the order is A, B, C. "v/y" stands between the two "v/x" entries, so neither is
  // taken as a repeat.
  EXPECT_EQ(ids_of(*apart), (std::vector<std::string>{"v/x", "v/y", "v/x"}));
}

// The answer combines the id, the name and description, and flags in the entry; one positive sign
// is enough. Words in ids and texts match in either case, but flag values are compared exactly, so
// "allow" counts and "Allow" does not.
TEST(AiCatalog, TellsWhetherAModelMayTrainOnPrompts) {
  struct Case {
    std::string id;
    std::string entry;
    bool expected;
  };
  // In an id the word must stand alone between separators or at the end: "a_training_b" matches,
  // "pretrainingmodel" and "trainings" do not. Training flags accept true, "required", "enabled"
  // and "allow", but data_collection needs the text "allow", and true is not enough there. One raw
  // string uses the delimiter j because its text contains a parenthesis followed by a quote, which
  // would end a plain raw string early.
  const Case cases[] = {
      {"vendor/model-training-preview", "{}", true},
      {"vendor/pretrainingmodel", "{}", false},
      {"vendor/Model:Contributor", "{}", true},
      {"vendor/a.training", "null", true},
      {"vendor/a_training_b", "{}", true},
      {"vendor/trainings", "{}", false},
      {"vendor/model", "null", false},
      {"vendor/model", R"({"description": "This model May Train on what you send."})", true},
      {"vendor/model", R"j({"name": "Beta (USED FOR TRAINING)"})j", true},
      {"vendor/model", R"({"description": "Data is used to train."})", true},
      {"vendor/model", R"({"description": "Training on your inputs."})", true},
      {"vendor/model", R"({"description": "For training purposes."})", true},
      {"vendor/model", R"({"description": "We train on prompts."})", true},
      {"vendor/model", R"({"description": "Made by a contributor."})", true},
      {"vendor/model", R"({"description": "Pretrained, fine."})", false},
      {"vendor/model", R"({"description": 5, "name": ["may train"]})", false},
      {"vendor/model", R"({"training_required": true})", true},
      {"vendor/model", R"({"training_required": false})", false},
      {"vendor/model", R"({"trainingRequired": "required"})", true},
      {"vendor/model", R"({"data_policy": {"training": "enabled"}})", true},
      {"vendor/model", R"({"data_policy": {"training_required": "allow"}})", true},
      {"vendor/model", R"({"privacy": {"training": true}})", true},
      {"vendor/model", R"({"top_provider": {"training": "Allow"}})", false},
      {"vendor/model", R"({"top_provider": {"training": "allow"}})", true},
      {"vendor/model", R"({"privacy": {"training": "yes"}})", false},
      {"vendor/model", R"({"data_collection": "allow"})", true},
      {"vendor/model", R"({"data_collection": "deny"})", false},
      {"vendor/model", R"({"data_collection": true})", false},
      {"vendor/model", R"({"data_policy": {"data_collection": "allow"}})", true},
      {"vendor/model", R"({"top_provider": {"data_collection": "allow"}})", true},
  };
  for (const Case& c : cases) {
    // The entry may be null, in which case the id alone decides: "vendor/a.training" gives true
    // and "vendor/model" false.
    EXPECT_EQ(model_requires_training(c.id, parse(c.entry)), c.expected) << c.id << " " << c.entry;
  }
}

// Names beyond the limit of 64 are cut off at the end, unlike an overlong model list, which is
// refused. Unusable names are passed over one by one without spoiling their neighbours.
TEST(AiCatalog, ReadsSupportedParameterNames) {
  json::Value seventy = json::Value::array();
  for (int i = 0; i < 70; ++i) seventy.push_back(fmt::format("p{}", i));
  auto parameters = read_supported_parameters(json::Value{{"supported_parameters", seventy}});
  // Out of p0 to p69 the first 64 stay, so the last kept name is p63.
  ASSERT_EQ(parameters.size(), 64u);
  EXPECT_EQ(parameters.front(), "p0");
  EXPECT_EQ(parameters.back(), "p63");

  const std::string bytes_24(24, 'a');
  const std::string bytes_25(25, 'b');
  struct Case {
    std::string entry;
    std::vector<std::string> expected;
  };
  // A name of 24 bytes is kept and one of 25 dropped. Letters in either case, underscore and
  // hyphen are accepted, while a dot, a space, an empty text and a number are not. A missing or
  // mistyped list, or an entry that is not an object, yields no names instead of an error.
  const Case cases[] = {
      {fmt::format(R"({{"supported_parameters":["{}","{}","top.p","Top_K","max-tokens","",7,"a b"]}})", bytes_24,
                   bytes_25),
       {bytes_24, "Top_K", "max-tokens"}},
      {R"({"supported_parameters":"tools"})", {}},
      {R"({})", {}},
      {R"(["tools"])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_supported_parameters(parse(c.entry)), c.expected) << c.entry;
}

// The model list is requested without an authorization header, but the two headers that identify
// the application are still sent.
TEST(AiCatalog, FetchesTheModelListWithoutTheKey) {
  CatalogOpenRouter fake;
  auto document = fetch_models(fake, R"({"data":[{"id":"vendor/model","name":"Model",
                      "architecture":{"input_modalities":["text"],"output_modalities":["text"]}}]})");
  ASSERT_TRUE(document.has_value()) << document.error().message;
  auto records = read_ai_model_records(*document);
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(ids_of(*records), std::vector<std::string>{"vendor/model"});

  // The requests are copied before the size checks below, which add further ones to the same
  // server, so the count of one belongs to the first fetch.
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_TRUE(requests[0].headers.contains("http-referer"));
  EXPECT_TRUE(requests[0].headers.contains("x-openrouter-title"));

  // At the 8 MiB cap, one byte over it, and not JSON: the client's own sentences.
  EXPECT_TRUE(fetch_models(fake, padded_to(R"({"data":[]})", 8'388'608)).has_value());
  // 8,388,609 is 8 * 1,024 * 1,024 plus one. The document is the same as at the cap except for one
  // more space, so the refusal can come from the size alone.
  auto oversized = fetch_models(fake, padded_to(R"({"data":[]})", 8'388'609));
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().message, "OpenRouter returned more data than this operation can accept.");
  // The status is 200 here, so this error comes from reading the body and not from the answer's
  // status.
  auto garbled = fetch_models(fake, "not json");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().message, "OpenRouter returned an invalid response.");
}

// ---- Model recommendations ----

std::string recommendations_of(const std::vector<std::string>& entries, std::string_view version = "1") {
  std::string models;
  // The comma goes in front of an entry when something has already been collected, so an empty
  // list gives "[]" and there is no trailing comma.
  for (const std::string& entry : entries) models += (models.empty() ? "" : ",") + entry;
  // Version and entries are inserted as raw JSON, not as escaped text. This lets a case pass 1.0
  // or a quoted "1" as the version, or a bare string as an entry.
  return fmt::format(R"({{"version":{},"models":[{}]}})", version, models);
}

// Three failures are told apart: a wrong version, a list with a bad shape or size, and a list of
// which no entry was usable. An invalid description or effort does not drop the entry; that member
// is simply left empty.
TEST(ModelRecommendations, ReadsTheFeedByItsRules) {
  // The limit of 32 counts entries as sent, before repeats are dropped: 33 copies of one good id
  // are refused, while 32 copies are accepted and give a single entry.
  std::vector<std::string> thirty_three(33, R"({"id":"v/m"})");
  std::vector<std::string> thirty_two_refused(32, R"({"id":"no-slash"})");
  const std::string long_description(241, 'd');
  const std::string longest_description(240, 'd');
  using List = std::vector<ModelRecommendation>;
  struct Case {
    std::string label;
    std::string document;
    std::variant<std::string, List> expected;  // the error text, or the list
  };
  // The version must be the integer 1, so 1.0 and "1" fail. For a repeated id the first entry
  // stays complete: "v/a" keeps "First." and "low", and nothing is merged in from the second. A
  // description with a web address, an angle bracket or a line break, or of 241 bytes, is left
  // out, though a plain colon is fine. Effort names must match exactly, so "High" is dropped while
  // "none", "minimal", "xhigh" and "max" are kept.
  const Case cases[] = {
      {"version 2", recommendations_of({R"({"id":"v/m"})"}, "2"), "unsupported recommendations version"},
      {"version 1.0", recommendations_of({R"({"id":"v/m"})"}, "1.0"), "unsupported recommendations version"},
      {"version as text", recommendations_of({R"({"id":"v/m"})"}, R"("1")"), "unsupported recommendations version"},
      {"no version", R"({"models":[{"id":"v/m"}]})", "unsupported recommendations version"},
      {"not an object", "[1]", "unsupported recommendations version"},
      {"33 entries", recommendations_of(thirty_three), "invalid recommendations list"},
      {"no entries", recommendations_of({}), "invalid recommendations list"},
      {"models missing", R"({"version":1})", "invalid recommendations list"},
      {"models an object", R"({"version":1,"models":{"id":"v/m"}})", "invalid recommendations list"},
      {"32 entries all refused", recommendations_of(thirty_two_refused), "recommendations list is empty"},
      {"32 entries kept once", recommendations_of(std::vector<std::string>(32, R"({"id":"v/m"})")),
       List{{"v/m", std::nullopt, std::nullopt}}},
      {"free, slashless, non-string and online ids skipped",
       recommendations_of({R"({"id":"v/m:free"})", R"({"id":"model"})", R"({"id":7})", R"("v/x")",
                           R"({"id":"v/m:online"})", R"({"id":"v/kept"})"}),
       List{{"v/kept", std::nullopt, std::nullopt}}},
      {"first occurrence wins",
       recommendations_of({R"({"id":"v/a","description":"First.","reasoning":{"effort":"low"}})", R"({"id":"v/b"})",
                           R"({"id":"v/a","description":"Second.","reasoning":{"effort":"high"}})"}),
       List{{"v/a", "First.", "low"}, {"v/b", std::nullopt, std::nullopt}}},
      {"descriptions",
       recommendations_of({R"({"id":"v/1","description":"See https://x.test"})",
                           R"({"id":"v/2","description":"a < b"})", R"({"id":"v/3","description":"a > b"})",
                           R"({"id":"v/4","description":""})",
                           fmt::format(R"({{"id":"v/5","description":"{}"}})", long_description),
                           fmt::format(R"({{"id":"v/6","description":"{}"}})", longest_description),
                           R"({"id":"v/7","description":"Line\nbreak"})",
                           R"({"id":"v/8","description":"Fast, cheap: good."})", R"({"id":"v/9","description":5})"}),
       List{{"v/1", std::nullopt, std::nullopt},
            {"v/2", std::nullopt, std::nullopt},
            {"v/3", std::nullopt, std::nullopt},
            {"v/4", std::nullopt, std::nullopt},
            {"v/5", std::nullopt, std::nullopt},
            {"v/6", longest_description, std::nullopt},
            {"v/7", std::nullopt, std::nullopt},
            {"v/8", "Fast, cheap: good.", std::nullopt},
            {"v/9", std::nullopt, std::nullopt}}},
      {"efforts",
       recommendations_of(
           {R"({"id":"v/1","reasoning":{"effort":"High"}})", R"({"id":"v/2","reasoning":{"effort":"extreme"}})",
            R"({"id":"v/3","reasoning":{"effort":"xhigh"}})", R"({"id":"v/4","reasoning":{"effort":"none"}})",
            R"({"id":"v/5","reasoning":"high"})", R"({"id":"v/6","reasoning":{"effort":1}})",
            R"({"id":"v/7","reasoning":{"effort":"max"}})", R"({"id":"v/8","reasoning":{"effort":"minimal"}})"}),
       List{{"v/1", std::nullopt, std::nullopt},
            {"v/2", std::nullopt, std::nullopt},
            {"v/3", std::nullopt, "xhigh"},
            {"v/4", std::nullopt, "none"},
            {"v/5", std::nullopt, std::nullopt},
            {"v/6", std::nullopt, std::nullopt},
            {"v/7", std::nullopt, "max"},
            {"v/8", std::nullopt, "minimal"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_model_recommendations(parse(c.document));
    // The alternative held by the variant decides which outcome the case demands: a text means
    // reading must fail with that message, a list means it must succeed.
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, *error);
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, std::get<List>(c.expected));
    }
  }
}

// Checks the embedded document by its size and ending, and then the list read from it. Changing
// the built-in recommendations therefore means updating the byte count as well as the entries
// here.
TEST(ModelRecommendations, BuiltInListIsTheSevenEntriesOf554Bytes) {
  EXPECT_EQ(builtin_model_recommendations_document().size(), 554u);
  EXPECT_TRUE(builtin_model_recommendations_document().ends_with("}\n"));
  const std::vector<ModelRecommendation> expected = {
      {"z-ai/glm-5.3-flash", std::nullopt, "high"},
      {"openai/gpt-6-luna", std::nullopt, "xhigh"},
      {"anthropic/claude-haiku-5.5", std::nullopt, "xhigh"},
      {"openai/gpt-6.1-sol", std::nullopt, "high"},
      {"anthropic/claude-sonnet-5.5", std::nullopt, "medium"},
      {"google/gemini-3.8-flash", std::nullopt, "high"},
      {"x-ai/grok-4.7", std::nullopt, "high"},
  };
  EXPECT_EQ(builtin_model_recommendations(), expected);
  EffortTable table = recommended_effort_table(builtin_model_recommendations());
  EXPECT_EQ(table.size(), 7u);
  EXPECT_EQ(table.at("anthropic/claude-sonnet-5.5"), "medium");
  // The table holds only models with a recommended effort: "v/a" has a description but no effort,
  // so it gets no row.
  EXPECT_EQ(recommended_effort_table({{"v/a", "Text.", std::nullopt}, {"v/b", std::nullopt, "low"}}),
            (EffortTable{{"v/b", "low"}}));
}

// The feed request carries neither the key nor the headers that identify the application, which
// the model list request does send.
TEST(ModelRecommendations, FetchesTheFeedPlainlyUnderItsCap) {
  CatalogOpenRouter fake;
  auto list = fetch_recommendations(fake, recommendations_of({R"({"id":"v/m","reasoning":{"effort":"low"}})"}));
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(*list, (std::vector<ModelRecommendation>{{"v/m", std::nullopt, "low"}}));
  // Checked before the padded fetches, which would raise the number of recorded requests above
  // one.
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/recommendations.json");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_FALSE(requests[0].headers.contains("http-referer"));
  EXPECT_FALSE(requests[0].headers.contains("x-openrouter-title"));

  // 65,536 bytes read; 65,537 are one over the cap, though the document would read.
  const std::string document = recommendations_of({R"({"id":"v/m"})"});
  EXPECT_TRUE(fetch_recommendations(fake, padded_to(document, 65'536)).has_value());
  auto oversized = fetch_recommendations(fake, padded_to(document, 65'537));
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().message, "OpenRouter returned more data than this operation can accept.");
  // Errors from reading the feed pass through the fetch unchanged, so the caller sees the reader's
  // own sentence.
  auto refused = fetch_recommendations(fake, recommendations_of({}, "2"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unsupported recommendations version");
}

// ---- Model policy cache ----

constexpr std::uint64_t kNow = 1'800'000'000;

// A data folder and a wall clock the test sets.
struct PolicyFolder {
  // The path is resolved first, so symbolic links in the location of the temporary folder do not
  // end up in the store's root. The folder must exist for that, which holds because data is
  // declared before store.
  PolicyFolder() : store(make_data_store(std::filesystem::canonical(data.path()))) {}
  // The clock holds its own share of the counter. It sees later changes made through seconds, and
  // stays usable even after this fixture is gone.
  WallClock clock() const {
    return [seconds = seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds->load())); };
  }
  std::filesystem::path file() const { return model_policy_path(store); }
  // Binary mode keeps the bytes as they are for exact comparisons. A missing file reads as empty
  // text, so a test that needs the file to exist has to check that separately.
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes directly, past the product's own writer, so that broken or foreign content can be
  // placed there. The stream is a temporary and is closed at the end of the statement, before a
  // test reads the file.
  void put(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }
  testing::TempDir data;
  DataStore store;
  // Shared with the clocks handed out, and atomic so that it may be read on another thread while a
  // test moves the time.
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(kNow);
};

// The three ids are spread on purpose: "v/think" is in both tables, "v/plain" only among the
// reasoning models and "v/free" only among the proofreader models, so a lookup in the wrong table
// shows. The stored time lies 100,000,000 seconds before kNow, which makes this cache stale unless
// a test changes it.
PolicyCache sample_cache() {
  PolicyCache cache;
  cache.fetched_at = 1'700'000'000;
  cache.models["v/think"] = ModelReasoning{true, false, "medium", {"low", "medium", "High"}, 32'000};
  cache.models["v/plain"] = ModelReasoning{};
  cache.proofreader_models["v/think"] = ProofreaderModelPolicy{{"reasoning", "max_tokens"}, false};
  cache.proofreader_models["v/free"] = ProofreaderModelPolicy{{}, true};
  cache.recommended_efforts = EffortTable{{"v/think", "high"}};
  return cache;
}

// The expected text fixes the file format, including indentation and the absence of a final line
// break. The models appear in key order, so "v/plain" comes first although it was added second.
TEST(ModelPolicyCache, WritesTheFileFormAndReadsItBack) {
  PolicyFolder folder;
  PolicyCache cache = sample_cache();
  ASSERT_TRUE(write_model_policy_file(folder.store, folder.file(), cache).has_value());
  EXPECT_EQ(folder.contents(), R"({
  "version": 1,
  "fetchedAt": 1700000000,
  "models": {
    "v/plain": {
      "mandatory": false,
      "defaultEnabled": false,
      "defaultEffort": null,
      "supportedEfforts": [],
      "maxCompletionTokens": null
    },
    "v/think": {
      "mandatory": true,
      "defaultEnabled": false,
      "defaultEffort": "medium",
      "supportedEfforts": [
        "low",
        "medium",
        "High"
      ],
      "maxCompletionTokens": 32000
    }
  },
  "proofreaderModels": {
    "v/free": {
      "supportedParameters": [],
      "trainingRequired": true
    },
    "v/think": {
      "supportedParameters": [
        "reasoning",
        "max_tokens"
      ],
      "trainingRequired": false
    }
  },
  "recommendedEfforts": {
    "v/think": "high"
  }
})");
  EXPECT_EQ(load_model_policy_cache(folder.store), cache);

  // An absent effort table must leave no member in the file, while the empty table written next
  // has to come back as a table. The two differ for lookups: without a table the built-in
  // recommendations apply, with an empty one they do not.
  cache.recommended_efforts.reset();
  ASSERT_TRUE(write_model_policy_file(folder.store, folder.file(), cache).has_value());
  EXPECT_EQ(folder.contents().find("recommendedEfforts"), std::string::npos);
  EXPECT_EQ(load_model_policy_cache(folder.store), cache);

  cache.recommended_efforts = EffortTable{};
  ASSERT_TRUE(write_model_policy_file(folder.store, folder.file(), cache).has_value());
  EXPECT_EQ(load_model_policy_cache(folder.store), cache);

  // Outside the data folder: the confinement error, nothing written there.
  testing::TempDir elsewhere;
  EXPECT_FALSE(write_model_policy_file(folder.store, elsewhere.path() / kModelPolicyFileName, cache).has_value());
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / kModelPolicyFileName));
}

// Missing and unknown members are tolerated, but one member of the wrong type makes the whole file
// count as no cache. Nothing is salvaged from the remaining members.
TEST(ModelPolicyCache, ReadsFilesLenientlyAndAnyProblemIsNoCache) {
  // These are the results the accepted files must produce. A file with just a version equals a
  // default cache, and an entry without members equals a default entry.
  PolicyCache defaults;
  PolicyCache with_empty_efforts;
  with_empty_efforts.recommended_efforts = EffortTable{};
  PolicyCache defaults_entry;
  defaults_entry.models["v/m"] = ModelReasoning{};
  defaults_entry.proofreader_models["v/m"] = ProofreaderModelPolicy{};
  PolicyCache stamped;
  stamped.fetched_at = 42;
  struct Case {
    std::string label;
    std::string file;
    std::optional<PolicyCache> expected;
  };
  // The limit on tokens is strict here: 5,000,000,000 does not fit into 32 bits and spoils the
  // file, whereas building the table from a model list reduces the same number to the 32-bit
  // maximum. A null counts as absent for the efforts table and the optional members.
  const Case cases[] = {
      {"version 2", R"({"version":2,"fetchedAt":1})", std::nullopt},
      {"version 1.0", R"({"version":1.0})", std::nullopt},
      {"version as text", R"({"version":"1"})", std::nullopt},
      {"no version", R"({"fetchedAt":1})", std::nullopt},
      {"not JSON", R"({"version":1,)", std::nullopt},
      {"an array", "[1]", std::nullopt},
      {"version only", R"({"version":1})", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":1,\"fetchedAt\":42}", stamped},
      {"unknown members ignored", R"({"version":1,"fetchedAt":42,"later":{"x":[1]}})", stamped},
      {"null efforts are absent", R"({"version":1,"recommendedEfforts":null})", defaults},
      {"empty efforts are a table", R"({"version":1,"recommendedEfforts":{}})", with_empty_efforts},
      {"entries with nothing", R"({"version":1,"models":{"v/m":{}},"proofreaderModels":{"v/m":{"x":1}}})",
       defaults_entry},
      {"nulls for optionals", R"({"version":1,"models":{"v/m":{"defaultEffort":null,"maxCompletionTokens":null}},
         "proofreaderModels":{"v/m":{}}})",
       defaults_entry},
      {"fetchedAt negative", R"({"version":1,"fetchedAt":-1})", std::nullopt},
      {"fetchedAt text", R"({"version":1,"fetchedAt":"42"})", std::nullopt},
      {"models a list", R"({"version":1,"models":[]})", std::nullopt},
      {"flag as text", R"({"version":1,"models":{"v/m":{"mandatory":"true"}}})", std::nullopt},
      {"tokens over 32 bits", R"({"version":1,"models":{"v/m":{"maxCompletionTokens":5000000000}}})", std::nullopt},
      {"effort a number", R"({"version":1,"recommendedEfforts":{"v/m":1}})", std::nullopt},
      {"parameters with a number", R"({"version":1,"proofreaderModels":{"v/m":{"supportedParameters":[1]}}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder per case keeps one case's file from being read by the next.
    PolicyFolder folder;
    folder.put(c.file);
    EXPECT_EQ(load_model_policy_cache(folder.store), c.expected);
  }

  PolicyFolder folder;
  EXPECT_EQ(load_model_policy_cache(folder.store), std::nullopt);  // no file
  testing::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "real.json") << R"({"version":1})";
  // The link's target is a valid version 1 file that would load on its own, so the empty result is
  // due to the link itself.
  std::filesystem::create_symlink(elsewhere.path() / "real.json", folder.file());
  EXPECT_EQ(load_model_policy_cache(folder.store), std::nullopt);  // a link
}

// Age is now minus the stored time, and the cache is stale when the distance in either direction
// exceeds 21,600 seconds, which is six hours. Exactly six hours still counts as fresh.
TEST(ModelPolicyCache, AgesBySignedSaturatingSeconds) {
  struct Case {
    std::uint64_t fetched_at;
    std::uint64_t now;
    bool stale;
  };
  // The rows with UINT64_MAX cover differences that do not fit a signed 64-bit number; a wrapped
  // result there could look like a small age and pass as fresh.
  const Case cases[] = {
      {kNow, kNow, false},
      {kNow - 21'600, kNow, false},
      {kNow - 21'601, kNow, true},
      {kNow + 3'600, kNow, false},
      {kNow + 21'600, kNow, false},
      {kNow + 21'601, kNow, true},  // a clock set back does not keep the cache fresh for long
      {0, kNow, true},              // no fetchedAt in the file
      {UINT64_MAX, 0, true},
      {0, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    PolicyCache cache;
    cache.fetched_at = c.fetched_at;
    EXPECT_EQ(is_model_policy_stale(cache, c.now), c.stale) << c.fetched_at << " at " << c.now;
  }
  PolicyCache ancient;
  EXPECT_EQ(model_policy_age_seconds(ancient, UINT64_MAX), INT64_MAX);
  PolicyCache future;
  future.fetched_at = UINT64_MAX;
  // The lower end is -INT64_MAX and not INT64_MIN, so the age can be negated without overflow.
  EXPECT_EQ(model_policy_age_seconds(future, 0), -INT64_MAX);
  future.fetched_at = kNow + 10;
  EXPECT_EQ(model_policy_age_seconds(future, kNow), -10);

  // Times before 1970 become 0, since a negative count turned into an unsigned number would be a
  // huge time far in the future.
  WallClock before_1970 = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5)); };
  EXPECT_EQ(unix_time_seconds(before_1970), 0u);
  PolicyFolder folder;
  EXPECT_EQ(unix_time_seconds(folder.clock()), kNow);
}

// Entries are turned into rows by the presence of the reasoning member, not by its content: null
// or a plain text gives a default row, while an entry without the member gives none.
TEST(ModelPolicyCache, BuildsTheReasoningTable) {
  const std::string ten = R"(["a","b","c","d","e","f","g","h","i","j"])";
  const std::string bytes_25(25, 'w');
  struct Case {
    std::string label;
    std::string element;
    std::optional<ModelReasoning> expected;
  };
  // Of ten effort names the first eight stay. Names with a space, names of 25 bytes and numbers
  // are passed over, and "Low" keeps its capital. A token limit must be a positive integer: 0, 1.5
  // and -7 leave it unset, and 5,000,000,000 is reduced to 4,294,967,295.
  const Case cases[] = {
      {"reasoning null", R"({"id":"v/m","reasoning":null})", ModelReasoning{}},
      {"reasoning a string", R"({"id":"v/m","reasoning":"yes"})", ModelReasoning{}},
      {"no reasoning", R"({"id":"v/m"})", std::nullopt},
      {"bad id", R"({"id":"no-slash","reasoning":{}})", std::nullopt},
      {"ten efforts kept as eight", fmt::format(R"({{"id":"v/m","reasoning":{{"supported_efforts":{}}}}})", ten),
       ModelReasoning{false, false, std::nullopt, {"a", "b", "c", "d", "e", "f", "g", "h"}, std::nullopt}},
      {"odd efforts passed over",
       fmt::format(R"({{"id":"v/m","reasoning":{{"supported_efforts":["very high","{}",3,"Low"]}}}})", bytes_25),
       ModelReasoning{false, false, std::nullopt, {"Low"}, std::nullopt}},
      {"flags and default",
       R"({"id":"v/m","reasoning":{"mandatory":true,"default_enabled":true,"default_effort":"medium"}})",
       ModelReasoning{true, true, "medium", {}, std::nullopt}},
      {"flags as text", R"({"id":"v/m","reasoning":{"mandatory":"true","default_effort":"very high"}})",
       ModelReasoning{}},
      {"tokens 4096", R"({"id":"v/m","reasoning":{},"top_provider":{"max_completion_tokens":4096}})",
       ModelReasoning{false, false, std::nullopt, {}, 4096}},
      {"tokens 0", R"({"id":"v/m","reasoning":{},"top_provider":{"max_completion_tokens":0}})", ModelReasoning{}},
      {"tokens 1.5", R"({"id":"v/m","reasoning":{},"top_provider":{"max_completion_tokens":1.5}})", ModelReasoning{}},
      {"tokens -7", R"({"id":"v/m","reasoning":{},"top_provider":{"max_completion_tokens":-7}})", ModelReasoning{}},
      {"tokens 5e9", R"({"id":"v/m","reasoning":{},"top_provider":{"max_completion_tokens":5000000000}})",
       ModelReasoning{false, false, std::nullopt, {}, 4'294'967'295u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json::Value document = {{"data", json::Value::array({parse(c.element)})}};
    auto table = build_model_reasoning_table(document);
    if (!c.expected) {
      EXPECT_TRUE(table.empty());
    } else {
      ASSERT_EQ(table.size(), 1u);
      EXPECT_EQ(table.at("v/m"), *c.expected);
    }
  }
  // For a repeated id the last entry replaces the earlier one completely, so the mandatory flag of
  // the first is gone. The recommendations feed does the opposite and keeps the first.
  auto repeated = build_model_reasoning_table(
      parse(R"({"data":[{"id":"v/m","reasoning":{"mandatory":true}},{"id":"v/m","reasoning":{}}]})"));
  EXPECT_EQ(repeated.at("v/m"), ModelReasoning{});
  EXPECT_TRUE(build_model_reasoning_table(parse(R"({"error":{"message":"busy"}})")).empty());
}

// The limit applies to positions in the list, and entries behind it are ignored without an error.
// The reasoning table built from the same document has no such limit at this size.
TEST(ModelPolicyCache, BuildsTheProofreaderTableFromTheFirst4000) {
  json::Value data = json::Value::array();
  for (int i = 0; i < 5'000; ++i) {
    // No modalities at all: the proofreader table does not filter by them.
    data.push_back({{"id", fmt::format("v/m-{}", i)},
                    {"reasoning", nullptr},
                    {"supported_parameters", json::Value::array({"tools"})}});
  }
  // Repeats the first id with a sign of training on prompts. If the builder read this far, the row
  // for "v/m-0" would change, so its unchanged value checks more than the row count does.
  data.push_back({{"id", "v/m-0"}, {"reasoning", nullptr}, {"data_collection", "allow"}});  // the 5,001st
  json::Value document = {{"data", data}};
  auto proofreader = build_proofreader_model_table(document);
  EXPECT_EQ(proofreader.size(), 4'000u);
  EXPECT_TRUE(proofreader.contains("v/m-3999"));
  EXPECT_FALSE(proofreader.contains("v/m-4000"));
  EXPECT_EQ(proofreader.at("v/m-0"), (ProofreaderModelPolicy{{"tools"}, false}));
  EXPECT_EQ(build_model_reasoning_table(document).size(), 5'000u);

  // Within the limit the last entry wins: the second "v/a" has no parameters and a name that
  // signals training, and none of the first entry's parameters survive. The numeric id is skipped.
  auto repeated = build_proofreader_model_table(
      parse(R"({"data":[{"id":"v/a","supported_parameters":["x"]},{"id":"v/a","name":"May train"},{"id":1}]})"));
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated.at("v/a"), (ProofreaderModelPolicy{{}, true}));
}

// The two models differ in the reasoning member, so this list yields one reasoning row but two
// proofreader rows.
constexpr std::string_view kPolicyDocument = R"({"data":[
  {"id":"v/think","reasoning":{"supported_efforts":["low","high"],"default_effort":"low"},
   "supported_parameters":["reasoning"]},
  {"id":"v/plain","supported_parameters":["temperature"]}
]})";

// Follows one cache file through several rewrites, moving the clock before most steps so that the
// stored time tells which step wrote last. The steps build on each other and cannot be reordered
// freely.
TEST(ModelPolicyCache, RebuildsOnlyFromAModelList) {
  PolicyFolder folder;
  json::Value document = parse(kPolicyDocument);

  // As the full catalog does on a machine without a cache: no recommendedEfforts member.
  refresh_model_policy(folder.store, document, folder.clock());
  EXPECT_EQ(folder.contents().find("recommendedEfforts"), std::string::npos);
  auto first = load_model_policy_cache(folder.store);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->fetched_at, kNow);
  EXPECT_EQ(first->models.size(), 1u);
  EXPECT_EQ(first->models.at("v/think").default_effort, "low");
  EXPECT_EQ(first->proofreader_models.size(), 2u);
  EXPECT_FALSE(first->recommended_efforts.has_value());

  folder.seconds->store(kNow + 10);
  // Rebuilding takes the effort table from its caller, while the refresh that follows takes none
  // and must carry over the one on disk. That is how a catalog fetch avoids losing the
  // recommendations.
  rebuild_model_policy(folder.store, document, EffortTable{{"v/think", "high"}}, folder.clock());
  folder.seconds->store(kNow + 20);
  refresh_model_policy(folder.store, document, folder.clock());
  auto refreshed = load_model_policy_cache(folder.store);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->fetched_at, kNow + 20);
  EXPECT_EQ(refreshed->recommended_efforts, (EffortTable{{"v/think", "high"}}));

  // An error object sent with status 200 must not replace the tables with empty ones.
  const std::string before = folder.contents();
  // The clock moves on first, so even a write that kept the tables but renewed the time would
  // change the file and be noticed.
  folder.seconds->store(kNow + 30);
  for (std::string_view answer : {R"({"error":{"message":"Internal","code":500}})", R"({"data":null})", "[]"}) {
    rebuild_model_policy(folder.store, parse(answer), std::nullopt, folder.clock());
    refresh_model_policy(folder.store, parse(answer), folder.clock());
    EXPECT_EQ(folder.contents(), before) << answer;
  }

  // 4,001 entries is too many for the catalog but real data for the cache.
  json::Value many = model_list(4'001);
  refresh_model_policy(folder.store, many, folder.clock());
  auto large = load_model_policy_cache(folder.store);
  ASSERT_TRUE(large.has_value());
  // The long list is accepted and its first 4,000 entries are used, in contrast to the catalog
  // reader, which refuses the same document.
  EXPECT_EQ(large->proofreader_models.size(), 4'000u);
  EXPECT_EQ(large->fetched_at, kNow + 30);
  EXPECT_EQ(large->recommended_efforts, (EffortTable{{"v/think", "high"}}));
}

// The built-in recommendations step in when there is no cache or the cache has no effort table. A
// table that is present has the last word, even when it is empty or lacks the model.
TEST(ModelPolicyCache, LooksUpModelsAndRecommendedEfforts) {
  PolicyCache without_table = sample_cache();
  without_table.recommended_efforts.reset();
  PolicyCache with_table = sample_cache();
  PolicyCache empty_table = sample_cache();
  empty_table.recommended_efforts = EffortTable{};
  struct Case {
    std::string label;
    std::optional<PolicyCache> cache;
    std::string model;
    std::optional<std::string> effort;
  };
  const Case cases[] = {
      {"no cache, built-in model", std::nullopt, "openai/gpt-6-luna", "xhigh"},
      {"no cache, other model", std::nullopt, "v/think", std::nullopt},
      {"no table, built-in model", without_table, "anthropic/claude-sonnet-5.5", "medium"},
      {"table with the model", with_table, "v/think", "high"},
      {"table without the model", with_table, "openai/gpt-6-luna", std::nullopt},
      {"empty table", empty_table, "x-ai/grok-4.7", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(recommended_effort_for(c.cache, c.model), c.effort) << c.label;

  EXPECT_EQ(model_reasoning_for(with_table, "v/think"), with_table.models.at("v/think"));
  // "v/free" exists in the cache, but only among the proofreader models, so a lookup in the
  // reasoning table must find nothing.
  EXPECT_EQ(model_reasoning_for(with_table, "v/free"), std::nullopt);
  EXPECT_EQ(model_reasoning_for(std::nullopt, "v/think"), std::nullopt);
  EXPECT_EQ(proofreader_policy_for(with_table, "v/free"), with_table.proofreader_models.at("v/free"));
  EXPECT_EQ(proofreader_policy_for(with_table, "v/plain"), std::nullopt);
  EXPECT_EQ(proofreader_policy_for(std::nullopt, "v/free"), std::nullopt);
}

// The chat's refresh step against the fake OpenRouter, which counts the model-list requests.
struct StaleRefresh {
  // The route reads status and body when a request arrives, so a test can change the answer after
  // construction. The handler keeps a pointer to this object, which therefore must stay where it
  // was built.
  StaleRefresh() {
    fake.server.route("GET", "/api/v1/models", [this](const testing::RecordedRequest&) {
      return testing::json_response(status->load(), *body);
    });
  }
  // A flag that is set before the call stands for a user who cancelled earlier. The function
  // returns nothing, so tests judge it by the file and the number of requests.
  void refresh(bool cancelled = false) {
    std::atomic<bool> cancel{cancelled};
    refresh_stale_model_policy(folder.store, fake.settings, cancel, folder.clock());
  }
  // Counts requests of every kind; within this fixture the refresh is the one thing that makes
  // them.
  std::size_t fetches() const { return fake.server.requests().size(); }
  // The fatal check ends this helper and not the calling test, which would go on after a failed
  // write.
  void write(const PolicyCache& cache) const {
    ASSERT_TRUE(write_model_policy_file(folder.store, folder.file(), cache).has_value());
  }
  CatalogOpenRouter fake;
  PolicyFolder folder;
  std::shared_ptr<std::atomic<int>> status = std::make_shared<std::atomic<int>>(200);
  std::shared_ptr<std::string> body = std::make_shared<std::string>(kPolicyDocument);
};

// The request count accumulates through the test: two refreshes with a fresh file add nothing, and
// the two stale ones and the two unreadable files add one each, for a total of four.
TEST(ModelPolicyCache, StaleRefreshFetchesOnlyWhenMissingOrStale) {
  StaleRefresh run;
  PolicyCache fresh = sample_cache();
  fresh.fetched_at = kNow - 21'600;
  run.write(fresh);
  run.refresh();
  EXPECT_EQ(run.fetches(), 0u);

  fresh.fetched_at = kNow + 3'600;  // written under a clock an hour ahead
  run.write(fresh);
  run.refresh();
  EXPECT_EQ(run.fetches(), 0u);

  // Stale: rebuilt from the list, keeping the efforts on disk.
  PolicyCache stale = sample_cache();
  stale.fetched_at = kNow - 21'601;
  run.write(stale);
  run.refresh();
  EXPECT_EQ(run.fetches(), 1u);
  auto rebuilt = load_model_policy_cache(run.folder.store);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->fetched_at, kNow);
  // The tables are replaced and not merged, so models that were only in the old cache are gone.
  // The efforts are the one part carried over.
  EXPECT_EQ(rebuilt->models, build_model_reasoning_table(parse(kPolicyDocument)));
  EXPECT_EQ(rebuilt->proofreader_models, build_proofreader_model_table(parse(kPolicyDocument)));
  EXPECT_EQ(rebuilt->recommended_efforts, sample_cache().recommended_efforts);

  // Far in the future counts as stale too.
  stale.fetched_at = kNow + 21'601;
  run.write(stale);
  run.refresh();
  EXPECT_EQ(run.fetches(), 2u);
  EXPECT_EQ(load_model_policy_cache(run.folder.store)->fetched_at, kNow);

  // Version 2 or broken JSON is no cache: refreshed and overwritten.
  for (std::string_view file : {R"({"version":2,"fetchedAt":1800000000})", "{broken"}) {
    // The version 2 file carries a time equal to kNow. It would pass as fresh if its time were
    // considered despite the unknown version, and the refresh would be skipped.
    run.folder.put(file);
    run.refresh();
    auto overwritten = load_model_policy_cache(run.folder.store);
    ASSERT_TRUE(overwritten.has_value()) << file;
    EXPECT_EQ(overwritten->models.size(), 1u);
    // Nothing could be read from the old file, so there are no efforts to carry over and the
    // member stays absent.
    EXPECT_FALSE(overwritten->recommended_efforts.has_value());
  }
  EXPECT_EQ(run.fetches(), 4u);
}

// A failed fetch still writes the current time, which keeps a server in trouble from being asked
// again on each chat. With no earlier cache the file gets empty tables.
TEST(ModelPolicyCache, FailedRefreshStampsNowAndWaitsSixHours) {
  StaleRefresh run;
  *run.status = 500;
  run.refresh();
  EXPECT_EQ(run.fetches(), 1u);
  PolicyCache stamped;
  stamped.fetched_at = kNow;
  EXPECT_EQ(load_model_policy_cache(run.folder.store), stamped);

  // Six hours after the stamp the cache is still fresh and no request is made; one second later
  // the next attempt follows.
  run.folder.seconds->store(kNow + 21'600);
  run.refresh();
  EXPECT_EQ(run.fetches(), 1u);
  run.folder.seconds->store(kNow + 21'601);
  run.refresh();
  EXPECT_EQ(run.fetches(), 2u);
  EXPECT_EQ(load_model_policy_cache(run.folder.store)->fetched_at, kNow + 21'601);

  // A failure with a cache on disk keeps its tables and efforts.
  PolicyCache previous = sample_cache();
  // The sample's time is far in the past and the server still answers 500, so this refresh fails
  // with useful data on disk. Only the stored time may change.
  run.write(previous);
  run.refresh();
  previous.fetched_at = kNow + 21'601;
  EXPECT_EQ(load_model_policy_cache(run.folder.store), previous);
}

// The status is 200, so the failure shows only in the missing list. Unlike a direct rebuild, which
// leaves the file untouched for such an answer, the stale refresh renews the time and keeps the
// tables.
TEST(ModelPolicyCache, StaleRefreshTreatsAnAnswerWithoutAListAsAFailedFetch) {
  StaleRefresh run;
  *run.body = R"({"error":{"message":"Internal Server Error","code":500}})";
  PolicyCache previous = sample_cache();
  run.write(previous);
  run.refresh();
  EXPECT_EQ(run.fetches(), 1u);
  previous.fetched_at = kNow;
  // Compares the bytes of the file with the cache's own pretty form, so a change in any member
  // other than the time would show.
  std::string expected = json::write_pretty(model_policy_json(previous)).value();
  EXPECT_EQ(run.folder.contents(), expected);
}

// Cancelling is not treated as a failed fetch: no time is written, so the next chat tries again at
// once instead of waiting six hours.
TEST(ModelPolicyCache, CancelledRefreshWritesNothing) {
  StaleRefresh run;
  PolicyCache stale = sample_cache();
  run.write(stale);
  const std::string before = run.folder.contents();
  run.refresh(/*cancelled=*/true);
  EXPECT_EQ(run.folder.contents(), before);
  EXPECT_EQ(run.fetches(), 0u);

  // The same with no file present: the cancelled refresh must not create one with empty tables,
  // which would count as fresh.
  PolicyFolder empty;
  std::atomic<bool> cancel{true};
  refresh_stale_model_policy(empty.store, run.fake.settings, cancel, empty.clock());
  EXPECT_FALSE(std::filesystem::exists(empty.file()));
}

// Several writers replace the file while a reader loads it over and over. Each loaded cache must
// come wholly from one writer, so a file written in place, or a mix of two versions, would be
// counted as torn.
TEST(ModelPolicyCache, ConcurrentRebuildsLeaveOneCompleteVersion) {
  PolicyFolder folder;
  // Writer w's document has w + 1 models, all named after it.
  constexpr int kWriters = 4;
  std::vector<json::Value> documents;
  for (int w = 0; w < kWriters; ++w) {
    json::Value data = json::Value::array();
    // The lists have w * 50 + 1 entries, that is 1, 51, 101 and 151, so the size alone identifies
    // the writer.
    for (int i = 0; i <= w * 50; ++i) {
      // The writer's number is part of the id, as in "w2/m17". With a reasoning member in each
      // entry both tables must have the same number of rows.
      data.push_back({{"id", fmt::format("w{}/m{}", w, i)},
                      {"reasoning", json::Value{{"supported_efforts", json::Value::array({"low"})}}}});
    }
    documents.push_back({{"data", std::move(data)}});
  }
  // The file has to exist before the reader starts, because from then on a load that finds no
  // cache is counted as torn.
  refresh_model_policy(folder.store, documents[0], folder.clock());

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto cache = load_model_policy_cache(folder.store);
      reads.fetch_add(1);
      if (!cache || cache->models.empty() || cache->models.size() != cache->proofreader_models.size()) {
        torn.fetch_add(1);
        continue;
      }
      // Takes the prefix of the first model, "w2/" for writer 2, and its digit as the writer's
      // number. This works for single-digit writers, so kWriters cannot go above 10.
      std::string owner = cache->models.begin()->first.substr(0, 3);
      int w = owner[1] - '0';
      // The models are ordered by id, so if the first and the last one share the prefix, those
      // between them do too. Together with the expected size, 101 for writer 2, this shows one
      // complete version.
      bool one_version = cache->models.size() == static_cast<std::size_t>(w * 50 + 1) &&
                         cache->models.rbegin()->first.starts_with(owner);
      if (!one_version) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is copied because the loop variable changes while the thread runs. The
    // rest is captured by reference, which is valid because the threads are joined before the test
    // ends.
    writers.emplace_back([&, w] {
      for (int round = 0; round < 40; ++round) {
        rebuild_model_policy(folder.store, documents[w], std::nullopt, folder.clock());
      }
    });
  }
  // The writers finish first, then the flag stops the reader, so reading goes on for as long as
  // anything is being written. Without the flag the last join would wait forever.
  for (std::thread& writer : writers) writer.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Guards against an empty success: if the reader had not loaded anything, the count of torn
  // reads would be zero as well.
  EXPECT_GT(reads.load(), 0);
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(folder.data.path())) {
    EXPECT_EQ(entry.path().filename(), kModelPolicyFileName);
  }
}

}  // namespace
}  // namespace murmlet
