// One OpenRouter request from the loopback HTTPS server of the tests through
// run_openrouter_operation, set against one plain libcurl easy transfer of the same request to
// the same server in the same run: a small JSON answer and an 8 MiB model list. The wake-up
// every 100 ms must add no latency, so the ratio should be close to 1.
//
// The client parses the answer as JSON, so the plain side parses its body with the same parser
// inside its timing; the parse alone is reported too (it dominates the 8 MiB list).
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <curl/curl.h>
#include <fmt/format.h>
#include <string>

#include "ai/openrouter_client.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace {

using namespace murmlet;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string model_list_of_size(std::size_t bytes) {
  std::string list = R"({"data":[)";
  for (int i = 0; list.size() + 200 < bytes; ++i) {
    if (i > 0) list += ',';
    list += fmt::format(
        R"({{"id":"maker/model-{}","name":"Model {}","context_length":131072,"pricing":{{"prompt":"0.000001"}}}})", i,
        i);
  }
  list += "]}";
  return list;
}

size_t collect(char* data, size_t size, size_t count, void* context) {
  static_cast<std::string*>(context)->append(data, size * count);
  return size * count;
}

// The same GET, headers and trust, with one fresh easy handle and curl_easy_perform.
bool plain_libcurl_get(const std::string& url, const std::string& authority_file, const std::string& referer,
                       std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  body.clear();
  curl_slist* headers = curl_slist_append(nullptr, ("HTTP-Referer: " + referer).c_str());
  headers = curl_slist_append(headers, "X-OpenRouter-Title: Murmlet");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Murmlet");
  curl_easy_setopt(curl, CURLOPT_CAINFO, authority_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return code == CURLE_OK && status == 200 && !body.empty();
}

void run_against_libcurl(benchmark::State& state, const std::string& answer) {
  testing::TempDir folder;
  testing::TestCertificates certificates = testing::make_test_certificates(folder.path(), {"localhost"});
  testing::HttpsTestServer server(certificates);
  server.route("GET", std::string(kOpenRouterModelsPath), testing::json_response(200, answer));
  OpenRouterSettings settings;
  settings.api_base = fmt::format("https://127.0.0.1:{}", server.port());
  settings.maker_origin = "https://maker.example.invalid";
  settings.certificate_authority_file = certificates.authority_file.string();
  const std::string url = openrouter_api_address(settings, kOpenRouterModelsPath);
  std::atomic<bool> cancel{false};

  double client_seconds = 0;
  double libcurl_seconds = 0;
  double parse_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto value = run_openrouter_operation<json::Value>(cancel, [&](OpenRouterRun& run) -> Result<json::Value> {
      auto client = MURMLET_TRY(build_openrouter_client(settings, std::chrono::seconds(20)));
      OpenRouterRequest request = new_openrouter_request(client, platform::HttpMethod::get, url);
      auto sent = send_openrouter_request(run, request, settings.model_list_cap_bytes);
      if (!sent) return fail(sent.error().text);
      return std::move(*sent);
    });
    client_seconds += seconds_since(start);
    state.PauseTiming();
    if (!value) return state.SkipWithError(value.error().message.c_str());
    auto plain_start = std::chrono::steady_clock::now();
    std::string plain_body;
    if (!plain_libcurl_get(url, settings.certificate_authority_file, settings.maker_origin, plain_body)) {
      return state.SkipWithError("The plain libcurl transfer failed.");
    }
    auto parse_start = std::chrono::steady_clock::now();
    if (!json::parse_document(plain_body, json::DuplicateKeys::KeepLast))
      return state.SkipWithError("The answer is not JSON.");
    parse_seconds += seconds_since(parse_start);
    libcurl_seconds += seconds_since(plain_start);
    state.ResumeTiming();
  }
  auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
  state.counters["client_ms"] = 1000 * client_seconds / iterations;
  state.counters["libcurl_and_parse_ms"] = 1000 * libcurl_seconds / iterations;
  state.counters["parse_ms"] = 1000 * parse_seconds / iterations;
  state.counters["client_per_libcurl"] = client_seconds / libcurl_seconds;
}

void BM_SmallJsonAnswerAgainstLibcurl(benchmark::State& state) {
  run_against_libcurl(state, R"({"data":[{"id":"maker/model","name":"Model"}]})");
}
BENCHMARK(BM_SmallJsonAnswerAgainstLibcurl)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

void BM_ModelListAgainstLibcurl(benchmark::State& state) { run_against_libcurl(state, model_list_of_size(8 << 20)); }
BENCHMARK(BM_ModelListAgainstLibcurl)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
