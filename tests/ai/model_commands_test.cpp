/*
 * Runs the model list commands, the check of a single model and their dispatch against an HTTPS
 * server on this machine. A case registers its routes first, then runs the command, then compares
 * the answer with the cache file on disk or with the requests that the server logged. The list
 * cases turn on when the cache is rewritten and where recommendations come from; the check cases
 * turn on which requests are sent at all. The last part sends the same commands through the front
 * end's dispatcher and the command line's, which differ in key order and in how they report a
 * missing argument.
 */
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "ai/ai_catalog.h"
#include "ai/ai_commands.h"
#include "app/runtime.h"
#include "commands/cli_dispatch.h"
#include "commands/commands.h"
#include "support/eventually.h"
#include "support/fake_url_opener.h"
#include "support/https_server.h"
#include "support/runtime_fixture.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsTestServer;

const std::string kInvalidList(kInvalidModelListText);
const std::string kChooseModel(kChooseModelIdText);

// The fake OpenRouter on 127.0.0.1, also serving the maker's recommendations feed.
struct ModelListOpenRouter {
  // The port is known only once the server exists, so the settings are filled in the body. All
  // three origins point at the one server, and a test can redirect a single one of them
  // afterwards.
  ModelListOpenRouter()
      : certificates(testing::make_test_certificates(temp.path(), {"localhost"})), server(certificates) {
    settings.api_base = fmt::format("https://127.0.0.1:{}", server.port());
    settings.web_origin = settings.api_base;
    settings.maker_origin = settings.api_base;
    settings.certificate_authority_file = certificates.authority_file.string();
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const auto& request : server.requests()) seen.push_back(request.target);
    return seen;
  }
  // The order of these fields matters: the certificates are written into the folder and the server
  // is built from the certificates. Destruction runs the other way, so the server is gone before
  // its folder is.
  testing::TempDir temp;
  testing::TestCertificates certificates;
  HttpsTestServer server;
  OpenRouterSettings settings;
};

// A model-list entry that the catalog accepts.
json::Value model_entry(const std::string& id) {
  // The name repeats the id, so sorting by name gives the order of the ids. Context length and
  // prices are left out, which is why the expected records further down hold 0 and null for them.
  return {
      {"id", id}, {"name", id}, {"architecture", {{"input_modalities", {"text"}}, {"output_modalities", {"text"}}}}};
}

std::string model_list_json(const std::vector<std::string>& ids) {
  // Starting from an array makes an empty id list come out as an empty data array, which the
  // commands accept, and not as null.
  json::Value data = json::Value::array();
  for (const std::string& id : ids) data.push_back(model_entry(id));
  return json::write_compact(json::Value{{"data", data}}).value();
}

std::vector<std::string> model_ids_of(const std::vector<AiModelRecord>& records) {
  std::vector<std::string> ids;
  for (const AiModelRecord& record : records) ids.push_back(record.id);
  return ids;
}

std::vector<std::string> builtin_ids() {
  std::vector<std::string> ids;
  for (const ModelRecommendation& recommendation : builtin_model_recommendations()) ids.push_back(recommendation.id);
  return ids;
}

// The folder is declared first because the store and the policy path are both built from it. A
// missing cache file reads as no value, so a test can tell "never written" from "written without a
// key".
struct ListFolder {
  testing::TempDir data;
  DataStore store = make_data_store(fs::canonical(data.path()));
  fs::path policy = data / "model-policy.json";
  std::optional<json::Value> cache() const {
    if (!fs::exists(policy)) return std::nullopt;
    return json::parse_document(testing::read_file(policy), json::DuplicateKeys::KeepLast).value();
  }
};

