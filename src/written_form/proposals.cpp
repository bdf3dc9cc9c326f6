/*
 * Scans a text word by word for spans that can be turned into written form. Each word is first
 * reduced to a comparable form with a few precomputed tests, and cues at the current word and the
 * one before it decide which classes are worth trying. Spans run from the longest to the shortest,
 * and the first class that to_written_form accepts becomes a proposal, after which the scan goes
 * on behind that span. A separate search for domain names uses one compiled pattern shared by the
 * whole process, with fresh match data for each call.
 */
#include "written_form/proposals.h"

// pcre2.h needs the code unit width before it is included; 8 makes the plain pcre2_ names work on
// bytes, as UTF-8 text needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <unicode/uchar.h>

#include "base/fatal.h"
#include "base/text_utf8.h"
#include "written_form/conversion.h"
#include "written_form/models.h"
#include "written_form/numbers.h"

namespace murmlet {

struct DomainPattern {
  pcre2_code* code = nullptr;
};

namespace {

// Longer spans are never tried.
constexpr std::size_t kMaxSpanWords = 28;
// How far the cents of an amount are looked for.
constexpr std::size_t kCentsLookWords = 20;
// The window in which a model name's start is looked up.
constexpr std::size_t kModelWindowWords = 5;
// Used for the words handed to the conversion on either side of a span, and for how far past "gig"
// a music word is looked for.
constexpr std::size_t kProposalContextWords = 3;

// "the fourth of july" stands beside its shorter form because "the" is itself a date cue, so a
// span could otherwise start one word earlier.
constexpr std::array<std::string_view, 4> kIdioms = {"cloud nine", "eleventh hour", "fourth of july",
                                                     "the fourth of july"};
// The words after which an amount may go on with cents; kMoneyEndWords is the wider list of words
// that may end an amount.
constexpr std::array<std::string_view, 4> kCurrencyWords = {"euro", "euros", "dollar", "dollars"};
constexpr std::array<std::string_view, 10> kMoneyEndWords = {"euro",  "cent",  "buck",   "euros",  "cents",
                                                             "bucks", "pound", "dollar", "pounds", "dollars"};
constexpr std::array<std::string_view, 7> kVagueWords = {"few",      "many",     "couple",   "several",
                                                         "hundreds", "millions", "thousands"};
constexpr std::array<std::string_view, 4> kVersionCueWords = {"v", ".net", "python", "version"};
constexpr std::array<std::string_view, 4> kYearCueWords = {"in", "year", "since", "fiscal"};
constexpr std::array<std::string_view, 5> kMusicWords = {"venue", "band", "weekend", "tonight", "concert"};
constexpr std::array<std::string_view, 8> kNumberFunctionWords = {"a",     "o",     "oh",      "and",
                                                                  "point", "minus", "hundred", "negative"};
// These count as number words inside a run but cannot open one: in "and twenty" at the start of a
// text, the number starts at "twenty".
constexpr std::array<std::string_view, 6> kNonStartingNumberWords = {"and",     "hundred", "thousand",
                                                                     "million", "billion", "trillion"};

bool is_digit_char(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }

// ^\d[\d,.]*(?:st|nd|rd|th)?$
bool is_numeral_word(std::string_view word) {
  std::size_t i = 0;
  bool first = true;
  while (i < word.size()) {
    Utf8Char c = decode_utf8_char(word, i);
    bool digit = is_digit_char(c.value);
    // `first` stays set only when the word is empty or opens with a non-digit, so ".5" is no
    // numeral. "21st" stops at "s" and leaves "st" for the ending test below.
    if (first ? !digit : !(digit || c.value == U',' || c.value == U'.')) break;
    first = false;
    i += c.length;
  }
  if (first) return false;
  std::string_view rest = word.substr(i);
  return rest.empty() || rest == "st" || rest == "nd" || rest == "rd" || rest == "th";
}

// Also true for joining words such as "a", "and" and "point", so a run of number words need not
// hold a value. Code that needs one must test further, as cents_after_number does for "and".
bool is_number_word(std::string_view word) {
  return number_word_value(word) || scale_word_value(word) || ordinal_word_to_cardinal(word) ||
         is_one_of(kNumberFunctionWords, word) || is_numeral_word(word);
}

// One word of the text in its comparable form, with the tests the scan asks of it again and again.
struct ScanWord {
  // A view of the caller's word, not a copy, so the words given to the scan must outlive it.
  std::string_view text;
  std::string form;  // span words joined by single spaces
  // True when all pieces of the word are number words, as in "twenty-five".
  bool number_phrase = false;
  // Looks at the first piece only: "twenty-dollar" starts a number although it is not a number
  // phrase.
  bool starts_number = false;
  bool last_is_ordinal = false;
};

ScanWord scan_word(std::string_view text) {
  ScanWord word{.text = text};
  SpanWordList span = span_words(text);
  for (const std::string& piece : span) {
    if (!word.form.empty()) word.form += ' ';
    word.form += piece;
  }
  // all_of holds for an empty list, so without the first test a word made only of marks would pass
  // as a number and join its neighbours into one run.
  word.number_phrase = !span.empty() && std::all_of(span.begin(), span.end(),
                                                    [](const std::string& piece) { return is_number_word(piece); });
  word.starts_number =
      !span.empty() && is_number_word(span.front()) && !is_one_of(kNonStartingNumberWords, span.front());
  word.last_is_ordinal = !span.empty() && ordinal_word_to_cardinal(span.back()).has_value();
  return word;
}

// Every form list whose match at a window's start makes a model start, and the first words of
// all of them, which rule most positions out without reading the window.
struct ModelStartForms {
  // Pointers into the model lexicon, which must stay in place and unchanged for as long as they
  // are used.
  std::vector<const std::vector<MatchForm>*> forms;
  std::set<std::string, std::less<>> first_words;
};

const ModelStartForms& model_start_forms() {
  // Never freed: read-only for the life of the process once built.
  static const ModelStartForms* built = [] {
    auto* starts = new ModelStartForms();
    const ModelLexicon& lexicon = load_model_lexicon();
    auto add = [&](const std::vector<MatchForm>& forms) {
      starts->forms.push_back(&forms);
      for (const MatchForm& form : forms) {
        if (!form.empty()) starts->first_words.insert(form.front());
      }
    };
    for (const ModelFamily& family : lexicon.families) {
      add(family.forms);
      // A tier name can start a model only in families that let it stand alone; elsewhere just the
      // family's own forms count.
      if (!family.tier_alone_anchor) continue;
      for (const ModelName& tier : family.tiers) add(tier.forms);
    }
    for (const ModelName& product : lexicon.products) add(product.forms);
    // is_model_start accepts this word without consulting the forms, but its first-word test comes
    // earlier, so the word has to be in the set as well.
    starts->first_words.insert("razazaro");
    return starts;
  }();
  return *built;
}

// Joins the original texts of [from, to), not their comparable forms, because the conversion reads
// the words as they were given. An empty range gives an empty string.
std::string join_scan_words(std::span<const ScanWord> words, std::size_t from, std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) joined += ' ';
    joined += words[i].text;
  }
  return joined;
}

