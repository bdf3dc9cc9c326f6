/*
 * Recognizes spoken names of language models and products, writes them in their usual form, and
 * checks that a written form reads back as what was said. The lexicon is an embedded JSON
 * document, read strictly and once, on first use. Its names and the spans are both cut into words
 * by normalize_match_words, so they can be compared word by word. A span is tried as a product
 * first, then against each family in lexicon order: an anchor at its start, then a backtracking
 * search that must use up the remaining words as versions, tiers and sizes. render_model_name
 * turns the parse into text, and confirm_written_form parses that text again and compares, or for
 * the number classes compares spoken readings.
 */
#include "written_form/models.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <set>

#include "base/fatal.h"
#include "base/once_cell.h"
#include "base/text_utf8.h"
#include "json/json.h"
#include "written_form/patterns.h"
#include "written_form/verbalize.h"

namespace murmlet::model_lexicon_data {
extern const std::string_view kModelLexiconJson;
}

namespace murmlet {
namespace {

// ---- match words ---------------------------------------------------------------------------

struct MatchPatterns {
  pcre2_code* letter_digit = compile_fixed_pattern(R"(([a-zA-Z])(\d))");
  pcre2_code* digit_letter = compile_fixed_pattern(R"((\d)([a-zA-Z]))");
  // The effort word "x high" is written as one word.
  pcre2_code* x_high = compile_fixed_pattern(R"((?i)\bx\s+high\b)");
};

// A local static is initialized once even when several threads make the first call together, so
// the patterns are compiled a single time.
const MatchPatterns& match_patterns() {
  // Never freed: shared read-only by every thread for the life of the process.
  static const MatchPatterns* patterns = new MatchPatterns();
  return *patterns;
}

// ---- repeated keys -------------------------------------------------------------------------

// The objects whose keys the reader takes.
enum class Place { Root, Families, Family, Tiers, Products, Name, Other };

// These lists must follow read_family and read_name: a key that is read there but missing here
// could be repeated without an error, and its last value would win.
constexpr std::array<std::string_view, 2> kRootKeys = {"families", "products"};
constexpr std::array<std::string_view, 9> kFamilyKeys = {
    "id",           "canonical",      "spoken", "misheard",          "ambiguous",
    "version_join", "version_format", "tiers",  "tier_alone_anchor",
};
constexpr std::array<std::string_view, 5> kNameKeys = {"canonical", "spoken", "misheard", "ambiguous", "join"};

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
  // One object or array that is still open. `key` is the latest key of an object and tells
  // child_place what the value after it is; `keys` holds those seen so far, so that equal keys in
  // different objects do not clash.
  struct Frame {
    Place place;
    bool is_object;
    bool expecting_key = true;
    std::string key;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames;
  // Works out what a value is from its parent alone. On the way down to a tier the places are
  // Root, Families, Family, Tiers, Name; anything nested elsewhere is Other, where repeats are
  // ignored.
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
      // A backslash takes the byte after it along, so an escaped quote does not end the string.
      // Brackets and commas inside strings are skipped in the same step and never reach the
      // branches below.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      std::string_view token = text.substr(i, end + 1 - i);
      i = end;
      // Strings in arrays, and strings that follow a key, are values.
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
      // After a comma the next string of an object is a key again. A comma in an array changes
      // nothing, as its strings are values anyway.
      frames.back().expecting_key = true;
    }
  }
  return std::nullopt;
}

// ---- records -------------------------------------------------------------------------------

Result<const json::Value*> field(const json::Value& object, std::string_view key) {
  // The pointer leads into `object`, which has to outlive it.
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
  // One item of the wrong type fails the whole list; the message names the key, not the position
  // of the item.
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

// The order is part of the contract: spoken, misheard, canonical, with one form for each text even
// if it has no words. accepts_parse skips the first spoken.size() forms to get at the others, so
// dropping or reordering forms here would shift that boundary.
std::vector<MatchForm> forms_of(const std::vector<std::string>& spoken, const std::vector<std::string>& misheard,
                                const std::string& canonical) {
  std::vector<MatchForm> forms;
  for (const std::string& text : spoken) forms.push_back(normalize_match_words(text));
  for (const std::string& text : misheard) forms.push_back(normalize_match_words(text));
  forms.push_back(normalize_match_words(canonical));
  return forms;
}

// Serves tiers and products alike. Only "canonical" and "spoken" must be there; an optional key
// that is present still has to have the right type. An absent "join" stays unset, which
// render_model_name treats as a space, unlike an empty one, which joins directly.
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

// Stricter than read_name: "misheard" and "ambiguous" are required here, and of the keys read only
// "tier_alone_anchor" may be absent. The first problem ends the reading, so no half-filled family
// is handed on.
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

// Lexicon forms and spans both pass through here, so a change to the splitting moves both sides
// together. Hyphens and underscores become spaces and letters are parted from digits: "ab-4o"
// becomes "ab 4o" after the first pattern and "ab 4 o" after the second.
SpanWordList normalize_match_words(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  const MatchPatterns& patterns = match_patterns();
  spaced = substitute_pattern(patterns.letter_digit, spaced, "$1 $2");
  spaced = substitute_pattern(patterns.digit_letter, spaced, "$1 $2");
  return span_words(spaced);
}

// Gives the number of words matched, not which form matched. With the forms "pro" and "pro max",
// the words "pro max two" give 2; the shorter match is not reported. An empty form would match
// anything with length 0 and is skipped.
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
    return fail(
        fmt::format("{} at line {} column {}", parsed.error().reason, parsed.error().line, parsed.error().column));
  }
  // This scan relies on well-formed text, so it has to come after the parse has succeeded.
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
  // The first call builds the lexicon and later ones get the same object, so references into it
  // stay good.
  return cell->get_or_init([] {
    Result<ModelLexicon> lexicon = read_model_lexicon(model_lexicon_data::kModelLexiconJson);
    // The document is fixed at build time; a failure here is a build fault, not an input fault.
    if (!lexicon) end_process_after_fault("embedded model lexicon: " + lexicon.error().message);
    return std::move(*lexicon);
  });
}

