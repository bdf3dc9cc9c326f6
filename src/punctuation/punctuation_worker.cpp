/*
 * Connects back to an owner over loopback TCP and then serves load and predict requests with an
 * ONNX punctuation model. Loading checks the package, configuration, tokenizer and session in turn
 * and puts the finished model into one mutex-guarded slot. Predicting scans the text into words,
 * turns each word and the cue after it into token ids, runs the session window by window and
 * merges the scores into one result per word. The selection's file stamps are compared again after
 * a load and before a prediction, so changed files are refused. Loading and predicting answer with
 * a Runtime error until punctuation_worker_active is set.
 */
#include "punctuation/punctuation_worker.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "models/text_models.h"
#include "platform/files.h"
#include "platform/loopback_tcp.h"
#include "platform/process.h"
#include "punctuation/punctuation_config.h"
#include "punctuation/punctuation_host.h"
#include "punctuation/punctuation_inference.h"
#include "punctuation/punctuation_serve.h"
#include "punctuation/source_tokens.h"
#include "workers/worker_channel.h"

namespace murmlet {

namespace fs = std::filesystem;

// Set once the owner is connected, and not cleared here afterwards. The release store pairs with
// the acquire loads in the functions that load the model, open the ONNX Runtime or predict.
std::atomic<bool> punctuation_worker_active{false};

namespace {

// std::unexpected converts to std::expected of whatever value type the caller returns, so one
// helper serves them all.
std::unexpected<PunctuationErrorKind> failed(PunctuationErrorKind kind) { return std::unexpected(kind); }

bool cancel_raised(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_acquire); }

// The configuration file in one piece, never more than its limit.
std::optional<std::string> read_config_bytes(const fs::path& path) {
  const std::optional<PunctuationFileStamp> stamp = read_punctuation_file_stamp(path);
  // The stamp's size is tested first, so a file already over the limit is refused without being
  // read.
  if (!stamp || stamp->bytes > kPunctuationConfigMaxBytes) return std::nullopt;
  // A file that grew past the limit after its stamp was taken, or was replaced by a FIFO, is
  // refused all the same.
  auto bytes = platform::read_file_up_to(path, kPunctuationConfigMaxBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// ONNX Runtime reports -1 for a dimension the model leaves open until it is run. Zero and the
// other negative values are refused.
bool is_positive_or_dynamic(std::int64_t dimension) { return dimension == -1 || dimension > 0; }
// Used for the batch dimension: windows are run one at a time, so a model fixed to a larger batch
// could not take them.
bool is_one_or_dynamic(std::int64_t dimension) { return dimension == -1 || dimension == 1; }

}  // namespace

// Text that does not parse and a valid address outside loopback both give nullopt, so the caller
// cannot tell them apart.
std::optional<platform::TcpEndpoint> punctuation_worker_endpoint_address(std::string_view text) {
  auto endpoint = platform::parse_tcp_endpoint(text);
  if (!endpoint || !endpoint->loopback) return std::nullopt;
  return endpoint;
}

// Every start-up failure ends the worker silently: its owner sees only that it ended.
void run_punctuation_worker(const std::optional<std::string>& endpoint) {
  if (!endpoint) return;
  // The token is taken and checked before connecting, and one that is not UTF-8 stays where it is.
  auto socket = connect_to_owner(*endpoint, OwnerToken{.variable = kPunctuationTokenVariable,
                                                       .bytes = kPunctuationTokenBytes,
                                                       .taken = TokenTaken::BeforeConnecting,
                                                       .unreadable = UnreadableToken::Kept});
  if (!socket) return;
  // This has to come before serving starts: the handlers below test the flag, and while it is
  // false they answer with a Runtime error.
  punctuation_worker_active.store(true, std::memory_order_release);
  const PunctuationWorkerOperations operations{
      .load = [](const PunctuationSelection& selection) -> std::expected<RuntimeEvidence, PunctuationErrorKind> {
        // The evidence is gathered after the load has succeeded, so a failed load answers with its
        // error kind alone.
        auto loaded = handle_punctuation_load(selection);
        if (!loaded) return std::unexpected(loaded.error());
        return current_runtime_evidence(selection.root);
      },
      .predict = [](const PunctuationSelection& selection,
                    const std::string& text) { return predict_punctuation(selection, text); },
  };
  serve_punctuation_connection(std::move(*socket), operations);
}

// The model is built before the slot is locked, so the lock is held just for the exchange. A load
// that fails leaves the model already in the slot untouched, and a load that succeeds has both in
// memory for a moment.
std::expected<void, PunctuationErrorKind> handle_punctuation_load(const PunctuationSelection& selection) {
  const std::atomic<bool> cancel{false};
  auto model = load_punctuation_model(selection, cancel);
  if (!model) return std::unexpected(model.error());
  // The files are read at different moments during the load. Comparing the stamps afterwards
  // catches a file replaced in between, and the new model is then dropped instead of being stored
  // under stamps it does not match.
  if (!punctuation_stamps_unchanged(selection)) return failed(PunctuationErrorKind::Load);
  // load_punctuation_model leaves this field unset. predict_punctuation compares it with the
  // requested selection, and would load the model again if it did not match.
  model->selection = selection;
  auto slot = lock(loaded_punctuation_model());
  if (!slot) return failed(PunctuationErrorKind::Busy);
  **slot = std::move(*model);
  return {};
}

// The library path comes from the same call, with the same arguments, as the one
// init_punctuation_environment opens, so the two have to be changed together.
RuntimeEvidence current_runtime_evidence(const fs::path& root) {
  return RuntimeEvidence{.pid = static_cast<std::uint32_t>(platform::current_process_id()),
                         .libraries = {onnx_runtime_library_path(root, WaitForDigest::Yes)}};
}

// Each load that passes its earlier checks comes through here, not just the first, so this has to
// succeed when repeated in one process.
std::expected<void, PunctuationErrorKind> init_punctuation_environment(const fs::path& root) {
  if (!punctuation_worker_active.load(std::memory_order_acquire)) return failed(PunctuationErrorKind::Runtime);
  const fs::path library = onnx_runtime_library_path(root, WaitForDigest::Yes);
  auto builder = platform::open_onnx_runtime_environment(library);
  if (!builder) return failed(PunctuationErrorKind::Runtime);
  // The name and the log setting go into the builder before the commit, which makes the
  // environment from it.
  builder->name = std::string(kPunctuationEnvironmentName);
  builder->discard_log = true;
  if (!platform::commit_onnx_runtime_environment(*builder)) return failed(PunctuationErrorKind::Runtime);
  return {};
}

// Compares what the session declares with what predict_with will feed it and read from it, so that
// an unsuitable model is refused at load time and not at the first prediction. Inputs and outputs
// may be declared in either order, but their names must match exactly.
bool punctuation_session_io_fits(const std::vector<platform::OnnxValueInfo>& inputs,
                                 const std::vector<platform::OnnxValueInfo>& outputs, bool span_output_expected,
                                 std::size_t label_count, std::size_t span_label_count) {
  // The counts matter for the searches below: with exactly two inputs and both names found, there
  // is no room for a third that predict_with would leave unfed.
  if (inputs.size() != 2 || outputs.size() != (span_output_expected ? 2U : 1U)) return false;
  for (std::string_view name : {"input_ids", "attention_mask"}) {
    const platform::OnnxValueInfo* input = nullptr;
    for (const platform::OnnxValueInfo& value : inputs) {
      if (value.name == name) input = &value;
    }
    if (input == nullptr || !input->is_tensor ||
        input->element_type != static_cast<int>(platform::OnnxElementType::int64) || input->dimensions.size() != 2 ||
        !is_one_or_dynamic(input->dimensions[0]) || !is_positive_or_dynamic(input->dimensions[1])) {
      return false;
    }
  }
  bool logits = false;
  bool span_logits = false;
  for (const platform::OnnxValueInfo& output : outputs) {
    std::size_t classes = 0;
    // The flag makes a second output of the same name fall through to the refusal at the end of
    // the chain. So does span_logits when the configuration has no span labels.
    if (output.name == "logits" && !logits) {
      logits = true;
      classes = label_count;
    } else if (output.name == "span_logits" && span_output_expected && !span_logits) {
      span_logits = true;
      classes = span_label_count;
    } else {
      return false;
    }
    // The last dimension must be the class count or open. With 12 labels, 12 and -1 pass and 13
    // does not. An open one is settled by read_best_classes, which checks the real shape after
    // each run.
    if (!output.is_tensor || output.element_type != static_cast<int>(platform::OnnxElementType::float32) ||
        output.dimensions.size() != 3 || !is_one_or_dynamic(output.dimensions[0]) ||
        !is_positive_or_dynamic(output.dimensions[1]) ||
        (output.dimensions[2] != -1 && output.dimensions[2] != static_cast<std::int64_t>(classes))) {
      return false;
    }
  }
  // The == binds tighter than the &&: logits must be present, and span_logits present exactly when
  // it is expected.
  return logits && span_logits == span_output_expected;
}

// A session whose inputs or outputs cannot be listed gives the same Load error as one whose shapes
// do not fit.
std::expected<void, PunctuationErrorKind> check_punctuation_session_io(const platform::OnnxSession& session,
                                                                       bool span_output_expected,
                                                                       std::size_t label_count,
                                                                       std::size_t span_label_count) {
  auto inputs = platform::onnx_session_inputs(session);
  auto outputs = platform::onnx_session_outputs(session);
  if (!inputs || !outputs ||
      !punctuation_session_io_fits(*inputs, *outputs, span_output_expected, label_count, span_label_count)) {
    return failed(PunctuationErrorKind::Load);
  }
  return {};
}

// Builds a complete model or returns the first error, leaving the shared slot alone. The
// configuration and tokenizer are checked before the runtime is opened and the session created,
// and cancellation is polled between these stages. The caller must fill in the selection of the
// returned model.
std::expected<PunctuationModel, PunctuationErrorKind> load_punctuation_model(const PunctuationSelection& selection,
                                                                             const std::atomic<bool>& cancel) {
  if (cancel_raised(cancel)) return failed(PunctuationErrorKind::Cancelled);
  if (!punctuation_worker_active.load(std::memory_order_acquire)) return failed(PunctuationErrorKind::Runtime);

  // Only the two package folders of the models folder are loaded, each once verified; an
  // override is the user's own folder and is taken as it stands.
  if (!selection.overridden) {
    std::optional<PunctuationModelId> package;
    // The selected folder must equal one of the two package paths under the root. Any other folder
    // is Missing here even if it exists, unless the selection is marked as an override.
    for (PunctuationModelId id : {PunctuationModelId::V2, PunctuationModelId::V1}) {
      if (punctuation_model_dir(id, selection.root) == selection.directory) {
        package = id;
        break;
      }
    }
    if (!package) return failed(PunctuationErrorKind::Missing);
    if (punctuation_package_install_state(*package, selection.root, WaitForDigest::Yes) != InstallCheck::Installed) {
      return failed(PunctuationErrorKind::Missing);
    }
  }

  const std::optional<std::string> config_bytes = read_config_bytes(selection.directory / "punct-config.json");
  if (!config_bytes) return failed(PunctuationErrorKind::Config);
  auto config = parse_punctuation_config(*config_bytes);
  if (!config || !check_punctuation_config(*config)) return failed(PunctuationErrorKind::Config);

  PunctuationModel model;
  auto tokenizer = load_tokenizer_json(selection.directory / "tokenizer.json");
  if (!tokenizer) return failed(PunctuationErrorKind::Tokenizer);
  model.tokenizer = std::move(*tokenizer);
  // A tokenizer that cuts its output at a maximum length would drop ids without reporting an
  // error.
  if (!disable_tokenizer_truncation(model.tokenizer)) return failed(PunctuationErrorKind::Tokenizer);
  // An id the tokenizer does not know shows that the configuration was made for another
  // vocabulary, hence Config and not Tokenizer.
  for (std::uint32_t id : {config->cls_id, config->sep_id, config->pad_id}) {
    if (!tokenizer_id_to_token(model.tokenizer, id)) return failed(PunctuationErrorKind::Config);
  }
  // The configuration lists the ids it expects for each mark. Encoding the marks here and
  // comparing proves that both files agree. A failed encoding is a Tokenizer error, a different
  // result a Config error.
  for (const auto& [mark, ids] : config->recognizer_marks) {
    auto encoded = tokenizer_encode(model.tokenizer, mark);
    if (!encoded) return failed(PunctuationErrorKind::Tokenizer);
    if (*encoded != ids) return failed(PunctuationErrorKind::Config);
  }
  if (cancel_raised(cancel)) return failed(PunctuationErrorKind::Cancelled);

  // The runtime's files are checked before the next step opens the library from them.
  if (check_onnx_runtime_files(selection.root, WaitForDigest::Yes) != InstallCheck::Installed) {
    return failed(PunctuationErrorKind::Runtime);
  }
  if (auto environment = init_punctuation_environment(selection.root); !environment) {
    return std::unexpected(environment.error());
  }
  const platform::OnnxSessionSettings settings{
      .discard_log = true,
      .require_cpu_provider = true,
      .intra_op_threads = kPunctuationIntraOpThreads,
      .inter_op_threads = kPunctuationInterOpThreads,
  };
  auto session = platform::create_onnx_session(selection.directory / "model.int8.onnx", settings);
  if (!session) return failed(PunctuationErrorKind::Load);
  model.session = std::move(*session);
  // The tables are filled before the session check, which takes the label count from them and asks
  // for a span_logits output only when spans is set.
  model.labels = punctuation_label_table(*config);
  if (config->span_labels) model.spans = punctuation_span_tags(*config);
  if (auto io = check_punctuation_session_io(model.session, model.spans.has_value(), model.labels.size(),
                                             kPunctuationSpanLabelCount);
      !io) {
    return std::unexpected(io.error());
  }
  if (cancel_raised(cancel)) return failed(PunctuationErrorKind::Cancelled);

  // Just the values that prediction reads are kept. The padding id is not among them, because each
  // window is run alone at its own length and needs no filling up.
  model.word_prefix = config->word_prefix;
  model.lowercase_exceptions.insert(config->lowercase_words_except.begin(), config->lowercase_words_except.end());
  model.window_words = static_cast<std::size_t>(config->window_words);
  model.hop_words = static_cast<std::size_t>(config->hop_words);
  model.cls_id = config->cls_id;
  model.sep_id = config->sep_id;
  return model;
}

// The static is built on first use, which C++ makes thread-safe. An empty optional means that no
// model is loaded. Loading waits for this lock, while predicting only tries it.
PoisonableMutex<std::optional<PunctuationModel>>& loaded_punctuation_model() {
  static PoisonableMutex<std::optional<PunctuationModel>> slot;
  return slot;
}

// Makes the selection again from the same root and compares the results. The directory is passed
// on only for an override; otherwise the choice of package is made afresh as well.
bool punctuation_stamps_unchanged(const PunctuationSelection& selection) {
  const PunctuationSelection now = select_punctuation_model(
      selection.root, selection.overridden ? std::optional<fs::path>(selection.directory) : std::nullopt);
  return same_punctuation_selection(now, selection);
}

namespace {

// Gives the one mark that stands for a whole class of punctuation: a gap of "; " was read as a
// comma cue and is encoded as ",", and "!" becomes ".". The caller skips none, which has no text.
std::string_view cue_text(RecognizerCue cue) {
  switch (cue) {
    case RecognizerCue::question: return "?";
    case RecognizerCue::full_stop: return ".";
    case RecognizerCue::comma: return ",";
    case RecognizerCue::none: break;
  }
  return {};
}

}  // namespace

// The ids of all cached words lie end to end in one vector, and runs holds each word's start and
// count. The returned span points into that vector, so it is good only until the next add, which
// may move or clear it.
std::optional<std::span<const std::uint32_t>> PunctuationWordCache::find(std::string_view word) const {
  auto found = runs.find(word);
  if (found == runs.end()) return std::nullopt;
  return std::span<const std::uint32_t>(ids).subspan(found->second.start, found->second.count);
}

std::span<const std::uint32_t> PunctuationWordCache::add(std::string_view word,
                                                         std::span<const std::uint32_t> word_ids) {
  // At the limit the whole cache is emptied, since single runs cannot be taken out of the shared
  // vector without shifting the starts of the others.
  if (runs.size() >= kPunctuationWordCacheLimit) {
    runs.clear();
    ids.clear();
  }
  // The start is taken before the ids are appended: with 5 ids stored, a word of 3 gets start 5
  // and count 3. The ids passed in must not be a span of this cache, because the insertion may
  // move the storage under them.
  const Run run{ids.size(), word_ids.size()};
  ids.insert(ids.end(), word_ids.begin(), word_ids.end());
  runs.insert_or_assign(std::string(word), run);
  return std::span<const std::uint32_t>(ids).subspan(run.start, run.count);
}

std::expected<PunctuationWordEncodings, PunctuationErrorKind> encode_punctuation_words(
    PunctuationModel& model, const SourceTokens& tokens, const std::atomic<bool>& cancel) {
  // Kept in the model, so a cue is encoded once and reused by later requests until the model is
  // dropped.
  std::map<RecognizerCue, std::vector<std::uint32_t>>& encoded_cues = model.encoded_cues;
  // One set of buffers for every word, rather than a set allocated for each.
  TokenizerEncodeScratch scratch;
  std::string prefixed;
  std::vector<std::uint32_t> ids;
  PunctuationWordEncodings words;
  words.word_starts.reserve(tokens.words.size());
  words.cue_starts.reserve(tokens.words.size());
  words.ids.reserve(tokens.words.size() * 2);
  for (std::size_t i = 0; i < tokens.words.size(); ++i) {
    if (cancel_raised(cancel)) return failed(PunctuationErrorKind::Cancelled);
    const std::string_view text = tokens.words[i].text;
    // The key is the word as written, not its lower-cased form, because the exceptions below can
    // make the two encode differently. "The" and "the" therefore take an entry each.
    std::optional<std::span<const std::uint32_t>> known = model.encoded_words.find(text);
    if (!known) {
      std::string form = unicode_lowercase(text);
      // The exceptions are looked up in lower case, but the word keeps its own spelling when
      // found. If "i" is listed, "I" stays "I", while an unlisted "The" becomes "the".
      if (model.lowercase_exceptions.contains(form)) form = std::string(text);
      prefixed.assign(model.word_prefix);
      prefixed += form;
      // An empty encoding is an error too: scores are read at positions in the id sequence, and a
      // word without ids would have none.
      if (!tokenizer_encode_into(model.tokenizer, prefixed, scratch, ids) || ids.empty()) {
        return failed(PunctuationErrorKind::Tokenizer);
      }
      known = model.encoded_words.add(text, ids);
    }
    std::span<const std::uint32_t> cue_ids;
    // The last word gets a full stop when its gap holds no mark. In "hello world" the single space
    // after "hello" gives none, and the end after "world" gives full_stop.
    const RecognizerCue cue = recognizer_cue(gap_after_word(tokens, i), i + 1 == tokens.words.size());
    if (cue != RecognizerCue::none) {
      auto cue_known = encoded_cues.find(cue);
      if (cue_known == encoded_cues.end()) {
        auto encoded = tokenizer_encode(model.tokenizer, cue_text(cue));
        if (!encoded || encoded->empty()) return failed(PunctuationErrorKind::Tokenizer);
        cue_known = encoded_cues.emplace(cue, std::move(*encoded)).first;
      }
      // The span stays good while other cues are added, since a std::map does not move its
      // existing entries.
      cue_ids = cue_known->second;
    }
    words.add(*known, cue_ids);
  }
  return words;
}

namespace {

// Whether no score is an infinity or a NaN, whose exponents are all ones: read from the bits
// without an early exit, so that the walk over every score of every window vectorizes.
bool all_finite(std::span<const float> values) {
  std::uint32_t non_finite = 0;
  for (float value : values) {
    // The mask drops the sign and the fraction, so infinities of both signs and every NaN become
    // 0x7F800000. The value 1.0, with bits 0x3F800000, does not. An empty span counts as finite.
    non_finite |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(value) & 0x7F800000U) == 0x7F800000U);
  }
  return non_finite == 0;
}

// Puts into `best` the winning index of the row at each position of an output of `classes`
// scores per id, read where the runtime left them; false when the output is not the float tensor
// [1, length, classes] of finite scores.
bool read_best_classes(const platform::OnnxOutput& output, std::size_t length, std::size_t classes,
                       std::span<const std::size_t> positions, std::vector<std::size_t>& best) {
  const bool shaped = output.shape.size() == 3 && output.shape[0] == 1 &&
                      output.shape[1] == static_cast<std::int64_t>(length) &&
                      output.shape[2] == static_cast<std::int64_t>(classes);
  // The number of values is checked as well as the shape, because the rows below are cut out by
  // arithmetic: any position under length then stays inside the output.
  if (!output.is_tensor || output.element_type != static_cast<int>(platform::OnnxElementType::float32) || !shaped ||
      output.values.size() != length * classes || !all_finite(output.values)) {
    return false;
  }
  best.clear();
  for (std::size_t position : positions) {
    // Rows lie one after another: with 12 classes, position 3 reads scores 36 to 47. The results
    // keep the order of the positions.
    best.push_back(best_punctuation_class(output.values.subspan(position * classes, classes)));
  }
  return true;
}

// An error in one window discards the whole answer, so the caller never gets labels for part of a
// text.
std::expected<PunctuationLabels, PunctuationErrorKind> predict_with(PunctuationModel& model, const SourceTokens& tokens,
                                                                    const std::atomic<bool>& cancel) {
  auto words = encode_punctuation_words(model, tokens, cancel);
  if (!words) return std::unexpected(words.error());
  std::vector<PunctuationWordResult> results(words->size());
  // The order of these names is the order in which the results are read below: logits at index 0,
  // span_logits at index 1.
  const std::vector<std::string> outputs =
      model.spans ? std::vector<std::string>{"logits", "span_logits"} : std::vector<std::string>{"logits"};
  // One mask of ones at the maximum input length is made per model, and each window borrows its
  // first part. This relies on no window having more than kPunctuationMaxInputIds ids.
  if (model.attention_ones.empty()) model.attention_ones.assign(kPunctuationMaxInputIds, 1);
  const std::vector<std::int64_t>& ones = model.attention_ones;
  std::vector<std::size_t> classes;
  std::vector<PunctuationLabel> labels;
  std::vector<WrittenFormTag> tags;
  for (const PunctuationWindow& window : plan_punctuation_windows(words->size(), model.window_words, model.hop_words)) {
    if (cancel_raised(cancel)) return failed(PunctuationErrorKind::Cancelled);
    auto input = build_punctuation_window_input(*words, window, model.cls_id, model.sep_id);
    if (!input) return std::unexpected(input.error());
    const std::size_t length = input->ids.size();
    const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(length)};
    const platform::OnnxInt64Input inputs[] = {{"input_ids", shape, input->ids},
                                               {"attention_mask", shape, std::span(ones).first(length)}};
    auto ran = platform::run_onnx_session(model.session, inputs, outputs);
    if (!ran) return failed(PunctuationErrorKind::Inference);
    // A session run cannot be interrupted from here, so a cancellation raised meanwhile is noticed
    // now, before its output is processed.
    if (cancel_raised(cancel)) return failed(PunctuationErrorKind::Cancelled);
    if (!read_best_classes(ran->outputs[0], length, model.labels.size(), input->positions, classes)) {
      return failed(PunctuationErrorKind::Output);
    }
    labels.clear();
    for (std::size_t c : classes) labels.push_back(model.labels[c]);
    tags.clear();
    if (model.spans) {
      // This overwrites classes, so the labels must already have been translated from it above.
      // Without span tags, tags stays empty for the merge.
      if (!read_best_classes(ran->outputs[1], length, model.spans->size(), input->positions, classes)) {
        return failed(PunctuationErrorKind::Output);
      }
      for (std::size_t c : classes) tags.push_back((*model.spans)[c]);
    }
    merge_punctuation_window(results, window, labels, tags);
  }
  PunctuationLabels answer;
  answer.labels.reserve(results.size());
  // The emplace makes the list present even for a text without words, so a model with span tags
  // answers with an empty list and not with none.
  if (model.spans) answer.spans.emplace().reserve(results.size());
  for (const PunctuationWordResult& result : results) {
    answer.labels.push_back(result.label);
    if (answer.spans) answer.spans->push_back(result.tag.value_or(WrittenFormOutside{}));
  }
  return answer;
}

}  // namespace