class ProposalScan {
 public:
  explicit ProposalScan(std::span<const std::string_view> texts) {
    words_.reserve(texts.size());
    for (std::string_view text : texts) words_.push_back(scan_word(text));
  }

  std::vector<WrittenFormProposal> run() {
    std::vector<WrittenFormProposal> proposals;
    const std::size_t n = words_.size();
    // step returns an index above k on every path, which is what ends this loop.
    std::size_t k = 0;
    while (k < n) k = step(k, proposals);
    return proposals;
  }

 private:
  std::vector<ScanWord> words_;

  // An index past the end gives the empty form, so looking at the word after a span, as with
  // form(e), needs no bounds test.
  const std::string& form(std::size_t i) const {
    static const std::string none;
    return i < words_.size() ? words_[i].form : none;
  }

  bool begins_with_idiom(std::size_t k) const {
    std::string window;
    for (std::size_t i = k; i < std::min(words_.size(), k + kModelWindowWords); ++i) {
      if (i > k) window += ' ';
      window += words_[i].form;
    }
    return std::any_of(kIdioms.begin(), kIdioms.end(),
                       [&](std::string_view idiom) { return window.starts_with(idiom); });
  }

  // "Codex" in a museum is a manuscript, not the coding tool.
  bool codex_near_museum(std::size_t k) const {
    // Covers three words before and eleven after, cut at the ends of the text. The search is for a
    // substring, so "museums" counts too.
    std::size_t from = k >= 3 ? k - 3 : 0;
    std::size_t to = std::min(words_.size(), k + 12);
    return ascii_lowercase(join_scan_words(words_, from, to)).find("museum") != std::string::npos;
  }

