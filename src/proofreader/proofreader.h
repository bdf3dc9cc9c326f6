#pragma once
// The optional cloud step of a dictation: after cleanup, an OpenRouter chat model may fix misheard
// words, typos, slips of grammar and abandoned false starts, and nothing else. The request runs
// on a worker thread of its own while the step waits at most 8 seconds; the answer replaces the
// dictation's text only through the checks of proofread_outcome.h. Every ending, a failure
// included, is a ProofreadOutcome written into the cleanup document: nothing fails outward and
// nothing is retried.
//
// At most one request runs in the process: a second dictation that arrives while one is in flight
// is skipped as "worker_busy".

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ai/ai.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/process_slot.h"
#include "base/result.h"
#include "base/threads.h"
#include "cleanup/cleanup_document.h"
#include "cleanup/dictation_steps.h"
#include "json/json.h"
#include "proofreader/proofread_outcome.h"
#include "store/store.h"

namespace murmlet::proofreader {

inline constexpr std::size_t kMaxVocabularyWords = 2'000;
inline constexpr std::size_t kMaxVocabularyBytes = 32'768;
inline constexpr std::chrono::seconds kProofreadingDeadline{8};
inline constexpr std::chrono::milliseconds kProofreadingWaitSlice{20};
inline constexpr std::string_view kProofreaderThreadName = "proofreader";

// The process-wide proofreading busy flag, held by the one job in flight. The holder clears it
// once, with `release`, or on destruction when it never did (a job dropped unrun).
class ProofreadingBusyClaim {
 public:
  ProofreadingBusyClaim(ProofreadingBusyClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ProofreadingBusyClaim& operator=(ProofreadingBusyClaim&&) = delete;
  ProofreadingBusyClaim(const ProofreadingBusyClaim&) = delete;
  ~ProofreadingBusyClaim() { release(); }
  void release();

 private:
  friend std::optional<ProofreadingBusyClaim> claim_proofreading_busy_flag();
  ProofreadingBusyClaim() = default;
  bool held_ = true;
};

// Takes the flag (compare-and-set from false); nothing while another job holds it.
std::optional<ProofreadingBusyClaim> claim_proofreading_busy_flag();
bool proofreading_in_flight();

// Everything the worker needs; it owns all of it, so it may outlive the step that made it.
struct ProofreadingJob {
  std::string model;
  bool training_permitted = false;
  std::string system_prompt;
  std::string text;
  Instant deadline;
  Clock clock;
  DataStore store;
  // Set by the step only when it stops waiting; read by the worker and by the request.
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> stop;
  Sender<ProofreadOutcome> reply;
  ProofreadingBusyClaim busy;
  // The chat request, complete_with_openrouter_blocking unless a test scripted it.
  std::function<Result<json::Value>(const std::atomic<bool>& cancel, const std::atomic<bool>& stop, Instant deadline,
                                    const ProofreaderRequest& request)>
      request;
};

// What the step and the worker reach the world through; tests script the request and the thread.
struct ProofreaderServices {
  Clock clock = system_clock();
  std::function<Result<json::Value>(const std::atomic<bool>& cancel, const std::atomic<bool>& stop, Instant deadline,
                                    const ProofreaderRequest& request)>
      request = complete_with_openrouter_blocking;
  std::function<Result<std::thread>(std::string name, std::move_only_function<void()> body)> spawn = spawn_named_thread;
};
ProcessSlot<ProofreaderServices>& proofreader_services_slot();

// The dictation's step: writes its outcome into `document` unless proofreading is off, in which
// case the document stays exactly as it was.
void run_proofreading_step(const cleanup::DictationStepInputs& inputs, cleanup::CleanupDocument& document);

// The worker's body: sends exactly one outcome on the job's channel unless the step has gone.
void run_proofreading_job(ProofreadingJob job);

// The written forms of the enabled rules whose written form is not blank, as written, in byte
// order and without repeats.
std::vector<std::string> proofreading_vocabulary_words(std::span<const cleanup::VocabularyRule> rules);

// The system prompt, with the vocabulary sentence when there are words.
std::string build_proofreading_prompt(std::span<const std::string> vocabulary_words);

// An error text of the request or of the step's own checks as an outcome without a text.
ProofreadOutcome map_proofreading_error(std::string_view model, std::string_view error_text);

// Pre-model text, text and stage, guard reason and the outcome tag's proofreader fields.
void write_proofread_outcome(const ProofreadOutcome& outcome, cleanup::CleanupDocument& document);

// Fills the proofreading entry of the dictation's step table, keeping the other entry.
void install_proofreading_step();

}  // namespace murmlet::proofreader