TEST(ModelListCommands, ListAndRewriteThePolicyCacheAsTheEdgeCasesSay) {
  const std::vector<std::string> builtin = builtin_ids();
  // The unreachable-feed case picks entries 0, 3 and 5 by index, so the count is settled before
  // they are used.
  ASSERT_EQ(builtin.size(), 7u);
  // The feed puts b ahead of a, names one id that no list offers, and gives b a description but a
  // none. Order, filtering and missing fields can thus be told apart in the results.
  const std::string feed = R"({"version":1,"models":[
      {"id":"vendor/b","description":"Fast and plain.","reasoning":{"effort":"low"}},
      {"id":"vendor/missing","description":"Not listed."},
      {"id":"vendor/a","reasoning":{"effort":"high"}}]})";
  std::vector<std::string> many;
  for (int i = 0; i < 4'001; ++i) many.push_back(fmt::format("vendor/m{}", i));
  // The time of 5 shows whether the file was rewritten, and the absent recommendedEfforts key
  // shows which command did it. Where the cache must survive, this text is compared byte for byte.
  const std::string previous_cache = R"({"version":1,"fetchedAt":5,"models":{},"proofreaderModels":{}})";

  enum class Command { Catalog, Models };
  struct Case {
    const char* what;
    Command command;
    std::string models;               // the model list answer
    std::optional<std::string> feed;  // none: the feed is unreachable
    // A failed ASSERT inside a check leaves only that check, so the remaining cases still run.
    std::function<void(const Result<std::vector<AiModelRecord>>&, const ListFolder&)> check;
    bool previous = false;  // a cache is on disk before the call
  };
  const Case cases[] = {
      {"catalog of 4,001 entries", Command::Catalog, model_list_json(many), feed,
       [](const auto& result, const ListFolder& folder) {
         ASSERT_FALSE(result.has_value());
         EXPECT_EQ(result.error().message, kInvalidList);
         ASSERT_TRUE(folder.cache());
         // The catalog rewrites the cache even though it refuses the list, but it does not store
         // recommended efforts. Only the models command does that.
         EXPECT_EQ(folder.cache()->count("recommendedEfforts"), 0u);
         EXPECT_NE((*folder.cache())["fetchedAt"], 5);
       },
       true},
      {"models of 4,001 entries", Command::Models, model_list_json(many), feed,
       [](const auto& result, const ListFolder& folder) {
         ASSERT_FALSE(result.has_value());
         EXPECT_EQ(result.error().message, kInvalidList);
         // Rewritten all the same, with the feed's efforts.
         ASSERT_TRUE(folder.cache());
         // The efforts come straight from the feed and are not narrowed to the listed models: the
         // list holds only vendor/m0 to vendor/m4000, yet a and b are stored. The feed's third id
         // has no effort and gets no entry.
         EXPECT_EQ((*folder.cache())["recommendedEfforts"], (json::Value{{"vendor/a", "high"}, {"vendor/b", "low"}}));
         EXPECT_NE((*folder.cache())["fetchedAt"], 5);
       },
       true},
      {"catalog of no entries", Command::Catalog, model_list_json({}), feed,
       [](const auto& result, const ListFolder&) {
         ASSERT_TRUE(result.has_value()) << result.error().message;
         EXPECT_TRUE(result->empty());
       }},
      {"models of no entries", Command::Models, model_list_json({}), feed,
       [](const auto& result, const ListFolder&) {
         ASSERT_TRUE(result.has_value()) << result.error().message;
         EXPECT_TRUE(result->empty());
       }},
      {"an unreachable feed", Command::Models, model_list_json({builtin[5], "vendor/a", builtin[0], builtin[3]}),
       std::nullopt,
       [&](const auto& result, const ListFolder& folder) {
         ASSERT_TRUE(result.has_value()) << result.error().message;
         // With no feed, the built-in recommendations take over and set the order. The list offers
         // entries 5, 0 and 3 with vendor/a between them; the result is 0, 3, 5, and vendor/a
         // drops out as it is not recommended.
         EXPECT_EQ(model_ids_of(*result), (std::vector<std::string>{builtin[0], builtin[3], builtin[5]}));
         for (const AiModelRecord& record : *result) {
           EXPECT_EQ(record.description, std::nullopt);
           EXPECT_EQ(record.reasoning_effort, recommended_effort_table(builtin_model_recommendations()).at(record.id));
         }
         // The fallback is cached too, so the stored efforts are those of the built-in table.
         EXPECT_EQ((*folder.cache())["recommendedEfforts"]["openai/gpt-6-luna"], "xhigh");
       }},
      {"a recommended id missing from the list", Command::Models, model_list_json({"vendor/a", "vendor/c", "vendor/b"}),
       feed,
       [](const auto& result, const ListFolder&) {
         ASSERT_TRUE(result.has_value()) << result.error().message;
         // The feed decides the order and the list decides what may appear. The list has a, c, b
         // and the feed has b, missing, a, which leaves b, a. The size must be right before the
         // lines below index into the result.
         ASSERT_EQ(model_ids_of(*result), (std::vector<std::string>{"vendor/b", "vendor/a"}));
         EXPECT_EQ((*result)[0].description, "Fast and plain.");
         EXPECT_EQ((*result)[0].reasoning_effort, "low");
         EXPECT_EQ((*result)[1].description, std::nullopt);
         EXPECT_EQ((*result)[1].reasoning_effort, "high");
       }},
      {"the catalog sorted by name, without the recommendations", Command::Catalog,
       model_list_json({"vendor/b", "vendor/a"}), feed,
       [](const auto& result, const ListFolder& folder) {
         ASSERT_TRUE(result.has_value()) << result.error().message;
         ASSERT_EQ(model_ids_of(*result), (std::vector<std::string>{"vendor/a", "vendor/b"}));
         // The feed does describe vendor/b and gives it an effort, so empty fields here show that
         // the catalog leaves recommendations out.
         EXPECT_EQ((*result)[1].description, std::nullopt);
         EXPECT_EQ((*result)[1].reasoning_effort, std::nullopt);
         ASSERT_TRUE(folder.cache());
         EXPECT_EQ(folder.cache()->count("recommendedEfforts"), 0u);
       }},
      {"an error object with 200 to the catalog", Command::Catalog, R"({"error":{"message":"busy"}})", feed,
       [&](const auto& result, const ListFolder& folder) {
         ASSERT_FALSE(result.has_value());
         EXPECT_EQ(result.error().message, kInvalidList);
         // An answer without a data array is refused before the cache is touched, unlike the
         // oversized list, which is refused after the rewrite.
         EXPECT_EQ(testing::read_file(folder.policy), previous_cache);
       },
       true},
      {"an error object with 200 to the models", Command::Models, R"({"error":{"message":"busy"}})", feed,
       [&](const auto& result, const ListFolder& folder) {
         ASSERT_FALSE(result.has_value());
         EXPECT_EQ(result.error().message, kInvalidList);
         EXPECT_EQ(testing::read_file(folder.policy), previous_cache);
       },
       true},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    ModelListOpenRouter fake;
    ListFolder folder;
    if (item.previous) testing::write_file(folder.policy, previous_cache);
    fake.server.route("GET", "/api/v1/models", testing::json_response(200, item.models));
    if (item.feed) {
      fake.server.route("GET", "/recommendations.json", testing::json_response(200, *item.feed));
    } else {
      // Only the feed's origin is moved to a port where nothing is expected to listen. The model
      // list is still served by the fake.
      fake.settings.maker_origin = "https://127.0.0.1:1";
    }
    auto result = item.command == Command::Catalog ? run_list_ai_catalog(folder.store, fake.settings)
                                                   : run_list_ai_models(folder.store, fake.settings);
    item.check(result, folder);
  }
}