std::expected<PunctuationLabels, PunctuationErrorKind> predict_punctuation(
    const std::optional<PunctuationSelection>& selection, std::string_view text) {
  if (!selection) return failed(PunctuationErrorKind::Load);
  // This comes before the slot is looked at, so a model still in memory is not used once its files
  // have changed.
  if (!punctuation_stamps_unchanged(*selection)) return failed(PunctuationErrorKind::Load);
  if (!punctuation_worker_active.load(std::memory_order_acquire)) return failed(PunctuationErrorKind::Runtime);
  const std::atomic<bool> cancel{false};
  // The protections that the application applies the labels around do not change what the model
  // reads, so the words alone are scanned here.
  const SourceTokens tokens = scan_punctuation_words(text);
  // A request that finds the slot taken is answered Busy at once and does not wait. The lock is
  // then held through the inference, which also writes to the model's word and cue caches.
  auto slot = try_lock(loaded_punctuation_model());
  if (!slot) return failed(PunctuationErrorKind::Busy);
  std::optional<PunctuationModel>& model = **slot;
  if (!model || !same_punctuation_selection(model->selection, *selection)) {
    // The old model is released before the new one is loaded, so the two are not in memory
    // together. If the load fails, the slot stays empty and the next request tries again.
    model.reset();
    auto loaded = load_punctuation_model(*selection, cancel);
    if (!loaded) return std::unexpected(loaded.error());
    if (!punctuation_stamps_unchanged(*selection)) return failed(PunctuationErrorKind::Load);
    loaded->selection = *selection;
    model = std::move(*loaded);
  }
  auto answer = predict_with(*model, tokens, cancel);
  // A model that failed is built afresh by the next request.
  if (!answer && answer.error() != PunctuationErrorKind::Cancelled) model.reset();
  return answer;
}

}  // namespace murmlet
