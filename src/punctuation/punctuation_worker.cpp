#include "punctuation/punctuation_worker.h"

#include <cstdio>
#include <fstream>

#include "models/text_runtime.h"
#include "punctuation/punctuation_config.h"

namespace murmlet {

namespace fs = std::filesystem;

std::atomic<bool> punctuation_worker_active{false};

namespace {

std::unexpected<PunctuationErrorKind> failed(PunctuationErrorKind kind) { return std::unexpected(kind); }

bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_acquire); }

// The configuration file in one piece, never more than its limit.
std::optional<std::string> read_config_bytes(const fs::path& path) {
  const std::optional<PunctuationFileStamp> stamp = read_punctuation_file_stamp(path);
  if (!stamp || stamp->bytes > kPunctuationConfigMaxBytes) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes(kPunctuationConfigMaxBytes + 1, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  // A file that grew past the limit after its stamp was taken is refused all the same.
  if (bytes.size() > kPunctuationConfigMaxBytes) return std::nullopt;
  return bytes;
}

bool is_positive_or_dynamic(std::int64_t dimension) { return dimension == -1 || dimension > 0; }
bool is_one_or_dynamic(std::int64_t dimension) { return dimension == -1 || dimension == 1; }

}  // namespace

// The serve loop arrives with the punctuation model. Nothing else reports why the worker ended,
// so the reason goes to standard error.
void run_punctuation_worker(const std::optional<std::string>& endpoint) {
  if (!endpoint) return;
  std::fputs("The punctuation worker is not part of this build yet.\n", stderr);
}

std::expected<void, PunctuationErrorKind> init_punctuation_environment(const fs::path& root) {
  if (!punctuation_worker_active.load(std::memory_order_acquire)) return failed(PunctuationErrorKind::Runtime);
  const fs::path library = onnx_runtime_library_path(root, WaitForDigest::Yes);
  auto builder = platform::open_onnx_runtime_environment(library);
  if (!builder) return failed(PunctuationErrorKind::Runtime);
  builder->name = std::string(kPunctuationEnvironmentName);
  builder->discard_log = true;
  if (!platform::commit_onnx_runtime_environment(*builder)) return failed(PunctuationErrorKind::Runtime);
  return {};
}

bool punctuation_session_io_fits(const std::vector<platform::OnnxValueInfo>& inputs,
                                 const std::vector<platform::OnnxValueInfo>& outputs, bool span_output_expected,
                                 std::size_t label_count, std::size_t span_label_count) {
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
    if (output.name == "logits" && !logits) {
      logits = true;
      classes = label_count;
    } else if (output.name == "span_logits" && span_output_expected && !span_logits) {
      span_logits = true;
      classes = span_label_count;
    } else {
      return false;
    }
    if (!output.is_tensor || output.element_type != static_cast<int>(platform::OnnxElementType::float32) ||
        output.dimensions.size() != 3 || !is_one_or_dynamic(output.dimensions[0]) ||
        !is_positive_or_dynamic(output.dimensions[1]) ||
        (output.dimensions[2] != -1 && output.dimensions[2] != static_cast<std::int64_t>(classes))) {
      return false;
    }
  }
  return logits && span_logits == span_output_expected;
}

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

std::expected<PunctuationModel, PunctuationErrorKind> load_punctuation_model(const PunctuationSelection& selection,
                                                                             const std::atomic<bool>& cancel) {
  if (cancelled(cancel)) return failed(PunctuationErrorKind::Cancelled);
  if (!punctuation_worker_active.load(std::memory_order_acquire)) return failed(PunctuationErrorKind::Runtime);

  // Only the two package folders of the models folder are loaded, each once verified; an
  // override is the user's own folder and is taken as it stands.
  if (!selection.overridden) {
    std::optional<PunctuationModelId> package;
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
  if (!disable_tokenizer_truncation(model.tokenizer)) return failed(PunctuationErrorKind::Tokenizer);
  for (std::uint32_t id : {config->cls_id, config->sep_id, config->pad_id}) {
    if (!tokenizer_id_to_token(model.tokenizer, id)) return failed(PunctuationErrorKind::Config);
  }
  for (const auto& [mark, ids] : config->recognizer_marks) {
    auto encoded = tokenizer_encode(model.tokenizer, mark);
    if (!encoded) return failed(PunctuationErrorKind::Tokenizer);
    if (*encoded != ids) return failed(PunctuationErrorKind::Config);
  }
  if (cancelled(cancel)) return failed(PunctuationErrorKind::Cancelled);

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
  model.labels = punctuation_label_table(*config);
  if (config->span_labels) model.spans = punctuation_span_tags(*config);
  if (auto io = check_punctuation_session_io(model.session, model.spans.has_value(), model.labels.size(),
                                             kPunctuationSpanLabelCount);
      !io) {
    return std::unexpected(io.error());
  }
  if (cancelled(cancel)) return failed(PunctuationErrorKind::Cancelled);

  model.word_prefix = config->word_prefix;
  model.lowercase_exceptions.insert(config->lowercase_words_except.begin(), config->lowercase_words_except.end());
  model.window_words = static_cast<std::size_t>(config->window_words);
  model.hop_words = static_cast<std::size_t>(config->hop_words);
  model.cls_id = config->cls_id;
  model.sep_id = config->sep_id;
  return model;
}

}  // namespace murmlet