TEST(ModelListCommands, PassOnTheClientsFailures) {
  ModelListOpenRouter fake;
  ListFolder folder;
  fake.server.route("GET", "/api/v1/models", testing::json_response(503, "{}"));
  // Both commands must keep the same signature, since the loop variable takes its type from the
  // pair.
  for (auto run : {run_list_ai_catalog, run_list_ai_models}) {
    auto result = run(folder.store, fake.settings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "The model's providers are temporarily unavailable. Try again later.");
  }
  // A failed request must not leave a cache file behind, not even an empty one.
  EXPECT_FALSE(folder.cache());
}

// ---- Model check ----

TEST(ModelCheckValues, ReadsVariantsEndpointsAndZdrTags) {
  // The variant is what follows the last colon, so vendor/a:b:c gives c. A trailing colon gives an
  // empty variant, which is kept distinct from having none.
  const std::pair<const char*, std::optional<std::string>> variants[] = {
      {"vendor/model:free", "free"}, {"vendor/model", std::nullopt}, {"vendor/model:", ""}, {"vendor/a:b:c", "c"}};
  for (const auto& [model, variant] : variants) EXPECT_EQ(model_id_variant(model), variant) << model;

  auto endpoints = json::parse_document(
      R"([{"tag":"a","status":0},{"tag":"b","status":1},{"tag":"c"},{"tag":7,"status":0},{"status":0.0},{"status":"0"},5])",
      json::DuplicateKeys::KeepLast);
  // Each array element yields one entry, even the bare 5, so the number of routes equals the
  // length of the array. Active means a numeric status equal to zero: 0.0 counts, while the string
  // "0" and a missing status do not. A tag that is not a string becomes empty.
  EXPECT_EQ(read_model_endpoints(*endpoints),
            (std::vector<ModelEndpoint>{
                {"a", true}, {"b", false}, {"c", false}, {"", true}, {"", false}, {"", false}, {"", false}}));

  auto zdr = json::parse_document(R"({"data":[
      {"model_id":"v/m","tag":"zero","status":0},
      {"model_id":"v/m","tag":"none"},
      {"model_id":"v/m","tag":"two","status":2},
      {"model_id":"v/m","tag":"float","status":2.5},
      {"model_id":"v/other","tag":"other"},
      {"model":"v/m","provider_tag":"fallback"},
      {"model_id":5,"model":"v/m","tag":"not-a-string-id"},
      {"model_id":"v/m","tag":3,"provider_tag":"tag-not-a-string"},
      "text"]})",
                                  json::DuplicateKeys::KeepLast);
  // An entry is dropped for an integer status other than 0, such as 2, but a missing status or 2.5
  // keeps it. The keys model and provider_tag stand in only when model_id and tag are absent; one
  // that is present with the wrong type rules the entry out.
  EXPECT_EQ(zdr_tags_for_model(*zdr, "v/m"), (std::unordered_set<std::string>{"zero", "none", "float", "fallback"}));
  auto bare = json::parse_document(R"([{"model_id":"v/m","tag":"x"}])", json::DuplicateKeys::KeepLast);
  EXPECT_EQ(zdr_tags_for_model(*bare, "v/m"), (std::unordered_set<std::string>{"x"}));
  // An object where the array belongs yields no tags, even though it looks like a valid entry
  // itself.
  auto odd = json::parse_document(R"({"data":{"model_id":"v/m","tag":"x"}})", json::DuplicateKeys::KeepLast);
  EXPECT_TRUE(zdr_tags_for_model(*odd, "v/m").empty());
}

