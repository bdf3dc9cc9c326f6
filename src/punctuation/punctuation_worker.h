#pragma once
// The punctuation worker: the whole life of a process started with --punctuation-worker, and the
// punctuation model it loads into ONNX Runtime.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sync.h"
#include "models/punctuation_package.h"
#include "platform/loopback_tcp.h"
#include "platform/onnx_runtime.h"
#include "punctuation/punctuation_inference.h"
#include "punctuation/punctuation_protocol.h"
#include "punctuation/source_tokens.h"
#include "punctuation/tokenizer_json.h"

namespace murmlet {

// Argument 1 of a process that is to be the punctuation worker.
inline constexpr std::string_view kPunctuationWorkerFlag = "--punctuation-worker";

// Serves the owner listening at `endpoint` (token from MURMLET_PUNCTUATION_TOKEN) and returns
// when the connection ends or fails; returns at once without an endpoint. The process entry
// exits with status 1 afterwards in every case, so there is no result.
void run_punctuation_worker(const std::optional<std::string>& endpoint);

// The worker's endpoint argument as an address to connect to: an IPv4 address whose first octet
// is 127, or [::1] exactly, with a port. Nothing for anything else.
std::optional<platform::TcpEndpoint> punctuation_worker_endpoint_address(std::string_view text);

// Set by the worker process once it has proved itself to its owner, with release order before
// its first request; read with acquire order. ONNX Runtime is brought up only in such a process.
extern std::atomic<bool> punctuation_worker_active;

// The one-time token that proves the worker to its owner, written raw as the first bytes.
inline constexpr std::size_t kPunctuationTokenBytes = 32;

inline constexpr std::string_view kPunctuationEnvironmentName = "murmlet-punctuation";
inline constexpr int kPunctuationIntraOpThreads = 2;
inline constexpr int kPunctuationInterOpThreads = 1;

// A word's form as written, looked up by a view of the text without a copy.
struct PunctuationFormHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view form) const { return std::hash<std::string_view>{}(form); }
};

// The ids of the words the model has encoded, by the word as written, kept from one text to the
// next as a BPE tokenizer keeps its word cache: dictation says the same words again and again.
// Emptied when it holds this many words and another one comes. Every word's ids lie in one array,
// so that a word found costs one node read rather than a node and a list of its own.
inline constexpr std::size_t kPunctuationWordCacheLimit = 10'000;
struct PunctuationWordCache {
  struct Run {
    std::size_t start = 0;
    std::size_t count = 0;
  };
  std::unordered_map<std::string, Run, PunctuationFormHash, std::equal_to<>> runs;
  std::vector<std::uint32_t> ids;

  std::size_t size() const { return runs.size(); }
  // The word's ids, or nothing when it is not kept; valid until the next add.
  std::optional<std::span<const std::uint32_t>> find(std::string_view word) const;
  // Keeps the word's ids, emptying the cache first when it is full.
  std::span<const std::uint32_t> add(std::string_view word, std::span<const std::uint32_t> word_ids);
};

// A loaded punctuation package, ready for predictions.
struct PunctuationModel {
  Tokenizer tokenizer;  // truncation off
  platform::OnnxSession session;
  std::string word_prefix;
  std::set<std::string> lowercase_exceptions;
  std::size_t window_words = 0;
  std::size_t hop_words = 0;
  std::uint32_t cls_id = 0;
  std::uint32_t sep_id = 0;
  std::vector<PunctuationLabel> labels;              // the meaning of each model class; its size is the label count
  std::optional<std::vector<WrittenFormTag>> spans;  // the span tags, when the model has them
  PunctuationSelection selection;                    // filled in by the worker after loading
  PunctuationWordCache encoded_words;
  std::map<RecognizerCue, std::vector<std::uint32_t>> encoded_cues;  // each cue is one of three marks
  // No window has more than the 4,096 ids of the limit, so one mask of ones serves them all;
  // made with the first prediction.
  std::vector<std::int64_t> attention_ones;
};

// Loads the selection's package: its folder, configuration, tokenizer, the ONNX Runtime
// environment and the session, each checked before the next is built. The cancel flag is read
// at the start, after the tokenizer checks and at the end.
std::expected<PunctuationModel, PunctuationErrorKind> load_punctuation_model(const PunctuationSelection& selection,
                                                                             const std::atomic<bool>& cancel);

// Opens the ONNX Runtime library of the models folder and commits the environment
// "murmlet-punctuation", whose log is discarded.
std::expected<void, PunctuationErrorKind> init_punctuation_environment(const std::filesystem::path& root);

// The session's inputs and outputs against what prediction feeds and reads: input_ids and
// attention_mask of int64 [1, N], logits of float [1, N, label_count] and, exactly when spans are
// expected, span_logits of float [1, N, span_label_count]. Load when they do not fit.
std::expected<void, PunctuationErrorKind> check_punctuation_session_io(const platform::OnnxSession& session,
                                                                       bool span_output_expected,
                                                                       std::size_t label_count,
                                                                       std::size_t span_label_count);
// The same check over the declared values.
bool punctuation_session_io_fits(const std::vector<platform::OnnxValueInfo>& inputs,
                                 const std::vector<platform::OnnxValueInfo>& outputs, bool span_output_expected,
                                 std::size_t label_count, std::size_t span_label_count);

// Loads the selection's package and puts it in the model slot in place of any earlier one: Load
// when the package files changed while it loaded, Busy when the slot's lock is poisoned.
std::expected<void, PunctuationErrorKind> handle_punctuation_load(const PunctuationSelection& selection);

// This process's id and the ONNX Runtime library the models folder's packages load.
RuntimeEvidence current_runtime_evidence(const std::filesystem::path& root);

// The worker's one loaded model. A poisoned lock is answered Busy and never cleared.
PoisonableMutex<std::optional<PunctuationModel>>& loaded_punctuation_model();

// Whether the package files still look exactly as they did when `selection` was made.
bool punctuation_stamps_unchanged(const PunctuationSelection& selection);

// The tokens of every word of `tokens` and of the recognizer cue after it, as the model reads
// them; Tokenizer when one does not encode, Cancelled when `cancel` is set before a word. The
// model's word cache keeps what was encoded.
std::expected<PunctuationWordEncodings, PunctuationErrorKind> encode_punctuation_words(PunctuationModel& model,
                                                                                       const SourceTokens& tokens,
                                                                                       const std::atomic<bool>& cancel);

// One label per word of `text` (and one span tag per word when the model has a span table),
// with the model of `selection`, loaded into the slot unless it is there already. Nothing as
// the selection (no Load has succeeded) is Load.
std::expected<PunctuationLabels, PunctuationErrorKind> predict_punctuation(
    const std::optional<PunctuationSelection>& selection, std::string_view text);

}  // namespace murmlet