  bool is_model_start(std::size_t k) const {
    const std::string& word = form(k);
    if (k > 0 && (word == "o" || word == "0" || word == "oh") && words_[k - 1].number_phrase) {
      return false;  // "two oh three" is a number, not "o3"
    }
    // The word alone is looked up among the first words before the costlier step of normalizing a
    // whole window and comparing it with each list of forms.
    const ModelStartForms& starts = model_start_forms();
    SpanWordList first = normalize_match_words(words_[k].text);
    // "a m" reads as one word "am" only with its neighbour, so those two letters always read on.
    if ((first.empty() || !starts.first_words.contains(first.front())) && word != "a" && word != "p") return false;
    SpanWordList window =
        normalize_match_words(join_scan_words(words_, k, std::min(words_.size(), k + kModelWindowWords)));
    if (window.empty()) return false;
    if (window.front() == "razazaro") return true;
    return std::any_of(starts.forms.begin(), starts.forms.end(), [&](const std::vector<MatchForm>* forms) {
      return longest_form_prefix(window, *forms).has_value();
    });
  }

  // Only opens the Date class for this start, as in "the fifth of may"; whether the span really is
  // a date is left to the conversion.
  bool is_date_cue(std::size_t k) const {
    return month_index(form(k)).has_value() || form(k) == "the" || words_[k].last_is_ordinal;
  }

  bool is_number_start(std::size_t k) const {
    if (!words_[k].starts_number) return false;
    if (k == 0) return true;
    const std::string& previous = form(k - 1);
    if (is_one_of(kVagueWords, previous)) return false;
    // After another number word this is the middle of a number, and starting here would convert
    // only its tail. "a" and "and" are number words too, but a number may follow them, so they are
    // let through.
    if (words_[k - 1].number_phrase && previous != "a" && previous != "and") return false;
    // In "five and six" no second number starts at "six".
    if (previous == "and" && k >= 2 && words_[k - 2].number_phrase) return false;
    return true;
  }

  // The index after "cent"/"cents" when number words (not only "and") lead from `from` to it.
  std::optional<std::size_t> cents_after_number(std::size_t from) const {
    // From "and" in "and fifty cents", "and" is passed over, "fifty" sets the flag and the index
    // after "cents" is returned; "and cents" gives nothing.
    bool has_number = false;
    for (std::size_t i = from; i < words_.size() && i < from + kCentsLookWords; ++i) {
      if (form(i) == "cent" || form(i) == "cents") {
        if (has_number) return i + 1;
        return std::nullopt;
      }
      if (!words_[i].number_phrase) return std::nullopt;
      has_number = has_number || form(i) != "and";
    }
    return std::nullopt;
  }

  // `end` is exclusive; `has_range` tells that a "to" between numbers lies inside the run.
  struct NumberRun {
    std::size_t end = 0;
    bool has_range = false;
  };

  // "five to ten dollars" gives k + 4 with has_range set. A "to" that no number start follows ends
  // the run before it, so "five to go" ends at k + 1.
  NumberRun measure_number_run(std::size_t k) const {
    NumberRun run{k, false};
    std::size_t j = k;
    while (j < words_.size() && j < k + kMaxSpanWords) {
      const ScanWord& word = words_[j];
      if (word.number_phrase || is_one_of(kMoneyEndWords, word.form) || word.form == "percent") {
        ++j;
      } else if (word.form == "to" && j + 1 < words_.size() && words_[j + 1].starts_number) {
        run.has_range = true;
        ++j;
      } else {
        break;
      }
    }
    run.end = j;
    return run;
  }

  // The end of an amount with cents that starts at k and does not convert as a whole: no span may
  // start inside it.
  std::optional<std::size_t> refused_amount_end(std::size_t k) const {
    std::size_t j = k;
    while (j < words_.size() && j < k + kCentsLookWords && words_[j].number_phrase) ++j;
    if (j >= words_.size() || j >= k + kCentsLookWords || !is_one_of(kCurrencyWords, form(j))) return std::nullopt;
    std::optional<std::size_t> end = cents_after_number(j + 1);
    if (!end) return std::nullopt;
    // Tried without context, just to learn whether the whole amount converts. If it does, the span
    // loop handles it; if not, the end goes back so that "five dollars" is not converted while its
    // cents stay in words.
    if (to_written_form(join_scan_words(words_, k, *end), WrittenFormClass::Money, "", "")) return std::nullopt;
    return end;
  }