TEST(ModelCheck, AnswersFromTheEndpointAndZdrListsAsTheEdgeCasesSay) {
  // Only a is active here: b has status 1 and c has no status. The expected counts are therefore 3
  // routes and 1 active.
  const std::string three_routes =
      R"({"data":{"endpoints":[{"tag":"a","status":0},{"tag":"b","status":1},{"tag":"c"}]}})";
  const std::string two_active = R"({"data":{"endpoints":[{"tag":"a","status":0},{"tag":"b","status":0}]}})";
  struct Case {
    const char* what;
    std::string model;
    std::optional<std::string> endpoints;  // the answer to the model's endpoint path; none: 404
    std::optional<std::string> zdr;        // none: 404
    std::string expected;                  // the result's JSON, or "error: " and its text
    std::vector<std::string> targets;      // what the server received, in order
    bool hang = false;                     // the endpoint list never answers
  };
  const std::string endpoints_of_vm = "/api/v1/models/vendor/model/endpoints";
  const std::string zdr = "/api/v1/endpoints/zdr";
  // Privacy is zdrListed only if each active route is on the ZDR list. With a listed, three_routes
  // passes because b and c are inactive, but two_active stays unknown because b is active and not
  // listed. An empty endpoint list or a 404 means unlisted, while a wrong shape or a time-out
  // means unknown, and none of these four goes on to ask for the ZDR list. Identifiers with a dot
  // segment are refused before any request is sent.
  const Case cases[] = {
      {"three routes, one active",
       "vendor/model",
       three_routes,
       std::nullopt,
       R"({"availability":"listed","privacy":"unknown","variant":null,"routes":3,"activeRoutes":1})",
       {endpoints_of_vm, zdr}},
      {"the active route on the ZDR list",
       "vendor/model",
       three_routes,
       R"({"data":[{"model_id":"vendor/model","tag":"a"}]})",
       R"({"availability":"listed","privacy":"zdrListed","variant":null,"routes":3,"activeRoutes":1})",
       {endpoints_of_vm, zdr}},
      {"ZDR entries of status 2 or of other models",
       "vendor/model",
       three_routes,
       R"({"data":[{"model_id":"vendor/model","tag":"a","status":2},{"model_id":"vendor/other","tag":"a"}]})",
       R"({"availability":"listed","privacy":"unknown","variant":null,"routes":3,"activeRoutes":1})",
       {endpoints_of_vm, zdr}},
      {"a ZDR entry keyed by model and provider_tag",
       "vendor/model",
       three_routes,
       R"([{"model":"vendor/model","provider_tag":"a"}])",
       R"({"availability":"listed","privacy":"zdrListed","variant":null,"routes":3,"activeRoutes":1})",
       {endpoints_of_vm, zdr}},
      {"two active routes, one on the ZDR list",
       "vendor/model",
       two_active,
       R"({"data":[{"model_id":"vendor/model","tag":"a"}]})",
       R"({"availability":"listed","privacy":"unknown","variant":null,"routes":2,"activeRoutes":2})",
       {endpoints_of_vm, zdr}},
      {"an empty endpoint list",
       "vendor/model",
       R"({"data":{"endpoints":[]}})",
       std::nullopt,
       R"({"availability":"unlisted","privacy":"unknown","variant":null,"routes":0,"activeRoutes":0})",
       {endpoints_of_vm}},
      {"an answer of another shape",
       "vendor/model",
       R"({"data":[]})",
       std::nullopt,
       R"({"availability":"unknown","privacy":"unknown","variant":null,"routes":0,"activeRoutes":0})",
       {endpoints_of_vm}},
      {"a 404",
       "vendor/model:free",
       std::nullopt,
       std::nullopt,
       R"({"availability":"unlisted","privacy":"unknown","variant":"free","routes":0,"activeRoutes":0})",
       {"/api/v1/models/vendor/model:free/endpoints"}},
      {"a time-out",
       "vendor/model:",
       "{}",
       std::nullopt,
       R"({"availability":"unknown","privacy":"unknown","variant":"","routes":0,"activeRoutes":0})",
       {"/api/v1/models/vendor/model:/endpoints"},
       true},
      {"a further slash in the rest",
       "vendor/family/model",
       three_routes,
       std::nullopt,
       R"({"availability":"listed","privacy":"unknown","variant":null,"routes":3,"activeRoutes":1})",
       {"/api/v1/models/vendor/family%2Fmodel/endpoints", zdr}},
      {"dots inside a segment",
       "a/b..c",
       three_routes,
       std::nullopt,
       R"({"availability":"listed","privacy":"unknown","variant":null,"routes":3,"activeRoutes":1})",
       {"/api/v1/models/a/b..c/endpoints", zdr}},
      {"no model identifier", "model", std::nullopt, std::nullopt, "error: " + kChooseModel, {}},
      {"an author of ..", "../x", three_routes, std::nullopt, "error: " + kChooseModel, {}},
      {"a rest of ..", "a/..", three_routes, std::nullopt, "error: " + kChooseModel, {}},
      {"an author of .", "./b", three_routes, std::nullopt, "error: " + kChooseModel, {}},
      {"a rest of .", "a/.", three_routes, std::nullopt, "error: " + kChooseModel, {}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    ModelListOpenRouter fake;
    // Only the list that never answers is cut short: every other check keeps the program's own
    // time-out, which a starved machine's handshake and answer stay well within.
    if (item.hang) fake.settings.model_endpoints_timeout = 300ms;
    if (item.endpoints) {
      // The answer is registered at the exact path the case expects, so a model id that is split
      // or encoded differently misses it. For vendor/family/model only the first slash separates,
      // and the second must arrive as %2F.
      for (const std::string& target : item.targets) {
        // The ZDR path has its own answer below and must not receive the endpoint list.
        if (target == zdr) continue;
        fake.server.route("GET", target,
                          item.hang ? testing::hanging_response() : testing::json_response(200, *item.endpoints));
      }
    }
    if (item.zdr) fake.server.route("GET", zdr, testing::json_response(200, *item.zdr));
    // Everything else of the API answers, so that a request that left its path would be seen.
    fake.server.route("GET", "/api/v1/models", testing::json_response(200, model_list_json({"vendor/model"})));

    auto check = run_model_check(item.model, fake.settings);
    // Success and failure are folded into one text, so a single comparison covers both. It also
    // fixes the key order of the result.
    EXPECT_EQ(check ? json::write_compact(model_check_json(*check)).value() : "error: " + check.error().message,
              item.expected);
    // An equal list means no extra request, none missing, and the endpoint list asked for before
    // the ZDR list.
    EXPECT_EQ(fake.targets(), item.targets);
  }
}

// ---- Through both doors ----

struct ModelCommandDoors : testing::RuntimeFixture {
  ModelListOpenRouter fake;
  // Optional because the fake's settings go into the slot only during SetUp. Being declared after
  // the fake, it is destroyed before the server it points to.
  std::optional<ScopedSlotValue<OpenRouterSettings>> in_place;

  void SetUp() override {
    // The override replaces the fixture's own SetUp, so that one has to be called here.
    RuntimeFixture::SetUp();
    in_place.emplace(openrouter_settings_slot(), fake.settings);
    // Listed with b first, so the expected order of a, b can only come from sorting.
    fake.server.route("GET", "/api/v1/models", testing::json_response(200, model_list_json({"vendor/b", "vendor/a"})));
    fake.server.route("GET", "/recommendations.json",
                      testing::json_response(200, R"({"version":1,"models":[{"id":"vendor/a","description":"A.",
                                                       "reasoning":{"effort":"low"}}]})"));
    fake.server.route("GET", "/api/v1/models/vendor/a/endpoints",
                      testing::json_response(200, R"({"data":{"endpoints":[{"tag":"t","status":0}]}})"));
    fake.server.route("GET", "/api/v1/endpoints/zdr",
                      testing::json_response(200, R"({"data":[{"model_id":"vendor/a","tag":"t"}]})"));
  }

  std::string front_end(std::string command, json::Value args = json::Value::object()) {
    // The promise is shared with the reply callback because the wait below can run out first. A
    // late reply then still has a live promise to write to after this function has returned.
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto reply = answer->get_future();
    shell::CommandCall call{"main", std::move(command), std::move(args)};
    shell::CallReply respond = [answer](Result<std::string> result) { answer->set_value(std::move(result)); };
    if (dispatch_ipc_command(shell.app(), call, respond) != shell::CommandHandling::Handled) return "unhandled";
    // The bounded wait turns a reply that never comes into a readable mismatch instead of a test
    // that hangs.
    if (reply.wait_for(testing::kThreadWaitBound) != std::future_status::ready) return "no answer";
    Result<std::string> text = reply.get();
    return text ? *text : "error: " + text.error().message;
  }

  // Arguments default to null here but to an empty object in front_end, so leaving them out takes
  // a different route to the error at each door.
  std::string socket(std::string_view command, const json::Value& args = nullptr) {
    CliApp app{.managed_runtime = [this] { return runtime; }};
    auto value = dispatch_cli_request(app, command, args);
    return value ? json::write_compact(*value).value() : "error: " + value.error().message;
  }
};

