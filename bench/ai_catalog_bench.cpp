// The catalog reader and the reasoning table over a model list of the largest size accepted
// (4,000 entries, about 8 MiB), against parsing the same bytes alone in the same run: the ratio
// is what reading the entries costs on top of the parse that every answer needs anyway.
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <chrono>
#include <fmt/format.h>
#include <string>

#include "ai/ai_catalog.h"

namespace {

using namespace murmlet;

// Entries shaped like OpenRouter's, with a long description so that 4,000 of them fill 8 MiB.
const std::string& model_list_text() {
  // The list is built once, on the first call, and both benchmarks share it. run_against_parse
  // calls this before its loop, so generating the text enters neither timing.
  static const std::string text = [] {
    json::Value data = json::Value::array();
    const std::string description =
        "A capable model. " + std::string(1'255, 'x') + " Ärger, Straße and ΣΊΣΥΦΟΣ keep ICU busy.";
    for (int i = 0; i < 4'000; ++i) {
      json::Value parameters = json::Value::array();
      for (int p = 0; p < 20; ++p) parameters.push_back(fmt::format("parameter_{}", p));
      // Ids are unique because i is part of them, while vendors repeat every 97 entries. The
      // number in the name runs against the list order: i = 0 gives Model 4000 and i = 3999 gives
      // Model 1.
      data.push_back({
          {"id", fmt::format("vendor-{}/model-{}-preview", i % 97, i)},
          {"name", fmt::format("Vendor {}: Model {} Ünïcode", i % 97, 4'000 - i)},
          {"description", description},
          {"context_length", 131'072},
          {"architecture",
           {{"input_modalities", json::Value::array({"text", "image", "audio"})},
            {"output_modalities", json::Value::array({"text"})}}},
          {"pricing", {{"prompt", "0.0000015"}, {"completion", "0.000006"}}},
          {"supported_parameters", parameters},
          {"reasoning",
           {{"supported_efforts", json::Value::array({"minimal", "low", "medium", "high", "xhigh"})},
            {"default_effort", "medium"},
            {"mandatory", i % 3 == 0}}},
          {"top_provider", {{"max_completion_tokens", 65'536}, {"is_moderated", false}}},
      });
    }
    return json::Value{{"data", std::move(data)}}.dump();
  }();
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_resident_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, so one division by 1024 gives MiB. It is the high-water mark
  // of the whole process and never falls: it includes building the list and any benchmark run
  // earlier.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The library's own time covers a whole iteration, so the two halves are summed by hand. Each
// iteration parses afresh, and read gets that document by const reference.
template <class Read>
void run_against_parse(benchmark::State& state, Read read) {
  const std::string& text = model_list_text();
  double parse_s = 0, read_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto document = json::parse_document(text, json::DuplicateKeys::KeepLast);
    parse_s += seconds_since(start);
    if (!document) {
      state.SkipWithError("the model list did not parse");
      return;
    }
    start = std::chrono::steady_clock::now();
    // The result is a temporary that is destroyed at the end of this statement, so freeing it
    // counts towards read_s. The document lives until the iteration ends, and freeing it counts in
    // neither sum.
    benchmark::DoNotOptimize(read(*document));
    read_s += seconds_since(start);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["document_mib"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["parse_ms"] = 1e3 * parse_s / iterations;
  state.counters["read_ms"] = 1e3 * read_s / iterations;
  // The iteration count cancels out here. With 40 ms of parsing and 10 ms of reading the ratio is
  // 0.25.
  state.counters["ratio"] = read_s / parse_s;
  state.counters["peak_rss_mib"] = peak_resident_mib();
}

void BM_ReadAiModelRecordsAgainstParse(benchmark::State& state) {
  run_against_parse(state, [](const json::Value& document) { return read_ai_model_records(document); });
}

// This run times its own parses, so its ratio does not depend on the sums of the record benchmark.
void BM_BuildModelReasoningTableAgainstParse(benchmark::State& state) {
  run_against_parse(state, [](const json::Value& document) { return build_model_reasoning_table(document); });
}

BENCHMARK(BM_ReadAiModelRecordsAgainstParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildModelReasoningTableAgainstParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
