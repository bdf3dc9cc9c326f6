#include "punctuation/punctuation_protocol.h"

#include <array>
#include <type_traits>

#include "json/json.h"

namespace murmlet {
namespace {

constexpr std::array<std::string_view, 5> kLabelNames = {"none", "period", "comma", "question", "semicolon"};
constexpr std::array<std::string_view, 11> kErrorKindNames = {
    "Cancelled", "Missing", "Config", "Tokenizer", "Runtime", "Load",
    "Inference", "Output", "Invariant", "Busy", "Unsupported",
};
// The table's entry for an enum value; a value outside the enum (a cast from a bad code) gets an
// empty name rather than a read past the table.
template <std::size_t N, class E>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}

std::string tag_text(const WrittenFormTag& tag) {
  return std::visit(
      [](const auto& place) -> std::string {
        using Place = std::decay_t<decltype(place)>;
        if constexpr (std::is_same_v<Place, WrittenFormOutside>) {
          return "O";
        } else if constexpr (std::is_same_v<Place, WrittenFormBegin>) {
          return "B-" + std::string(written_form_class_name(place.span_class));
        } else {
          return "I-" + std::string(written_form_class_name(place.span_class));
        }
      },
      tag);
}

json::Record reply_json(const PunctuationReply& reply) {
  json::Record value;
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, PunctuationReady>) {
          json::Record evidence;
          evidence["pid"] = body.evidence.pid;
          json::Record libraries = json::Record::array();
          for (const std::filesystem::path& library : body.evidence.libraries) libraries.push_back(library.native());
          evidence["libraries"] = std::move(libraries);
          value["kind"] = "Ready";
          value["evidence"] = std::move(evidence);
        } else {
          json::Record labels = json::Record::array();
          for (PunctuationLabel label : body.labels) labels.push_back(std::string(punctuation_label_name(label)));
          value["kind"] = "Labels";
          value["labels"] = std::move(labels);
          if (body.spans) {
            json::Record spans = json::Record::array();
            for (const WrittenFormTag& tag : *body.spans) spans.push_back(tag_text(tag));
            value["spans"] = std::move(spans);
          }
        }
      },
      reply);
  return value;
}

}  // namespace

std::string_view punctuation_label_name(PunctuationLabel label) { return name_in(kLabelNames, label); }

std::string_view punctuation_error_kind_name(PunctuationErrorKind kind) { return name_in(kErrorKindNames, kind); }

bool write_punctuation_response_json(const PunctuationResponse& response, std::string& out) {
  json::Record result = json::Record::object();
  if (response.result) {
    result["Ok"] = reply_json(*response.result);
  } else {
    result["Err"] = std::string(punctuation_error_kind_name(response.result.error()));
  }
  json::Record body;
  body["version"] = response.version;
  body["request"] = response.request;
  body["result"] = std::move(result);
  std::optional<std::string> text = json::write_compact(body);
  if (!text) return false;
  out += *text;
  return true;
}

}  // namespace murmlet