// Description and effort are inserted as raw JSON, so callers pass null or a text that brings its
// own quotes. Doubled braces are the formatter's way of writing one brace.
std::string record_text(std::string_view id, std::string_view description, std::string_view effort) {
  return fmt::format(R"({{"id":"{0}","name":"{0}","contextLength":0,"inputModalities":["text"],"promptPrice":null,)"
                     R"("completionPrice":null,"description":{1},"reasoningEffort":{2},"supportedParameters":[],)"
                     R"("trainingRequired":false}})",
                     id, description, effort);
}

// Holds the same record with its keys in alphabetical order, as the command line's dispatcher
// returns them.
std::string sorted_record_text(std::string_view id, std::string_view description, std::string_view effort) {
  return fmt::format(
      R"({{"completionPrice":null,"contextLength":0,"description":{1},"id":"{0}","inputModalities":["text"],)"
      R"("name":"{0}","promptPrice":null,"reasoningEffort":{2},"supportedParameters":[],"trainingRequired":false}})",
      id, description, effort);
}

TEST_F(ModelCommandDoors, ServeTheListsAndTheCheckOnBothDoors) {
  EXPECT_EQ(front_end("list_ai_catalog"),
            "[" + record_text("vendor/a", "null", "null") + "," + record_text("vendor/b", "null", "null") + "]");
  EXPECT_EQ(socket("list_ai_catalog"), "[" + sorted_record_text("vendor/a", "null", "null") + "," +
                                           sorted_record_text("vendor/b", "null", "null") + "]");
  // Only vendor/a is in the feed, so vendor/b is missing here although the catalog above shows it.
  EXPECT_EQ(front_end("list_ai_models"), "[" + record_text("vendor/a", R"("A.")", R"("low")") + "]");
  EXPECT_EQ(socket("list_ai_models"), "[" + sorted_record_text("vendor/a", R"("A.")", R"("low")") + "]");

  // The single route t is active and on the ZDR list, which gives 1 route, 1 active and zdrListed.
  EXPECT_EQ(front_end("check_ai_model", {{"model", "vendor/a"}}),
            R"({"availability":"listed","privacy":"zdrListed","variant":null,"routes":1,"activeRoutes":1})");
  EXPECT_EQ(socket("check_ai_model", {{"model", "vendor/a"}}),
            R"({"activeRoutes":1,"availability":"listed","privacy":"zdrListed","routes":1,"variant":null})");
  EXPECT_EQ(socket("check_ai_model", {{"model", "../x"}}), "error: " + kChooseModel);
  // Without arguments this door reads the model as null and complains of its type, while the front
  // end reports a missing key. Both texts are pinned because callers see them.
  EXPECT_EQ(socket("check_ai_model"), "error: Argument `model`: expected a string, found null");
  EXPECT_EQ(front_end("check_ai_model"),
            "error: invalid args `model` for command `check_ai_model`: command check_ai_model missing required key "
            "model");
  // The sign-in is served on both doors too; here the browser cannot be opened.
  testing::RecordingUrlOpener opener(temp / "opened", 1);
  const std::string no_browser = "error: Cannot open your browser for OpenRouter sign-in.";
  EXPECT_EQ(front_end("connect_openrouter"), no_browser);
  EXPECT_EQ(socket("connect_openrouter"), no_browser);
}

}  // namespace
}  // namespace murmlet
