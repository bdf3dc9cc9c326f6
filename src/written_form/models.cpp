#include "written_form/models.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/once_cell.h"
#include "json/json.h"

namespace murmlet::model_lexicon_data {
extern const std::string_view kModelLexiconJson;
}

namespace murmlet {
namespace {

// ---- match words ---------------------------------------------------------------------------

pcre2_code* compile_pattern(const char* pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) end_process_after_fault("written-form regex");
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

struct MatchPatterns {
  pcre2_code* letter_digit = compile_pattern(R"(([a-zA-Z])(\d))");
  pcre2_code* digit_letter = compile_pattern(R"((\d)([a-zA-Z]))");
};

const MatchPatterns& match_patterns() {
  // Never freed: shared read-only by every thread for the life of the process.
  static const MatchPatterns* patterns = new MatchPatterns();
  return *patterns;
}

std::string substitute_all(const pcre2_code* pattern, const std::string& subject, std::string_view replacement) {
  std::string out(subject.size() * 2 + 64, '\0');
  PCRE2_SIZE length = out.size();
  auto run = [&] {
    return pcre2_substitute(pattern, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  };
  int result = run();
  if (result == PCRE2_ERROR_NOMEMORY) {
    out.resize(length);
    length = out.size();
    result = run();
  }
  if (result < 0) return subject;
  out.resize(length);
  return out;
}

// ---- repeated keys -------------------------------------------------------------------------

// The objects whose keys the reader takes.
enum class Place { Root, Families, Family, Tiers, Products, Name, Other };

constexpr std::array<std::string_view, 2> kRootKeys = {"families", "products"};
constexpr std::array<std::string_view, 9> kFamilyKeys = {
    "id", "canonical", "spoken", "misheard", "ambiguous", "version_join", "version_format", "tiers", "tier_alone_anchor",
};
constexpr std::array<std::string_view, 5> kNameKeys = {"canonical", "spoken", "misheard", "ambiguous", "join"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool is_read_key(Place place, std::string_view key) {
  switch (place) {
    case Place::Root: return is_one_of(kRootKeys, key);
    case Place::Family: return is_one_of(kFamilyKeys, key);
    case Place::Name: return is_one_of(kNameKeys, key);
    default: return false;
  }
}

// The generic JSON value keeps the last of a repeated key, so a read key that occurs twice in one
// record is found on the text itself, which has already parsed as JSON. Repeats of keys the
// reader skips do not matter.
std::optional<std::string> first_repeated_read_key(std::string_view text) {
  struct Frame {
    Place place;
    bool is_object;
    bool expecting_key = true;
    std::string key;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames;
  auto child_place = [&](bool is_object) {
    if (frames.empty()) return is_object ? Place::Root : Place::Other;
    const Frame& parent = frames.back();
    if (parent.is_object) {
      if (is_object) return Place::Other;
      if (parent.place == Place::Root && parent.key == "families") return Place::Families;
      if (parent.place == Place::Root && parent.key == "products") return Place::Products;
      if (parent.place == Place::Family && parent.key == "tiers") return Place::Tiers;
      return Place::Other;
    }
    if (!is_object) return Place::Other;
    if (parent.place == Place::Families) return Place::Family;
    if (parent.place == Place::Tiers || parent.place == Place::Products) return Place::Name;
    return Place::Other;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      std::string_view token = text.substr(i, end + 1 - i);
      i = end;
      if (frames.empty() || !frames.back().is_object || !frames.back().expecting_key) continue;
      Frame& frame = frames.back();
      auto decoded = json::parse_document(token, json::DuplicateKeys::KeepLast);
      frame.key = decoded && decoded->is_string() ? decoded->get<std::string>() : std::string(token);
      frame.expecting_key = false;
      if (!frame.keys.insert(frame.key).second && is_read_key(frame.place, frame.key)) return frame.key;
    } else if (c == '{' || c == '[') {
      frames.push_back(Frame{child_place(c == '{'), c == '{'});
    } else if (c == '}' || c == ']') {
      if (!frames.empty()) frames.pop_back();
    } else if (c == ',' && !frames.empty() && frames.back().is_object) {
      frames.back().expecting_key = true;
    }
  }
  return std::nullopt;
}

// ---- records -------------------------------------------------------------------------------

Result<const json::Value*> field(const json::Value& object, std::string_view key) {
  auto member = object.find(key);
  if (member == object.end()) return fail(fmt::format("missing field `{}`", key));
  return &*member;
}

Result<std::string> read_string(const json::Value& value, std::string_view key) {
  if (!value.is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
  return value.get<std::string>();
}

Result<bool> read_bool(const json::Value& value, std::string_view key) {
  if (!value.is_boolean()) return fail(fmt::format("invalid type for `{}`: expected a boolean", key));
  return value.get<bool>();
}

Result<std::vector<std::string>> read_strings(const json::Value& value, std::string_view key) {
  if (!value.is_array()) return fail(fmt::format("invalid type for `{}`: expected an array of strings", key));
  std::vector<std::string> strings;
  for (const json::Value& item : value) strings.push_back(MURMLET_TRY(read_string(item, key)));
  return strings;
}

Result<std::string> required_string(const json::Value& object, std::string_view key) {
  return read_string(*MURMLET_TRY(field(object, key)), key);
}
Result<bool> required_bool(const json::Value& object, std::string_view key) {
  return read_bool(*MURMLET_TRY(field(object, key)), key);
}
Result<std::vector<std::string>> required_strings(const json::Value& object, std::string_view key) {
  return read_strings(*MURMLET_TRY(field(object, key)), key);
}

Result<void> expect_object(const json::Value& value, std::string_view what) {
  if (!value.is_object()) return fail(fmt::format("invalid type for {}: expected an object", what));
  return ok();
}

std::vector<MatchForm> forms_of(const std::vector<std::string>& spoken, const std::vector<std::string>& misheard,
                                const std::string& canonical) {
  std::vector<MatchForm> forms;
  for (const std::string& text : spoken) forms.push_back(normalize_match_words(text));
  for (const std::string& text : misheard) forms.push_back(normalize_match_words(text));
  forms.push_back(normalize_match_words(canonical));
  return forms;
}

Result<ModelName> read_name(const json::Value& value, std::string_view what) {
  MURMLET_TRY_VOID(expect_object(value, what));
  ModelName name;
  name.canonical = MURMLET_TRY(required_string(value, "canonical"));
  name.spoken = MURMLET_TRY(required_strings(value, "spoken"));
  if (auto misheard = value.find("misheard"); misheard != value.end()) {
    name.misheard = MURMLET_TRY(read_strings(*misheard, "misheard"));
  }
  if (auto ambiguous = value.find("ambiguous"); ambiguous != value.end()) {
    name.ambiguous = MURMLET_TRY(read_bool(*ambiguous, "ambiguous"));
  }
  if (auto join = value.find("join"); join != value.end()) name.join = MURMLET_TRY(read_string(*join, "join"));
  name.forms = forms_of(name.spoken, name.misheard, name.canonical);
  return name;
}

Result<ModelFamily> read_family(const json::Value& value) {
  MURMLET_TRY_VOID(expect_object(value, "a family"));
  ModelFamily family;
  family.id = MURMLET_TRY(required_string(value, "id"));
  family.canonical = MURMLET_TRY(required_string(value, "canonical"));
  family.spoken = MURMLET_TRY(required_strings(value, "spoken"));
  family.misheard = MURMLET_TRY(required_strings(value, "misheard"));
  family.ambiguous = MURMLET_TRY(required_bool(value, "ambiguous"));
  family.version_join = MURMLET_TRY(required_string(value, "version_join"));
  family.version_format = MURMLET_TRY(required_string(value, "version_format"));
  const json::Value& tiers = *MURMLET_TRY(field(value, "tiers"));
  if (!tiers.is_array()) return fail("invalid type for `tiers`: expected an array");
  if (auto anchor = value.find("tier_alone_anchor"); anchor != value.end()) {
    family.tier_alone_anchor = MURMLET_TRY(read_bool(*anchor, "tier_alone_anchor"));
  }
  family.forms = forms_of(family.spoken, family.misheard, family.canonical);
  for (const json::Value& tier : tiers) family.tiers.push_back(MURMLET_TRY(read_name(tier, "a tier")));
  return family;
}

}  // namespace

SpanWordList normalize_match_words(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  const MatchPatterns& patterns = match_patterns();
  spaced = substitute_all(patterns.letter_digit, spaced, "$1 $2");
  spaced = substitute_all(patterns.digit_letter, spaced, "$1 $2");
  return span_words(spaced);
}

std::optional<std::size_t> longest_form_prefix(SpanWordsView words, const std::vector<MatchForm>& forms) {
  std::optional<std::size_t> longest;
  for (const MatchForm& form : forms) {
    if (form.empty() || form.size() > words.size()) continue;
    if (!std::equal(form.begin(), form.end(), words.begin())) continue;
    if (!longest || form.size() > *longest) longest = form.size();
  }
  return longest;
}

Result<ModelLexicon> read_model_lexicon(std::string_view document) {
  auto parsed = json::parse_document(document, json::DuplicateKeys::KeepLast);
  if (!parsed) {
    return fail(fmt::format("{} at line {} column {}", parsed.error().reason, parsed.error().line,
                            parsed.error().column));
  }
  if (std::optional<std::string> repeated = first_repeated_read_key(document)) {
    return fail(fmt::format("duplicate field `{}`", *repeated));
  }
  const json::Value& root = *parsed;
  MURMLET_TRY_VOID(expect_object(root, "the lexicon"));
  const json::Value& families = *MURMLET_TRY(field(root, "families"));
  const json::Value& products = *MURMLET_TRY(field(root, "products"));
  if (!families.is_array()) return fail("invalid type for `families`: expected an array");
  if (!products.is_array()) return fail("invalid type for `products`: expected an array");
  ModelLexicon lexicon;
  for (const json::Value& family : families) lexicon.families.push_back(MURMLET_TRY(read_family(family)));
  for (const json::Value& product : products) lexicon.products.push_back(MURMLET_TRY(read_name(product, "a product")));
  return lexicon;
}

const ModelLexicon& load_model_lexicon() {
  // Never freed: read-only for the life of the process once built.
  static OnceCell<ModelLexicon>* cell = new OnceCell<ModelLexicon>();
  return cell->get_or_init([] {
    Result<ModelLexicon> lexicon = read_model_lexicon(model_lexicon_data::kModelLexiconJson);
    // The document is fixed at build time; a failure here is a build fault, not an input fault.
    if (!lexicon) end_process_after_fault("embedded model lexicon: " + lexicon.error().message);
    return std::move(*lexicon);
  });
}

}  // namespace murmlet