// ---- model names -----------------------------------------------------------------------------

namespace {

// Longer spans are not model names; the bound also bounds the piece search.
constexpr std::size_t kMaxModelNameWords = 36;
// Numbers of versions and sizes are at most this many words.
constexpr std::size_t kMaxNumberWords = 12;
// Tiers are tried only while fewer pieces than this are present.
constexpr std::size_t kMaxPiecesBeforeTier = 8;

// A cue word may stand before an effort phrase, as in "with high"; rest_variants then keeps it in
// the suffix.
constexpr std::array<std::string_view, 4> kCueWords = {"using", "with", "on", "at"};
// Compared with match words joined by single spaces. That is why "x high" is listed beside
// "xhigh": a written "x-high" arrives as two words.
constexpr std::array<std::string_view, 13> kEffortPhrases = {
    "low",    "max",     "high",    "none",    "xhigh",      "ultra",       "medium",
    "x high", "ex high", "maximum", "minimal", "extra high", "no thinking",
};
constexpr std::array<std::string_view, 3> kProductCueWords = {"cli", "coding", "agent"};
// read_spoken_version refuses a spoken number with one of these in it before any parsing, so "two
// thousand" does not become a version, although 2000 would be within its range.
constexpr std::array<std::string_view, 7> kNotInVersions = {"a",        "minus",    "million", "billion",
                                                            "negative", "thousand", "trillion"};

template <std::size_t N>
bool is_word_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// ^\d{1,4}(?:\.\d{1,4})?$ over ASCII digits.
bool is_written_version_number(std::string_view word) {
  auto digits_1_to_4 = [](std::string_view part) {
    return !part.empty() && part.size() <= 4 && std::all_of(part.begin(), part.end(), is_ascii_digit);
  };
  std::size_t point = word.find('.');
  if (point == std::string_view::npos) return digits_1_to_4(word);
  return digits_1_to_4(word.substr(0, point)) && digits_1_to_4(word.substr(point + 1));
}

// The words of a text between ASCII white space, as written.
std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = text.find_first_not_of(" \t\n\r\f\v", at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n\r\f\v", start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

// Both bounds are included. A number outside them is treated like words that are no number at all,
// so callers have one failure to handle. An article does not count as one.
std::optional<NumberValue> cardinal_in(SpanWordsView words, NumberValue low, NumberValue high) {
  std::optional<NumberValue> value = parse_cardinal_words(words, ArticleAsOne::No);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// What the piece rules ask of a family, worked out once per search instead of at every step.
struct FamilyRules {
  enum class VersionPrefix { None, MiniMax, Kimi, DeepSeek, LowerV };
  bool is_gpt = false;
  bool is_gpt_oss = false;
  bool is_whisper = false;
  bool is_gemma = false;
  bool is_parakeet = false;
  // Families whose names take several tiers.
  bool takes_several_tiers = false;
  // Families whose names put a tier before the version.
  bool tier_before_version = false;
  bool has_size_template = false;
  bool has_active_size = false;
  bool has_effective_size = false;
  bool tries_version = false;
  bool version_has_point = false;
  DigitPair digit_pair = DigitPair::Refused;
  VersionPrefix prefix = VersionPrefix::None;
  // The tier "1" of whisper, which is read as a version instead.
  std::optional<std::size_t> whisper_one_tier;
  // The most words a tier form has.
  std::size_t longest_tier_form = 0;
};

// Most special cases hang on the family's id. An id that is not named here gets the defaults: one
// tier, after the version unless it ends the name, no version prefix and no digit pairs. The size
// rules come from the tier list instead.
FamilyRules rules_of(const ModelFamily& family) {
  FamilyRules rules;
  const std::string& id = family.id;
  auto id_is_one_of = [&](std::initializer_list<std::string_view> ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  rules.is_gpt = id == "gpt";
  rules.is_gpt_oss = id == "gpt-oss";
  rules.is_whisper = id == "whisper";
  rules.is_gemma = id == "gemma";
  rules.is_parakeet = id == "parakeet";
  rules.takes_several_tiers = id_is_one_of({"qwen", "lfm", "glm", "whisper"});
  rules.tier_before_version = id_is_one_of({"claude", "grok", "muse", "mistral", "devstral", "magistral", "voxtral",
                                            "mercury", "granite", "whisper", "parakeet"});
  rules.tries_version = !family.version_format.empty() && !rules.is_gpt_oss;
  rules.version_has_point = family.version_format.find('.') != std::string::npos;
  if (id_is_one_of({"gpt", "glm", "grok", "claude", "gemini"})) rules.digit_pair = DigitPair::Allowed;
  if (id == "minimax") rules.prefix = FamilyRules::VersionPrefix::MiniMax;
  if (id == "kimi") rules.prefix = FamilyRules::VersionPrefix::Kimi;
  if (id == "deepseek") rules.prefix = FamilyRules::VersionPrefix::DeepSeek;
  if (rules.is_whisper || rules.is_parakeet) rules.prefix = FamilyRules::VersionPrefix::LowerV;
  for (std::size_t i = 0; i < family.tiers.size(); ++i) {
    const ModelName& tier = family.tiers[i];
    // A tier whose canonical text holds "{n}" is not a name but a sign that the family has sizes.
    // match_tiers passes over it, and match_size does the reading.
    if (tier.canonical.find("{n}") != std::string::npos) rules.has_size_template = true;
    if (tier.canonical.starts_with("A{n}")) rules.has_active_size = true;
    if (tier.canonical.starts_with("E{n}")) rules.has_effective_size = true;
    if (rules.is_whisper && tier.canonical == "1") rules.whisper_one_tier = i;
    // The bound for the length loop of match_tiers; too small a value would make longer tier forms
    // unreachable.
    for (const MatchForm& form : tier.forms) rules.longest_tier_form = std::max(rules.longest_tier_form, form.size());
  }
  return rules;
}

// The search of match_model_pieces: the words are a view that only moves on, the pieces one
// vector that each step pushes to and pops from.
struct PieceSearch {
  const ModelFamily& family;
  const FamilyRules& rules;
  // Belongs to the caller. After a successful match it holds the pieces in spoken order; after a
  // failed one it is as it was before.
  std::vector<ModelNamePiece>& pieces;

  bool has_version() const {
    return std::any_of(pieces.begin(), pieces.end(),
                       [](const ModelNamePiece& piece) { return std::holds_alternative<ModelVersionPiece>(piece); });
  }
  bool has_tier(std::optional<std::size_t> index = std::nullopt) const {
    return std::any_of(pieces.begin(), pieces.end(), [&](const ModelNamePiece& piece) {
      const auto* tier = std::get_if<ModelTierPiece>(&piece);
      return tier != nullptr && (!index || tier->tier == *index);
    });
  }
  // An empty letter stands for the plain size, so a name may hold one plain size, one with "A" and
  // one with "E", but no two of the same kind.
  bool has_size_with_letter(std::string_view letter) const {
    return std::any_of(pieces.begin(), pieces.end(), [&](const ModelNamePiece& piece) {
      const auto* size = std::get_if<ModelSizePiece>(&piece);
      return size != nullptr && size->letter == letter;
    });
  }

  // One step of the backtracking: the piece stays only if everything after it can be matched too.
  // The pop restores the state that has_version and has_tier see, which the next alternative
  // depends on.
  bool try_piece(ModelNamePiece piece, SpanWordsView rest) {
    pieces.push_back(std::move(piece));
    if (match(rest)) return true;
    pieces.pop_back();
    return false;
  }

  // The first reading that uses up all words wins, and the order tiers, size, version decides
  // between several. No words left is a success even without any piece; whether a bare name is
  // good enough is for accepts_parse to say.
  bool match(SpanWordsView words) {
    if (words.empty()) return true;
    return match_tiers(words) || match_size(words) || match_version(words);
  }

  bool tier_is_skipped(std::size_t index, std::size_t length, SpanWordsView words) const {
    if (has_tier(index)) return true;
    // An unset whisper_one_tier equals no index, so this has no effect for other families.
    if (index == rules.whisper_one_tier) return true;
    // "extra high" is an effort phrase, not the tier Astra said as "extra".
    if (rules.is_gpt && words.size() >= 2 && words[0] == "extra" && words[1] == "high") return true;
    if (!rules.takes_several_tiers && has_tier()) return true;
    // Before the version, a tier is taken only when it uses up all remaining words. For a tier
    // "pro", the words "pro" pass while "pro three" do not, unless the family puts tiers first.
    return !has_version() && length != words.size() && !rules.tier_before_version;
  }

  // Longest first, and among equal lengths the later tier first.
  bool match_tiers(SpanWordsView words) {
    if (pieces.size() >= kMaxPiecesBeforeTier) return false;
    const std::vector<ModelName>& tiers = family.tiers;
    // Counts down to 1, so an unsigned length never goes below zero. A family without tiers has
    // the bound 0 and skips the loop.
    for (std::size_t length = std::min(rules.longest_tier_form, words.size()); length >= 1; --length) {
      for (std::size_t index = tiers.size(); index-- > 0;) {
        if (tiers[index].canonical.find('{') != std::string::npos) continue;
        // The comparison is with the tier's longest match. A tier that matches two words here is
        // not tried again with one word if the rest fails after two.
        if (longest_form_prefix(words, tiers[index].forms) != length) continue;
        if (tier_is_skipped(index, length, words)) continue;
        if (try_piece(ModelTierPiece{index}, words.subspan(length))) return true;
      }
    }
    return false;
  }

  // A size number: a spoken version, or "one twenty" as 120.
  static std::optional<std::string> size_number(SpanWordsView words) {
    // Digit pairs are refused for sizes, so two single digits are not turned into a number with a
    // point.
    std::optional<std::string> number = read_spoken_version(words, DigitPair::Refused);
    if (!number && words.size() >= 2) {
      // "one twenty" is not read as one number above; here 1 * 100 + 20 gives 120. The second part
      // must be 10 to 99.
      std::optional<NumberValue> hundreds = cardinal_in(words.first(1), 1, 9);
      std::optional<NumberValue> rest = hundreds ? cardinal_in(words.subspan(1), 10, 99) : std::nullopt;
      if (rest) number = integer_text(*hundreds * 100 + *rest);
    }
    if (!number || std::count(number->begin(), number->end(), '.') > 1) return std::nullopt;
    // A size needs a digit other than zero: "0" and "0.0" are refused.
    if (std::none_of(number->begin(), number->end(), [](char c) { return c >= '1' && c <= '9'; })) {
      return std::nullopt;
    }
    return number;
  }

  bool match_size(SpanWordsView words) {
    if (!rules.has_size_template && !rules.is_parakeet && !rules.is_gpt_oss) return false;
    // Sizes come after the version, except in the two families whose names can do without one.
    if (!has_version() && !rules.is_parakeet && !rules.is_gpt_oss) return false;
    std::string_view letter;
    // The letter is taken off this call's own view. If no size follows, match goes on to
    // match_version with the letter still in place.
    if (words[0] == "a" || words[0] == "e") {
      letter = words[0] == "a" ? "A" : "E";
      if (!(letter == "A" ? rules.has_active_size : rules.has_effective_size)) return false;
      words = words.subspan(1);
    }
    if (has_size_with_letter(letter)) return false;
    // The "b" that ends the number: the farthest first, after one to twelve number words.
    const std::size_t farthest = words.empty() ? 0 : std::min(kMaxNumberWords, words.size() - 1);
    for (std::size_t b = farthest; b >= 1; --b) {
      if (words[b] != "b") continue;
      std::optional<std::string> number = size_number(words.first(b));
      if (!number) continue;
      if (try_piece(ModelSizePiece{std::string(letter), std::move(*number)}, words.subspan(b + 1))) return true;
    }
    return false;
  }

  bool match_version(SpanWordsView words) {
    // A name has one version at most, which also ends the recursion through this method.
    if (has_version() || !rules.tries_version) return false;
    std::string_view prefix;
    using Prefix = FamilyRules::VersionPrefix;
    // There is a first word: match returns before it gets here when none are left.
    const std::string& first = words[0];
    // Where a family has a prefix, a version without it is refused. The second spelling in some
    // cases is the letter as it sounds, "kay" for K or "are" for R; the written prefix is the same
    // for both.
    switch (rules.prefix) {
      case Prefix::None: break;
      case Prefix::MiniMax:
        if (first != "m" && first != "em") return false;
        prefix = "M";
        break;
      case Prefix::Kimi:
        if (first != "k" && first != "kay") return false;
        prefix = "K";
        break;
      case Prefix::DeepSeek:
        if (first == "v" || first == "vee") {
          prefix = "V";
        } else if (first == "r" || first == "are") {
          prefix = "R";
        } else {
          return false;
        }
        break;
      case Prefix::LowerV:
        if (first != "v") {
          // "whisper one" is whisper-1.
          if (rules.is_whisper && words.size() == 1 && (first == "one" || first == "1")) {
            return try_piece(ModelVersionPiece{"1"}, words.subspan(1));
          }
          return false;
        }
        prefix = "v";
        break;
    }
    // A prefix with nothing after it leaves no number words, and the loop below does not run.
    SpanWordsView numbers = words.subspan(prefix.empty() ? 0 : 1);
    // The longest number first: "three point five" is tried as 3.5 before "three" is tried as 3
    // with the rest left for other pieces.
    for (std::size_t count = std::min(kMaxNumberWords, numbers.size()); count >= 1; --count) {
      std::optional<std::string> number = read_spoken_version(numbers.first(count), rules.digit_pair);
      if (!number) continue;
      // A family whose version format has no point takes whole numbers only; the loop goes on with
      // fewer words.
      if (!rules.version_has_point && number->find('.') != std::string::npos) continue;
      SpanWordsView rest = numbers.subspan(count);
      std::string text = std::string(prefix) + *number;
      // "gemma three n" is Gemma 3n.
      if (rules.is_gemma && !rest.empty() && rest[0] == "n") {
        text += "n";
        rest = rest.subspan(1);
      }
      if (try_piece(ModelVersionPiece{std::move(text)}, rest)) return true;
    }
    return false;
  }
};

bool has_piece_kind(const std::vector<ModelNamePiece>& pieces, std::size_t kind) {
  return std::any_of(pieces.begin(), pieces.end(), [&](const ModelNamePiece& piece) { return piece.index() == kind; });
}
// Positions of the alternatives in ModelNamePiece, compared with the variant's index. Reordering
// the alternatives means changing these numbers too.
constexpr std::size_t kVersionKind = 0;
constexpr std::size_t kSizeKind = 2;

// The acceptance rules of a complete parse.
bool accepts_parse(const ModelFamily& family, SpanWordsView anchor_words, const std::vector<ModelNamePiece>& pieces,
                   bool anchored_by_tier) {
  // Runs after the search, on its one result. A refusal here does not send the search back for
  // another reading; parse_with_family goes on to the next variant or anchor.
  bool has_version = has_piece_kind(pieces, kVersionKind);
  bool has_size = has_piece_kind(pieces, kSizeKind);
  if (pieces.empty()) {
    // A family word that also has an everyday meaning needs at least one piece to count as a model
    // name.
    if (family.ambiguous) return false;
    // A bare family word said by one of its other spoken forms ("g p t") stays as spoken.
    auto misheard_begin = family.forms.begin() + static_cast<std::ptrdiff_t>(family.spoken.size());
    bool misheard_or_canonical = std::any_of(misheard_begin, family.forms.end(), [&](const MatchForm& form) {
      return std::equal(form.begin(), form.end(), anchor_words.begin(), anchor_words.end());
    });
    if (!misheard_or_canonical) return false;
  }
  const std::string& id = family.id;
  if ((id == "minimax" || id == "kimi" || id == "deepseek") && !has_version) return false;
  if (id == "gpt-oss" && !has_size) return false;
  // A tier said without its family's name is too weak a sign by itself; a version has to come with
  // it.
  if (anchored_by_tier && !has_version) return false;
  if (has_size && !has_version && id != "gpt-oss" && id != "parakeet") return false;
  return true;
}

// The last words of the span as written whose match words are the last `match_count` of the
// span's; nothing when a written word straddles that boundary.
std::optional<std::string> last_written_words(const std::vector<std::string_view>& written, std::size_t match_count) {
  // Counts from the end, as one written word can give several match words. If the last word is
  // "x-high", a count of 2 takes it whole, while a count of 1 falls inside it and gives nothing.
  // The words are joined again with single spaces, whatever stood between them.
  std::size_t counted = 0;
  std::size_t first = written.size();
  while (counted < match_count && first > 0) counted += normalize_match_words(written[--first]).size();
  if (counted != match_count) return std::nullopt;
  std::string joined;
  for (std::size_t i = first; i < written.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += written[i];
  }
  return joined;
}

bool is_effort_phrase(SpanWordsView words) {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return is_word_of(kEffortPhrases, joined);
}

// One way to read the words after an anchor: which of them are pieces, and the lead text and
// effort suffix that the rest gives.
struct RestVariant {
  // A view into the match words of the span, which must outlive the variant.
  SpanWordsView words;
  std::string lead_text;
  std::string effort_suffix;
};

// The order is a preference, since parse_with_family takes the first variant that is accepted: all
// words as pieces, then a closing "model" set aside, then an effort phrase cut off, the longest
// tail first.
std::vector<RestVariant> rest_variants(SpanWordsView rest, std::string_view span, const std::string& lead_text) {
  std::vector<RestVariant> variants;
  variants.push_back({rest, lead_text, {}});
  std::vector<std::string_view> written = white_space_words(span);
  if (!rest.empty() && rest.back() == "model" && !written.empty()) {
    // The word is kept as the speaker's text has it, capitals included, and render_model_name
    // takes it back from the end of the lead text.
    variants.push_back({rest.first(rest.size() - 1), lead_text + " " + std::string(written.back()), {}});
  }
  for (std::size_t at = 0; at < rest.size(); ++at) {
    // With the rest "four with high", position 1 skips the cue to test "high", but the suffix is
    // counted from the cue on. The pieces are then "four" and the suffix is " with high".
    SpanWordsView phrase = rest.subspan(at);
    if (is_word_of(kCueWords, phrase[0])) phrase = phrase.subspan(1);
    // A cue word at the very end leaves no phrase.
    if (phrase.empty() || !is_effort_phrase(phrase)) continue;
    // Counted by match words, so that "x-high" is one written word for two match words.
    std::optional<std::string> suffix = last_written_words(written, rest.size() - at);
    if (!suffix) continue;
    std::string rewritten = substitute_pattern(match_patterns().x_high, *suffix, "xhigh");
    // The space in front belongs to the suffix, so rendering can append it as it is, and an empty
    // suffix adds nothing.
    variants.push_back({rest.first(at), lead_text, " " + rewritten});
  }
  return variants;
}

std::optional<ModelNameParse> parse_with_family(const ModelLexicon& lexicon, std::size_t family_index,
                                                SpanWordsView words, std::string_view span,
                                                const std::string& lead_text) {
  const ModelFamily& family = lexicon.families[family_index];
  struct Anchor {
    std::size_t length;
    std::optional<std::size_t> tier;
  };
  std::vector<Anchor> anchors;
  // The family's own name goes first. Tiers are added after it as anchors only where the lexicon
  // allows a tier to stand for the family.
  if (std::optional<std::size_t> length = longest_form_prefix(words, family.forms)) anchors.push_back({*length, {}});
  if (family.tier_alone_anchor) {
    for (std::size_t i = 0; i < family.tiers.size(); ++i) {
      if (std::optional<std::size_t> length = longest_form_prefix(words, family.tiers[i].forms)) {
        anchors.push_back({*length, i});
      }
    }
  }
  if (anchors.empty()) return std::nullopt;
  // Left until an anchor is found, so that families the span does not start with cost little.
  FamilyRules rules = rules_of(family);
  for (const Anchor& anchor : anchors) {
    for (RestVariant& variant : rest_variants(words.subspan(anchor.length), span, lead_text)) {
      ModelNameParse parse{
          family_index, anchor.tier.has_value(), {}, std::move(variant.lead_text), std::move(variant.effort_suffix)};
      // The anchor is itself the first piece: the search then knows a tier is present, and its
      // words are not matched again.
      if (anchor.tier) parse.pieces.push_back(ModelTierPiece{*anchor.tier});
      // The search fills the pieces of this parse directly; a failed attempt is dropped with it,
      // so each variant starts afresh.
      PieceSearch search{family, rules, parse.pieces};
      if (!search.match(variant.words)) continue;
      if (!accepts_parse(family, words.first(anchor.length), parse.pieces, parse.anchored_by_tier)) continue;
      return parse;
    }
  }
  return std::nullopt;
}

}  // namespace

// The equality that the read-back check stands on. Letter case is ignored in the effort suffix
// alone; pieces and lead text must agree exactly.
bool operator==(const ModelNameParse& a, const ModelNameParse& b) {
  return a.family == b.family && a.anchored_by_tier == b.anchored_by_tier && a.pieces == b.pieces &&
         a.lead_text == b.lead_text && ascii_lowercase(a.effort_suffix) == ascii_lowercase(b.effort_suffix);
}

// Gives text rather than a number, because 3.1 and 3.10 are different versions. Nothing is
// returned for words that are no version of at most four digits on either side of the point.
std::optional<std::string> read_spoken_version(SpanWordsView words, DigitPair digit_pair) {
  if (words.empty() || words.size() > kMaxNumberWords) return std::nullopt;
  // A number already written in digits is passed through unchanged, its zeros kept.
  if (words.size() == 1 && is_written_version_number(words[0])) return words[0];
  for (const std::string& word : words) {
    if (is_word_of(kNotInVersions, word)) return std::nullopt;
  }
  auto point = std::find(words.begin(), words.end(), "point");
  if (point != words.end()) {
    if (std::count(words.begin(), words.end(), "point") != 1) return std::nullopt;
    std::size_t at = static_cast<std::size_t>(point - words.begin());
    SpanWordsView whole_words = words.first(at);
    SpanWordsView fraction_words = words.subspan(at + 1);
    // The point needs words on both sides: neither "point five" nor "three point" is a version.
    if (whole_words.empty() || fraction_words.empty()) return std::nullopt;
    std::optional<NumberValue> whole = cardinal_in(whole_words, 0, 9999);
    if (!whole) return std::nullopt;
    auto is_digit_word = [](const std::string& word) {
      std::optional<NumberValue> value = number_word_value(word);
      return (value && *value <= 9) || word == "o" || word == "oh" || (word.size() == 1 && is_ascii_digit(word[0]));
    };
    std::string fraction;
    // Up to four digit words are written one after the other: "three point one five" is 3.15.
    // Anything else must be one number, so "three point twenty five" is 3.25.
    if (fraction_words.size() <= 4 && std::all_of(fraction_words.begin(), fraction_words.end(), is_digit_word)) {
      for (const std::string& word : fraction_words) fraction += digits_of_word(word);
    } else {
      std::optional<NumberValue> value = cardinal_in(fraction_words, 0, 9999);
      if (!value) return std::nullopt;
      fraction = integer_text(*value);
    }
    return integer_text(*whole) + "." + fraction;
  }
  if (std::optional<NumberValue> value = cardinal_in(words, 0, 9999)) return integer_text(*value);
  // Reached only when the words are not a single number. "four one" then gives 4.1, if the family
  // allows such pairs.
  if (digit_pair == DigitPair::Allowed && words.size() == 2) {
    std::optional<NumberValue> major = cardinal_in(words.first(1), 0, 9);
    std::optional<NumberValue> minor = cardinal_in(words.subspan(1), 0, 9);
    if (major && minor) return integer_text(*major) + "." + integer_text(*minor);
  }
  return std::nullopt;
}

// The bare search, without the acceptance rules of accepts_parse. Pieces already in the vector
// count, for instance a version that rules out a second one, and they stay in front of the new
// ones.
bool match_model_pieces(const ModelFamily& family, SpanWordsView words, std::vector<ModelNamePiece>& pieces) {
  FamilyRules rules = rules_of(family);
  PieceSearch search{family, rules, pieces};
  return search.match(words);
}

std::optional<std::string> match_product_name(std::string_view span, std::string_view context) {
  SpanWordList words = normalize_match_words(span);
  if (words.empty()) return std::nullopt;
  // Worked out at most once, and only when a product needs it: the context is the text around the
  // span and can be long.
  std::optional<bool> context_has_cue;
  for (const ModelName& product : load_model_lexicon().products) {
    if (product.ambiguous) continue;
    if (product.canonical == "Claude Code" && words[0] == "cloud") {
      // "cloud code" is said of other things; only a coding context makes it the tool.
      if (!context_has_cue) {
        SpanWordList context_words = normalize_match_words(context);
        context_has_cue = std::any_of(context_words.begin(), context_words.end(),
                                      [](const std::string& word) { return is_word_of(kProductCueWords, word); });
      }
      if (!*context_has_cue) continue;
    }
    // The form has to cover the whole span. A product name with further words after it is not a
    // product here, and an absent match equals no size.
    if (longest_form_prefix(words, product.forms) == words.size()) return product.canonical;
  }
  return std::nullopt;
}

std::optional<ModelNameParse> parse_model_name(std::string_view span) {
  SpanWordList all_words = normalize_match_words(span);
  if (all_words.empty() || all_words.size() > kMaxModelNameWords) return std::nullopt;
  // Only a view, so the words must stay alive until the parse is done; the parse itself keeps
  // strings and indexes and no views.
  SpanWordsView words = all_words;
  std::string lead_text;
  bool vendor = false;
  // The vendor's words are taken off the match words but not off `span`. That does no harm, as the
  // written words are counted from the end.
  if (words[0] == "razazaro") {
    words = words.subspan(1);
    vendor = true;
  } else if (words.size() >= 2 && words[0] == "type" && words[1] == "safe") {
    words = words.subspan(2);
    vendor = true;
  }
  if (vendor) lead_text = "RazaZaro ";
  const ModelLexicon& lexicon = load_model_lexicon();
  for (std::size_t i = 0; i < lexicon.families.size(); ++i) {
    // The vendor's word names its own family only.
    if (vendor && lexicon.families[i].id != "jev") continue;
    // The first family with an accepted parse wins, so the order of families in the lexicon
    // decides where two could match.
    if (std::optional<ModelNameParse> parse = parse_with_family(lexicon, i, words, span, lead_text)) return parse;
  }
  return std::nullopt;
}

std::string render_model_name(const ModelNameParse& parse) {
  const ModelFamily& family = load_model_lexicon().families.at(parse.family);
  const std::string& id = family.id;
  // A name anchored by its tier leaves out the family word. The text then starts empty, and
  // `append` drops the separator before the first piece.
  std::string text = parse.anchored_by_tier ? std::string() : family.canonical;
  bool hyphenate_all = false;
  // In these two families certain pieces change how the whole name is joined, so all pieces are
  // looked at before the first is written.
  if (id == "granite") {
    hyphenate_all = std::any_of(parse.pieces.begin(), parse.pieces.end(), [&](const ModelNamePiece& piece) {
      const auto* tier = std::get_if<ModelTierPiece>(&piece);
      return std::holds_alternative<ModelSizePiece>(piece) ||
             (tier != nullptr && family.tiers.at(tier->tier).canonical.starts_with("H-"));
    });
  } else if (id == "parakeet") {
    hyphenate_all = has_piece_kind(parse.pieces, kVersionKind) || has_piece_kind(parse.pieces, kSizeKind);
  }
  auto append = [&](std::string_view separator, std::string_view written) {
    if (!text.empty()) text += separator;
    text += written;
  };
  for (std::size_t i = 0; i < parse.pieces.size(); ++i) {
    const ModelNamePiece& piece = parse.pieces[i];
    if (const auto* version = std::get_if<ModelVersionPiece>(&piece)) {
      // The family's own joint applies only to a version right after the name; behind another
      // piece it is a space.
      std::string_view separator = i == 0 ? std::string_view(family.version_join) : " ";
      if (hyphenate_all) separator = "-";
      if (id == "whisper") {
        if (version->text.starts_with('v')) {
          separator = "-";
        } else if (i == 0) {
          // "whisper one" is the API name "whisper-1".
          text = "whisper";
        }
      }
      append(separator, version->text);
    } else if (const auto* tier_piece = std::get_if<ModelTierPiece>(&piece)) {
      const ModelName& tier = family.tiers.at(tier_piece->tier);
      std::string_view separator = tier.join ? std::string_view(*tier.join) : " ";
      if (hyphenate_all) separator = "-";
      // The first tier is set off from the bare family name by a space, and later ones by hyphens.
      // This compares the text built so far, so it depends on the canonical spelling of the name.
      if (id == "whisper") separator = text == "Whisper" ? " " : "-";
      append(separator, tier.canonical);
    } else if (const auto* size = std::get_if<ModelSizePiece>(&piece)) {
      bool hyphen = hyphenate_all || id == "lfm" || id == "qwen" || id == "gpt-oss";
      // Letter and number are written together: "A" and "3" give "A3B", and a plain size of 7
      // gives "7B".
      append(hyphen ? "-" : " ", size->letter + size->number + (id == "gpt-oss" ? "b" : "B"));
    }
  }
  // The vendor goes in front only now, because the steps above test whether the text is empty or
  // still the bare family name.
  if (parse.lead_text.size() > 8 && parse.lead_text.starts_with("RazaZaro ")) text = "RazaZaro " + text;
  std::vector<std::string_view> lead_words = white_space_words(parse.lead_text);
  // Brings back the closing word that rest_variants set aside, in the letter case it was written
  // in.
  if (!lead_words.empty() && lead_words.back().size() == 5 && equals_ignoring_ascii_case(lead_words.back(), "model")) {
    text += " ";
    text += lead_words.back();
  }
  text += parse.effort_suffix;
  return text;
}

namespace {

// The space keeps the last word before the span and the first one after it from running together.
std::string context_of(std::string_view before, std::string_view after) {
  std::string context(before);
  context += ' ';
  context += after;
  return context;
}

}  // namespace

// Products go first, so a span that is exactly a product name is not taken apart as a family with
// pieces. The surrounding text matters for products alone.
std::optional<std::string> normalize_model_names(std::string_view span, std::string_view before,
                                                 std::string_view after) {
  if (std::optional<std::string> product = match_product_name(span, context_of(before, after))) return product;
  if (std::optional<ModelNameParse> parse = parse_model_name(span)) return render_model_name(*parse);
  return std::nullopt;
}

// ---- read-back check -----------------------------------------------------------------------

std::string comparable_spoken_text(std::string_view text) {
  std::string spoken;
  // Brings both sides of the comparison to one wording: numbers in digits are replaced by their
  // first reading and "and" is dropped, so "one hundred and five" equals "one hundred five". Words
  // without a reading stay as they are.
  for (const std::string& word : merge_digit_groups(span_words(text))) {
    if (word == "and") continue;
    if (!spoken.empty()) spoken += ' ';
    ReadingList readings;
    if (is_decimal_digit_word(word)) readings = verbalize_number_token(word);
    spoken += readings.empty() ? word : readings.front();
  }
  return spoken;
}

bool confirm_written_form(std::string_view before, std::string_view after, std::string_view span,
                          std::string_view written, WrittenFormClass span_class) {
  if (span_class == WrittenFormClass::Model) {
    std::string context = context_of(before, after);
    std::optional<std::string> spoken_product = match_product_name(span, context);
    // The written text is tested as a product only if the spoken one was. When just the spoken
    // side is a product, the check falls through to comparing family parses.
    std::optional<std::string> written_product = spoken_product ? match_product_name(written, context) : std::nullopt;
    if (spoken_product && written_product) return *spoken_product == *written_product;
    std::optional<ModelNameParse> spoken_parse = parse_model_name(span);
    if (!spoken_parse) return false;
    std::optional<ModelNameParse> written_parse = parse_model_name(written);
    // The written name must parse to the same family, pieces, lead text and effort as the spoken
    // one. A rendering that this parser cannot read back is refused, so new forms in
    // render_model_name must be readable by parse_model_name as well.
    return written_parse && *spoken_parse == *written_parse;
  }
  // Longer written forms are not read back (the readings would multiply past any use).
  constexpr std::size_t kMaxReadBackBytes = 2048;
  std::string_view trimmed = trim_unicode_white_space(written);
  if (trimmed.size() > kMaxReadBackBytes) return false;
  ReadingList readings = verbalize_written_numbers(trimmed);
  // The count is fixed before the loop, which appends to the same list; testing against the
  // growing size would never end.
  const std::size_t plain = readings.size();
  for (std::size_t i = 0; i < plain; ++i) readings.push_back(a_hundred_variant(readings[i]));
  std::string spoken = comparable_spoken_text(span);
  for (const std::string& reading : dedup_keep_first(readings)) {
    // One matching reading is enough, since a written number can be said in several ways.
    if (comparable_spoken_text(reading) == spoken) return true;
  }
  return false;
}

}  // namespace murmlet