  // Gathered once for a start position and valid for every span end tried there. Model, version,
  // date, number and amp each open classes by themselves; the other three only add or rule out
  // classes.
  struct Cues {
    bool model = false;
    bool version = false;
    bool date = false;
    bool number = false;
    bool amp = false;
    bool after_at = false;
    bool year = false;
    bool after_month = false;
  };

  // The order is the priority, since the first class that converts wins: the special readings come
  // before Decimal, Ordinal and Cardinal, which are open to every number start. Without a number
  // cue only the first four classes are possible.
  std::vector<WrittenFormClass> candidate_classes(const Cues& cues, std::size_t k, std::size_t e) const {
    std::vector<WrittenFormClass> classes;
    if (cues.model) classes.push_back(WrittenFormClass::Model);
    if (cues.version) classes.push_back(WrittenFormClass::Version);
    if (cues.date) classes.push_back(WrittenFormClass::Date);
    if (cues.amp) classes.push_back(WrittenFormClass::Amp);
    if (!cues.number) return classes;
    const std::string& last = form(e - 1);
    if (is_one_of(kMoneyEndWords, last)) classes.push_back(WrittenFormClass::Money);
    if (last == "percent") classes.push_back(WrittenFormClass::Percent);
    if (last == "k" || last == "m" || last == "x") classes.push_back(WrittenFormClass::Magnitude);
    if (is_measure_unit(last) || is_time_unit(last)) classes.push_back(WrittenFormClass::Measure);
    // The length test keeps e - 2 inside the span. "five p m" also ends in "m", so Magnitude is
    // tried before Time.
    bool spelled_meridiem = e - k >= 2 && (form(e - 2) == "a" || form(e - 2) == "p") && last == "m";
    if (last == "am" || last == "pm" || cues.after_at || spelled_meridiem) classes.push_back(WrittenFormClass::Time);
    if (cues.year) classes.push_back(WrittenFormClass::Year);
    classes.push_back(WrittenFormClass::Decimal);
    classes.push_back(WrittenFormClass::Ordinal);
    classes.push_back(WrittenFormClass::Cardinal);
    return classes;
  }

  bool is_skipped(WrittenFormClass span_class, const Cues& cues, std::size_t k, std::size_t e) const {
    using C = WrittenFormClass;
    const std::size_t n = words_.size();
    const bool plain_number = span_class == C::Cardinal || span_class == C::Decimal || span_class == C::Ordinal;
    // A number right after a month is not converted on its own as a plain number; Year stays
    // possible because after_month also sets the year cue.
    if (cues.after_month && plain_number) return true;
    if (span_class == C::Ordinal && k > 0 && form(k - 1) == "a" && form(e) == "of") return true;  // "a third of"
    const std::string& last = form(e - 1);
    // "five dollars" before "and fifty cents" is only part of an amount, so the shorter span is
    // refused.
    if (span_class == C::Money && e < n && is_one_of(kCurrencyWords, last) && cents_after_number(e)) return true;
    // An "and" that ends the text or is followed by another "and" holds a plain number back, while
    // "five and cats" still lets "five" through.
    if (plain_number && e < n && form(e) == "and" && (e + 1 == n || form(e + 1) == "and")) return true;
    if (span_class == C::Measure && (last == "gig" || last == "gigs")) {
      for (std::size_t i = e; i < std::min(n, e + kProposalContextWords); ++i) {
        if (is_one_of(kMusicWords, form(i))) return true;  // a concert, not gigabytes
      }
    }
    // "and" is itself a number word, so it counts as going on only when a number starts after it.
    // In "five and six" this refuses "five" alone, and is_number_start refuses "six".
    if (e < n && words_[e].number_phrase && (form(e) != "and" || (e + 1 < n && words_[e + 1].starts_number))) {
      // The number goes on after the span.
      if (plain_number || span_class == C::Year) return true;
      // Unlike plain numbers and years, these three still pass when the next word ends in an
      // ordinal.
      if ((span_class == C::Date || span_class == C::Version || span_class == C::Model) && !words_[e].last_is_ordinal) {
        return true;
      }
    }
    return false;
  }

