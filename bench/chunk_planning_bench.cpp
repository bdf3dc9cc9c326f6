// Chunk planning (target 1,200, context 132) over a generated meeting transcript (about 9,000
// words an hour, with spoken corrections, restarted phrases, quotes and a spoken address every
// few sentences), against split_source_words of the same text alone in the same run; at one and
// four hours, so that growth that is not linear shows in the ratio. A second benchmark validates
// a daily-clean candidate of a 1,200-byte chunk against the two word splits (source and
// candidate) that the validation cannot do without.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cleanup/chunk_planning.h"
#include "cleanup/model_edit_validation.h"
#include "cleanup/source_words.h"
#include "text_runtime/local_text_server.h"

namespace {

using namespace murmlet;
using namespace murmlet::cleanup;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWordsPerHour = 9000;
// The target is passed to the planner, and it also sets the length at which the validation
// benchmark cuts its source.
constexpr std::size_t kChunkTarget = 1200;
constexpr std::size_t kChunkContext = 132;

// Every sentence must end in a space: they are joined without a separator, and transcript_of_words
// counts words by their spaces.
const char* const kSentences[] = {
    "so we went over the plan for the next release and agreed on the dates. ",
    "we should send it to John, no, to Mary before the review on thursday. ",
    "I think, um, I think the numbers were not final but they were close. ",
    "maybe email me at ann at example dot com if the build breaks again. ",
    "she said \"we keep the old names for now\" and everyone agreed. ",
    "the budget is twenty five, sorry, thirty thousand for this year. ",
    "we could go, uh, we could go with the smaller room on the second floor. ",
    "the test run took `make check` about ten minutes on the old machine. ",
    "We meet on Monday. Actually, Tuesday works better for the whole team. ",
};

// Appends whole sentences in rotation until the count is reached, so the text can run over by part
// of a sentence. Asking for 20 words gives 29: the first sentence has 15, the second 14. Zero
// words give an empty text.
std::string transcript_of_words(std::size_t words) {
  std::string text;
  std::size_t count = 0;
  for (std::size_t i = 0; count < words; ++i) {
    const std::string sentence = kSentences[i % std::size(kSentences)];
    text += sentence;
    for (char c : sentence) count += c == ' ' ? 1 : 0;
  }
  return text;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_PlanChunksAgainstWordSplit(benchmark::State& state) {
  const std::string text = transcript_of_words(static_cast<std::size_t>(state.range(0)) * kWordsPerHour);
  const LocalJobControl job;
  // The lambda holds job by reference, so job must outlive it. The split polls the same job that
  // the planner is given.
  const InterruptCheck check = [&job] { return check_local_job_interrupt(job); };
  double split_s = 0, plan_s = 0;
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // The words and the plan both live until the iteration ends, so freeing them falls outside
    // split_s and plan_s.
    auto words = split_source_words(text, check);
    split_s += seconds_since(start);
    benchmark::DoNotOptimize(words);
    start = Clock::now();
    auto plan = plan_cleanup_chunks(text, job, kChunkTarget, kChunkContext);
    plan_s += seconds_since(start);
    benchmark::DoNotOptimize(plan);
    // An hour of text is many times the chunk target, so a plan with fewer than two chunks means
    // that the planner did not do the work to be measured.
    if (!plan || plan->size() < 2) {
      state.SkipWithError("the transcript was not planned into chunks");
      break;
    }
    chunks = plan->size();
  }
  const double iterations = static_cast<double>(state.iterations());
  // The byte rate is taken over the whole iteration, so it covers the split and the planning
  // together, not the planner alone.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["split_ms"] = 1000.0 * split_s / iterations;
  state.counters["plan_ms"] = 1000.0 * plan_s / iterations;
  // Compare this between the one-hour and four-hour runs. If both sides grow linearly it stays
  // level; if planning grew with the square of the length, it would take 16 times as long against
  // 4 times for the split, and the ratio would quadruple.
  state.counters["ratio"] = plan_s / split_s;
}

// The candidate a model would give for the chunk: every correction and restart retired.
std::string cleaned_candidate(const std::string& source) {
  auto words = split_source_words(source).value();
  auto retirable = find_retirable_spans(source, words).value();
  // Spans are half-open ranges of word indices: first 2 and end 5 retire words 2, 3 and 4. Marking
  // words in a vector first makes overlapping spans harmless.
  std::vector<bool> retired(words.size(), false);
  for (const WordSpan& span : retirable) {
    for (std::size_t k = span.first; k < span.end; ++k) retired[k] = true;
  }
  std::string candidate;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (retired[k]) continue;
    // Kept words are copied byte for byte from the source, but whatever stood between them becomes
    // one space. The check for an empty candidate avoids a leading space when the first words are
    // retired.
    if (!candidate.empty()) candidate += ' ';
    candidate += source.substr(words[k].start, words[k].end - words[k].start);
  }
  return candidate;
}

void BM_ValidateDailyCleanAgainstWordSplits(benchmark::State& state) {
  // 400 words run well past 1,200 bytes, so the resize cuts the text and never pads it with NUL
  // bytes. The sentences are plain ASCII, so the cut cannot split a character.
  std::string source = transcript_of_words(400);
  source.resize(kChunkTarget);
  // The cut can fall inside a word, so the text is shortened to its last space. The source
  // therefore ends up slightly below the target, at most 1,199 bytes.
  source = source.substr(0, source.rfind(' '));
  // The candidate and the revision are made once before the loop, so their cost is in neither sum.
  const std::string candidate = cleaned_candidate(source);
  const std::string revision = compute_source_revision(source).value();
  const LocalJobControl job;
  const InterruptCheck check = [&job] { return check_local_job_interrupt(job); };
  double split_s = 0, validate_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto source_words = split_source_words(source, check);
    auto candidate_words = split_source_words(candidate, check);
    split_s += seconds_since(start);
    benchmark::DoNotOptimize(source_words);
    benchmark::DoNotOptimize(candidate_words);
    start = Clock::now();
    auto edits = validate_daily_clean(source, revision, candidate, {}, job, CorrectionFinder::local);
    validate_s += seconds_since(start);
    benchmark::DoNotOptimize(edits);
    // A candidate equal to its source would leave nothing to validate, so an empty edit list is an
    // error too. The message is read from edits only when the call itself failed.
    if (!edits || edits->empty()) {
      state.SkipWithError(edits ? "the candidate gave no edits" : edits.error().message.c_str());
      break;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(source.size());
  state.counters["splits_us"] = 1e6 * split_s / iterations;
  state.counters["validate_us"] = 1e6 * validate_s / iterations;
  // The divisor is both splits together: a ratio of 1.5 means that validation takes one and a half
  // times as long as splitting source and candidate.
  state.counters["ratio"] = validate_s / split_s;
}

// The arguments are hours of transcript, 9,000 and 36,000 words.
BENCHMARK(BM_PlanChunksAgainstWordSplit)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateDailyCleanAgainstWordSplits)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
