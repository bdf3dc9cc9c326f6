// The deterministic cleanup rules in mode clean with the targeted rules and 200 vocabulary rules
// over a generated meeting transcript (about 9,000 words an hour, with fillers, corrections,
// repeats and a spoken address every few sentences), against a plain copy of the same text in the
// same run; at one and four hours, so that growth that is not linear shows in the ratio. A second
// benchmark raises the job's cancel flag from another thread once a one-hour run has asked its
// interrupt check half as often as a whole run does, and times how long the rules take to return.
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/cleanup_rules.h"
#include "text_runtime/local_text_server.h"

namespace {

using namespace murmlet;
using namespace murmlet::cleanup;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWordsPerHour = 9000;

std::size_t word_count(const std::string& text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string transcript_of_hours(std::size_t hours) {
  const char* sentences[] = {
      "um so we went over the plan for the next release and agreed on the dates. ",
      "we should meet at five, no, six tomorrow in the in the small room. ",
      "you know you know the numbers were not final, uh, they were close. ",
      "maybe email me at ann at example dot com if the build breaks again. ",
      "the. the. review moved to thursday because teh room was taken. ",
      "we tried the moonshien model and kubernetes on the test machines... ",
      "I think the the budget is twenty five, sorry, thirty thousand this year. ",
      "so i mean i mean we can keep the old names for now and revisit them. ",
  };
  std::string text;
  const std::size_t target = hours * kWordsPerHour;
  for (std::size_t i = 0; word_count(text) < target; ++i) {
    for (int s = 0; s < 8; ++s) text += sentences[(i + s) % std::size(sentences)];
  }
  return text;
}

std::vector<VocabularyRule> two_hundred_rules() {
  std::vector<VocabularyRule> rules = {{"kubernetes", "Kubernetes", true}, {"moonshien", "moonshine", true}};
  for (int i = 0; rules.size() < 200; ++i) {
    std::string heard = "term" + std::to_string(i);
    rules.push_back({heard, "Term" + std::to_string(i), i % 7 != 0});
  }
  return rules;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kCopiesPerIteration = 50;

void BM_CleanupRulesAgainstCopy(benchmark::State& state) {
  const std::string text = transcript_of_hours(static_cast<std::size_t>(state.range(0)));
  const std::vector<VocabularyRule> rules = two_hundred_rules();
  LocalJobControl job;
  const InterruptCheck check = [&job] { return check_local_job_interrupt(job); };
  double copy_s = 0, rules_s = 0;
  for (auto _ : state) {
    // One copy is short beside the rules: the mean of many keeps its figure steady.
    auto start = Clock::now();
    for (int copy = 0; copy < kCopiesPerIteration; ++copy) {
      std::string copied = text;
      benchmark::DoNotOptimize(copied.data());
      benchmark::ClobberMemory();
    }
    copy_s += seconds_since(start) / kCopiesPerIteration;
    start = Clock::now();
    auto document = apply_local_cleanup_rules(text, kRulesModeClean, rules, check, TargetedRules::on);
    rules_s += seconds_since(start);
    benchmark::DoNotOptimize(document);
    if (!document || document->edits.empty()) {
      state.SkipWithError("the rules did not clean the transcript");
      break;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["words"] = static_cast<double>(word_count(text));
  state.counters["copy_ms"] = 1000.0 * copy_s / iterations;
  state.counters["rules_ms"] = 1000.0 * rules_s / iterations;
  state.counters["ratio"] = rules_s / copy_s;
}

void BM_CancelMidRun(benchmark::State& state) {
  const std::string text = transcript_of_hours(1);
  const std::vector<VocabularyRule> rules = two_hundred_rules();
  // How many times a whole run asks, so that the cancel lands halfway.
  std::size_t total_asks = 0;
  LocalJobControl probe;
  (void)apply_local_cleanup_rules(
      text, kRulesModeClean, rules,
      [&] {
        ++total_asks;
        return check_local_job_interrupt(probe);
      },
      TargetedRules::on);
  std::vector<double> latencies_us;
  std::size_t missed = 0;
  for (auto _ : state) {
    LocalJobControl job;
    std::atomic<std::size_t> asks{0};
    std::atomic<Clock::time_point::rep> raised_at{0};
    std::thread canceller([&] {
      while (asks.load(std::memory_order_acquire) < total_asks / 2) std::this_thread::yield();
      raised_at.store(Clock::now().time_since_epoch().count());
      job.cancel->store(true, std::memory_order_release);
    });
    auto document = apply_local_cleanup_rules(
        text, kRulesModeClean, rules,
        [&] {
          asks.fetch_add(1, std::memory_order_release);
          return check_local_job_interrupt(job);
        },
        TargetedRules::on);
    const auto returned = Clock::now();
    canceller.join();
    // On a busy machine the canceller may not run before the whole run is over: no figure then.
    if (document.has_value()) {
      ++missed;
      continue;
    }
    latencies_us.push_back(
        1e6 * std::chrono::duration<double>(returned - Clock::time_point(Clock::duration(raised_at.load()))).count());
  }
  state.counters["missed"] = static_cast<double>(missed);
  if (latencies_us.empty()) {
    state.SkipWithError("every run ended before its cancel");
    return;
  }
  // The median, because on a busy machine a single run may lose its processor just after the cancel.
  std::ranges::sort(latencies_us);
  state.counters["asks"] = static_cast<double>(total_asks);
  state.counters["cancel_to_return_median_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["cancel_to_return_max_us"] = latencies_us.back();
}

BENCHMARK(BM_CleanupRulesAgainstCopy)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelMidRun)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