  // Tries the spans at k; gives the next position.
  std::size_t step(std::size_t k, std::vector<WrittenFormProposal>& proposals) const {
    const std::size_t n = words_.size();
    if (begins_with_idiom(k)) return k + 1;
    if (form(k) == "codex" && codex_near_museum(k)) return k + 1;
    Cues cues;
    cues.model = is_model_start(k);
    cues.version = is_one_of(kVersionCueWords, form(k));
    cues.date = is_date_cue(k);
    cues.number = is_number_start(k);
    NumberRun run{k, false};
    if (cues.number) {
      run = measure_number_run(k);
      // Must come before any span is tried, or part of the refused amount could still be proposed.
      if (std::optional<std::size_t> end = refused_amount_end(k)) return *end;
    }
    cues.amp = form(k).size() == 1 && ((form(k)[0] >= 'a' && form(k)[0] <= 'z'));
    if (!cues.model && !cues.version && !cues.date && !cues.number && !cues.amp) return k + 1;

    // form(n) lies past the end and gives the empty form, so the first word has a previous word
    // that matches no cue.
    const std::string& previous = k > 0 ? form(k - 1) : form(n);
    cues.after_at = previous == "at";
    cues.after_month = month_index(previous).has_value();
    cues.year = is_one_of(kYearCueWords, previous) || cues.after_month;
    std::string before = join_scan_words(words_, k >= kProposalContextWords ? k - kProposalContextWords : 0, k);

    // Longest first, so that "two hundred five" is taken whole before "two hundred" is considered.
    for (std::size_t e = std::min(k + kMaxSpanWords, n); e > k; --e) {
      if (run.has_range && e < run.end) continue;  // a span never cuts a range
      std::string span = join_scan_words(words_, k, e);
      // Goes on instead of giving up, because a shorter span from the same start may still fit the
      // byte limit.
      if (span.size() > kMaxWrittenFormSpanBytes) continue;
      std::vector<WrittenFormClass> classes = candidate_classes(cues, k, e);
      // Ruling classes out first avoids preparing a span that none of them could use.
      std::erase_if(classes, [&](WrittenFormClass span_class) { return is_skipped(span_class, cues, k, e); });
      if (classes.empty()) continue;
      // One reading of the span serves every class tried on it.
      std::optional<PreparedWrittenFormSpan> prepared = prepare_written_form_span(span);
      if (!prepared) continue;
      std::string after = join_scan_words(words_, e, std::min(n, e + kProposalContextWords));
      for (WrittenFormClass span_class : classes) {
        if (to_written_form(*prepared, span_class, before, after)) {
          proposals.push_back({k, e, span_class});
          return e;
        }
      }
    }
    // A range that did not convert is passed over whole. Otherwise "ten" in "five to ten" would
    // count as a new number start, since "to" is no number word, and only one end would be
    // converted.
    return run.has_range ? std::max(k + 1, run.end) : k + 1;
  }
};

}  // namespace

// The proposals carry word indices into `words`, with an exclusive end, in rising order and
// without overlap. They hold no text, so they stay usable after the views are gone.
std::vector<WrittenFormProposal> build_written_form_proposals(std::span<const std::string_view> words) {
  if (words.empty()) return {};
  return ProposalScan(words).run();
}

const DomainPattern& domain_pattern() {
  // Never freed: shared read-only by every thread for the life of the process.
  static const DomainPattern* pattern = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Case is ignored, and the closing \b keeps an ending from matching inside a longer word:
    // "notes.md" is found, "notes.mdx" is not.
    constexpr std::string_view kPattern =
        R"((?i)\b[a-z0-9-]+\.(?:com|org|net|io|ai|dev|edu|gov|co|app|md|rs|py|js|ts)\b)";
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code == nullptr) end_process_after_fault("written-form regex");
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return new DomainPattern{code};
  }();
  return *pattern;
}

// False also covers text that is not valid UTF-8 and a failed allocation, so it does not prove
// that no domain is present.
bool domain_pattern_finds(const DomainPattern& pattern, std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  // Matching writes its results here and not into the pattern, which is why one pattern can serve
  // several threads; each call makes and frees its own.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(pattern.code, nullptr);
  if (data == nullptr) return false;
  int found = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return found >= 0;
}

}  // namespace murmlet
