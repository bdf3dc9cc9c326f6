/*
 * Turns the JSON configuration of a punctuation model into a PunctuationConfig and decides whether
 * this code can work with it. Parsing settles presence, JSON types and the meaning of label names;
 * the check then judges the values and how they fit together. Both stop at the first fault and
 * return a sentence that names it. The two table builders at the end turn label names into lists
 * indexed by class number, and they pass over or default what they cannot resolve, so they should
 * be given a config that has passed the check.
 */
#include "punctuation/punctuation_config.h"

#include <algorithm>
#include <climits>
#include <fmt/format.h>
#include <set>

#include "base/text_unicode.h"
#include "base/text_utf8.h"
#include "json/json.h"
#include "punctuation/punctuation_words.h"

namespace murmlet {

namespace {

using json::Value;

// The bare std::unexpected converts to an std::expected of any value type with a string error, so
// one helper serves every function here.
std::unexpected<std::string> refuse(std::string reason) { return std::unexpected(std::move(reason)); }

std::optional<std::uint32_t> as_u32(const Value& value) {
  // The range is tested before the cast: 4294967296 is refused instead of wrapping to 0. A number
  // held as signed or floating point is refused, not converted.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

std::optional<std::uint64_t> as_unsigned(const Value& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// One item that is not a string fails the whole list, while an empty array gives an empty list,
// not nullopt.
std::optional<std::vector<std::string>> as_strings(const Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A decimal index as an object key: digits only, no leading zero unless it is "0".
std::optional<std::size_t> as_index(const std::string& key) {
  // Nine digits keep the value below 1,000,000,000, so std::stoul below can neither overflow nor
  // throw.
  if (key.empty() || key.size() > 9 ||
      !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Otherwise "7" and "07" would be two keys for the same class, and the later one would overwrite
  // the earlier.
  if (key.size() > 1 && key[0] == '0') return std::nullopt;
  return static_cast<std::size_t>(std::stoul(key));
}

// Either form of a label list, as the names of classes 0 to n-1.
std::expected<std::vector<std::string>, std::string> read_label_list(const Value& value, std::string_view key) {
  if (value.is_array()) {
    if (auto names = as_strings(value)) return *names;
    return refuse(fmt::format("{} holds something other than strings", key));
  }
  if (!value.is_object()) return refuse(fmt::format("{} is neither an array nor an object", key));
  // One slot for each member, so n members fit only if their keys are exactly 0 to n-1. Placing
  // names by index also makes the object's own order irrelevant, in which "10" may come before
  // "2".
  std::vector<std::optional<std::string>> slots(value.size());
  for (const auto& [member, name] : value.items()) {
    if (!name.is_string()) return refuse(fmt::format("{} holds something other than strings", key));
    const std::optional<std::size_t> index = as_index(member);
    // A key that is no index or is too large is passed over here and shows up as a gap below. With
    // the keys "0" and "2" there are two slots, "2" fits neither, and the list is refused for
    // having no class 1.
    if (index && *index < slots.size()) slots[*index] = name.get<std::string>();
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) return refuse(fmt::format("{} has no class {}", key, i));
    names.push_back(std::move(*slots[i]));
  }
  return names;
}

// Compares against punctuation_label_name, so the spellings are kept in one place. A new label
// must be added to this list as well, or its name counts as unknown.
std::optional<PunctuationLabel> label_from_name(std::string_view name) {
  for (PunctuationLabel label : {PunctuationLabel::None, PunctuationLabel::Period, PunctuationLabel::Comma,
                                 PunctuationLabel::Question, PunctuationLabel::Semicolon}) {
    if (punctuation_label_name(label) == name) return label;
  }
  return std::nullopt;
}

}  // namespace

std::expected<PunctuationConfig, std::string> parse_punctuation_config(std::string_view bytes) {
  // Refusing repeated keys means no setting depends on which of two values would win. It also
  // keeps the member count in read_label_list equal to the number of distinct keys.
  auto document = json::parse_document(bytes, json::DuplicateKeys::Refuse);
  if (!document) {
    return refuse(fmt::format("not a JSON document ({}:{}: {})", document.error().line, document.error().column,
                              document.error().reason));
  }
  const Value& root = *document;
  if (!root.is_object()) return refuse("not a JSON object");
  PunctuationConfig config;

  // Returns a pointer into `document`, valid while that lives. Null means the key is absent; a key
  // with a JSON null is present and fails its type test later. Keys that are not looked up below
  // are ignored.
  auto find = [&](const char* key) -> const Value* {
    const auto found = root.find(key);
    return found == root.end() ? nullptr : &*found;
  };
  auto required = [&](const char* key) -> std::expected<const Value*, std::string> {
    const Value* value = find(key);
    if (value == nullptr) return refuse(fmt::format("{} is missing", key));
    return value;
  };
  auto wrong_type = [](const char* key) { return refuse(fmt::format("{} has the wrong type", key)); };
  // `out` is written only once the value has passed, here and in the helpers that follow.
  auto required_u32 = [&](const char* key, std::uint32_t& out) -> std::expected<void, std::string> {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    auto number = as_u32(**value);
    if (!number) return wrong_type(key);
    out = *number;
    return {};
  };
  auto required_unsigned = [&](const char* key, std::uint64_t& out) -> std::expected<void, std::string> {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    auto number = as_unsigned(**value);
    if (!number) return wrong_type(key);
    out = *number;
    return {};
  };
  auto required_string = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return wrong_type(key);
    out = (*value)->get<std::string>();
    return {};
  };
  // Absence is a success that leaves `out` untouched, so the check can tell a missing key from one
  // with an empty string.
  auto optional_string = [&](const char* key, std::optional<std::string>& out) -> std::expected<void, std::string> {
    const Value* value = find(key);
    if (value == nullptr) return {};
    if (!value->is_string()) return wrong_type(key);
    out = value->get<std::string>();
    return {};
  };
// A macro because the failure has to return from the parser itself, which a lambda cannot do for
// its caller. The reads run in the order written, and that order decides which fault is reported
// when there are several.
#define MURMLET_CONFIG_READ(expr) \
  if (auto read = (expr); !read) return std::unexpected(read.error())

  MURMLET_CONFIG_READ(required_u32("schema", config.schema));
  {
    auto value = required("labels");
    if (!value) return std::unexpected(value.error());
    auto names = read_label_list(**value, "labels");
    if (!names) return std::unexpected(names.error());
    config.labels = std::move(*names);
  }
  {
    auto value = required("label_meaning");
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_object()) return wrong_type("label_meaning");
    for (const auto& [name, meaning] : (*value)->items()) {
      if (!meaning.is_string()) return wrong_type("label_meaning");
      // Meanings are resolved now, but whether each label has one is left to the check. An entry
      // for a name that is no label is accepted and stays unused.
      auto label = label_from_name(meaning.get_ref<const std::string&>());
      if (!label) return refuse(fmt::format("label_meaning gives {} an unknown meaning", name));
      config.label_meaning.emplace(name, *label);
    }
  }
  MURMLET_CONFIG_READ(required_unsigned("window_words", config.window_words));
  MURMLET_CONFIG_READ(required_unsigned("hop_words", config.hop_words));
  MURMLET_CONFIG_READ(required_u32("cls_id", config.cls_id));
  MURMLET_CONFIG_READ(required_u32("sep_id", config.sep_id));
  MURMLET_CONFIG_READ(required_u32("pad_id", config.pad_id));
  MURMLET_CONFIG_READ(required_string("word_prefix", config.word_prefix));
  {
    auto value = required("lowercase_words_except");
    if (!value) return std::unexpected(value.error());
    auto words = as_strings(**value);
    if (!words) return wrong_type("lowercase_words_except");
    config.lowercase_words_except = std::move(*words);
  }
  MURMLET_CONFIG_READ(required_string("encoding", config.encoding));
  // An optional key. Which marks may appear and whether a list may be empty is judged in the
  // check; here only the types count.
  if (const Value* marks = find("recognizer_marks")) {
    if (!marks->is_object()) return wrong_type("recognizer_marks");
    for (const auto& [mark, list] : marks->items()) {
      if (!list.is_array()) return wrong_type("recognizer_marks");
      std::vector<std::uint32_t> ids;
      for (const Value& id : list) {
        auto number = as_u32(id);
        if (!number) return wrong_type("recognizer_marks");
        ids.push_back(*number);
      }
      config.recognizer_marks.emplace(mark, std::move(ids));
    }
  }
  MURMLET_CONFIG_READ(optional_string("punct_output", config.punct_output));
  // Left unset when the key is absent, and the check takes that to mean a model without span
  // labels.
  if (const Value* spans = find("span_labels")) {
    auto names = read_label_list(*spans, "span_labels");
    if (!names) return std::unexpected(names.error());
    config.span_labels = std::move(*names);
  }
  MURMLET_CONFIG_READ(optional_string("span_label_scheme", config.span_label_scheme));
  MURMLET_CONFIG_READ(optional_string("span_output", config.span_output));
  MURMLET_CONFIG_READ(optional_string("span_encoding", config.span_encoding));
  if (const Value* classes = find("span_classes")) {
    // Unlike span_labels, this key has to be an array; the object form with numbered keys is not
    // accepted.
    auto names = as_strings(*classes);
    if (!names) return wrong_type("span_classes");
    config.span_classes = std::move(*names);
  }
#undef MURMLET_CONFIG_READ
  return config;
}

// Expects a parsed config and changes nothing in it. Each test may rely on those before it, as the
// hop does on a window already known to be in range.
std::expected<void, std::string> check_punctuation_config(const PunctuationConfig& config) {
  if (config.schema != 1) return refuse(fmt::format("schema {} is not 1", config.schema));
  // Only the comparison ignores surrounding white space: the config keeps the string as it came,
  // so other code that compares it must trim it too.
  const std::string_view encoding = trim_unicode_white_space(config.encoding);
  if (encoding != kPunctuationCueEncoding && encoding != kPunctuationMarkEncoding) {
    return refuse("encoding is not one of the two this code builds");
  }
  if (config.word_prefix != " ") return refuse("word_prefix is not one space");
  if (config.window_words < 1 || config.window_words > kPunctuationMaxWindowWords) {
    return refuse(fmt::format("window_words {} is not between 1 and 1024", config.window_words));
  }
  // A hop of 0 would make no progress, and with window starts one hop apart a hop above the window
  // would leave words uncovered: a window of 100 and a hop of 120 would miss 20 words each time.
  if (config.hop_words < 1 || config.hop_words > config.window_words) {
    return refuse(fmt::format("hop_words {} is not between 1 and window_words", config.hop_words));
  }
  if (config.cls_id == config.sep_id || config.cls_id == config.pad_id || config.sep_id == config.pad_id) {
    return refuse("cls_id, sep_id and pad_id are not all different");
  }

  // The other span keys make no sense without span_labels and are refused then. With span_labels
  // they may each be left out, but a value that is given has to be the one supported.
  if (!config.span_labels) {
    if (config.span_label_scheme || config.span_output || config.span_encoding || config.span_classes) {
      return refuse("a span key without span_labels");
    }
  } else {
    if (config.span_label_scheme && *config.span_label_scheme != "BIO") return refuse("span_label_scheme is not BIO");
    if (config.span_output && *config.span_output != "span_logits") return refuse("span_output is not span_logits");
    if (config.span_encoding && *config.span_encoding != kPunctuationSpanEncoding) {
      return refuse("span_encoding is not the one this code reads");
    }
    const std::vector<std::string>& names = *config.span_labels;
    // 27 is one outside tag plus a begin and an inside tag for each of the 13 classes: 1 + 2 * 13.
    if (names.size() != kPunctuationSpanLabelCount) {
      return refuse(fmt::format("span_labels has {} names, not 27", names.size()));
    }
    bool outside = false;
    // Pairs of tag kind and class, where 0 stands for begin and 1 for inside.
    std::set<std::pair<int, WrittenFormClass>> tags;
    for (const std::string& name : names) {
      auto tag = parse_written_form_bio_label(name);
      if (!tag) return refuse("span_labels: " + tag.error());
      if (std::holds_alternative<WrittenFormOutside>(*tag)) outside = true;
      if (const auto* begin = std::get_if<WrittenFormBegin>(&*tag)) tags.emplace(0, begin->span_class);
      if (const auto* inside = std::get_if<WrittenFormInside>(&*tag)) tags.emplace(1, inside->span_class);
    }
    if (!outside) return refuse("span_labels has no O");
    // With the count fixed at 27, finding the outside tag and both tags of every class also rules
    // out repeats, since a repeated tag would leave another one missing. The order of the names is
    // free.
    for (std::size_t c = 0; c < kWrittenFormClassCount; ++c) {
      const auto span_class = static_cast<WrittenFormClass>(c);
      if (!tags.contains({0, span_class}) || !tags.contains({1, span_class})) {
        return refuse(fmt::format("span_labels lacks a tag of {}", written_form_class_name(span_class)));
      }
    }
    // Thirteen entries without a repeat name every class once. Their order is not compared with
    // anything.
    if (config.span_classes) {
      if (config.span_classes->size() != kWrittenFormClassCount) return refuse("span_classes does not have 13 entries");
      std::set<WrittenFormClass> seen;
      for (const std::string& name : *config.span_classes) {
        auto span_class = parse_written_form_class(name);
        if (!span_class) return refuse("span_classes: " + span_class.error());
        if (!seen.insert(*span_class).second) return refuse("span_classes names " + name + " twice");
      }
    }
  }
  if (config.punct_output && *config.punct_output != "logits") return refuse("punct_output is not logits");

  if (config.labels.empty() || config.labels.size() > kPunctuationMaxLabels) {
    return refuse(fmt::format("labels has {} names, not 1 to 32", config.labels.size()));
  }
  // Views into config.labels, which stays unchanged while the set is in use.
  std::set<std::string_view> seen_labels;
  bool means_none = false;
  for (const std::string& name : config.labels) {
    if (!seen_labels.insert(name).second) return refuse("labels names " + name + " twice");
    const auto meaning = config.label_meaning.find(name);
    if (meaning == config.label_meaning.end()) return refuse("label_meaning has no entry for " + name);
    // Only names must be unique; several labels may share a meaning. At least one has to mean
    // none, so that the model has a class for leaving a word without a mark.
    means_none = means_none || meaning->second == PunctuationLabel::None;
  }
  if (!means_none) return refuse("no label means none");

  for (const std::string& word : config.lowercase_words_except) {
    if (word.empty()) return refuse("lowercase_words_except has an empty entry");
    // Validity is tested first, so lowercasing is only given well-formed UTF-8. An entry passes
    // when lowercasing leaves it unchanged.
    if (!is_valid_utf8(word) || unicode_lowercase(word) != word) {
      return refuse("lowercase_words_except has an entry that is not lower case: " + word);
    }
    PatternMatches matches = word_matches(word);
    const std::optional<ByteRange> first = next_match(matches);
    // The first match has to cover the entire entry. If it ended at byte 3 of the 8 in "new york",
    // the entry would be refused.
    if (!first || first->start != 0 || first->end != word.size()) {
      return refuse("lowercase_words_except has an entry that is not one word: " + word);
    }
  }

  // An absent recognizer_marks key leaves nothing to go through here, but a mark that is listed
  // needs at least one id.
  for (const auto& [mark, ids] : config.recognizer_marks) {
    if (mark != "," && mark != "." && mark != "?") return refuse("recognizer_marks has the key " + mark);
    if (ids.empty()) return refuse("recognizer_marks has no ids for " + mark);
  }
  return {};
}

// The position in the result is the class number of the span output. A name that does not parse is
// skipped and would shift all later classes down by one, so the config must have passed the check.
// Without span labels the result is empty.
std::vector<WrittenFormTag> punctuation_span_tags(const PunctuationConfig& config) {
  std::vector<WrittenFormTag> tags;
  if (!config.span_labels) return tags;
  for (const std::string& name : *config.span_labels) {
    if (auto tag = parse_written_form_bio_label(name)) tags.push_back(*tag);
  }
  return tags;
}

// Here an unresolved name becomes None instead of being skipped, so the table is always as long as
// config.labels and index i stays class i. After a passed check that default is not reached.
std::vector<PunctuationLabel> punctuation_label_table(const PunctuationConfig& config) {
  std::vector<PunctuationLabel> table;
  for (const std::string& name : config.labels) {
    const auto meaning = config.label_meaning.find(name);
    table.push_back(meaning == config.label_meaning.end() ? PunctuationLabel::None : meaning->second);
  }
  return table;
}

}  // namespace murmlet
