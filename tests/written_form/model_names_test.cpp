/*
 * Checks how spoken model names become written ones, and how the read-back decides whether a
 * written form still says what was spoken. Most tests walk a table of rows and print the row's own
 * text on failure, so a new case is usually one more row. Family names, tiers and products come
 * from the lexicon that load_model_lexicon returns, so the expected values depend on that data as
 * much as on the parser. The ReadBack tests leave model names aside and take numbers, money, dates
 * and similar classes through confirm_written_form, then look at the text normalization directly.
 */
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "support/written_form_classes.h"
#include "written_form/models.h"

namespace murmlet {
namespace {

using testing::kNothing;

// Joins count words with single spaces, starting the cycle again when it runs out. count is the
// total number of words, not of rounds: the cycle "six", "point" with a count of 3 gives "six
// point six". The cycle must hold at least one word when count is above zero, because the index is
// taken modulo its size.
std::string words_repeated(std::initializer_list<std::string_view> cycle, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    // The last round may stop part way: with 8 words and a count of 34, i = 33 gives index 1, so
    // the text ends on the second word of the cycle.
    text += *(cycle.begin() + i % cycle.size());
  }
  return text;
}

// Takes each row both ways, from the spoken words to the name and from the name back to the spoken
// words.
TEST(ModelNames, WritesSpokenNamesAndReadsTheWrittenFormsBack) {
  struct Row {
    std::string spoken;
    std::string written;
  };
  // Rows with the same written form pin mis-recognitions: "soul" ends up as Sol just as "sol"
  // does. Others pin the joins, which differ by family and tier, as in GPT-5.3-Codex against
  // GPT-6.1 Sol.
  const Row rows[] = {
      {"gpt six point one sol", "GPT-6.1 Sol"},
      {"gpt six point one soul", "GPT-6.1 Sol"},
      {"gpt five point three codex", "GPT-5.3-Codex"},
      {"gpt six astra on x high", "GPT-6 Astra on xhigh"},
      {"gpt oss one twenty b", "gpt-oss-120b"},
      {"o three", "o3"},
      {"oh four mini", "o4-mini"},
      {"whisper large v three turbo", "Whisper large-v3-turbo"},
      {"whisper one", "whisper-1"},
      {"claude opus five point five", "Claude Opus 5.5"},
      {"opus five point five", "Opus 5.5"},
      {"claude three point five sonnet", "Claude 3.5 Sonnet"},
      {"gemini three point five flash light", "Gemini 3.5 Flash-Lite"},
      {"gemma three n e four b", "Gemma 3n E4B"},
      {"grok four seven", "Grok 4.7"},
      {"grok four point two zero", "Grok 4.20"},
      {"grok build zero point one", "Grok Build 0.1"},
      {"mistral large four", "Mistral Large 4"},
      {"qwen three thirty b a three b", "Qwen3-30B-A3B"},
      {"l f m two point five eight b a one b", "LFM2.5-8B-A1B"},
      {"kimi k two thinking", "Kimi K2 Thinking"},
      {"deepseek v four pro", "DeepSeek-V4-Pro"},
      {"minimax m three", "MiniMax-M3"},
      {"granite four point two eight b", "Granite-4.2-8B"},
      {"granite four point oh h small", "Granite-4.0-H-Small"},
      {"parakeet t d t zero point six b v three", "Parakeet-TDT-0.6B-v3"},
      {"nemotron three super one twenty b a twelve b", "Nemotron 3 Super 120B A12B"},
      {"codestral", "Codestral"},
      {"gemini model", "Gemini model"},
      {"codex c l i", "Codex CLI"},
      // Effort phrases keep their cue word as spoken; a written "x-high" is one word of two.
      {"gpt six on high", "GPT-6 on high"},
      {"gpt six astra on x-high", "GPT-6 Astra on x-high"},
      {"gpt six extra high", "GPT-6 extra high"},
      {"Gemini Model", "Gemini Model"},
  };
  for (const Row& row : rows) {
    // The result is an optional, and one without a value differs from any string, so a refused
    // name fails the row.
    EXPECT_EQ(normalize_model_names(row.spoken, "", ""), row.written) << row.spoken;
    // The read-back gets the expected text of the row rather than the result above, so the two
    // checks fail independently. Here the words before and after the span come first, while
    // normalize_model_names takes them last; they are strings like the others, so swapped
    // arguments would still compile.
    EXPECT_TRUE(confirm_written_form("", "", row.spoken, row.written, WrittenFormClass::Model)) << row.spoken;
  }
}

// The words around a span can turn a refusal into a name, so these rows carry a before and an
// after text as well. kNothing means that the span stays as it was spoken.
TEST(ModelNames, LeavesAmbiguousIncompleteAndOverlongSpansAsSpoken) {
  struct Row {
    std::string spoken;
    std::string before;
    std::string after;
    std::optional<std::string> written;
  };
  // A span that parses at 36 words: a version, two sizes and four tiers of qwen.
  const std::string long_qwen =
      "qwen ninety nine point nine nine nine nine "
      "nine hundred ninety nine point nine nine nine nine b "
      "a nine hundred ninety nine point nine nine nine nine b a s r v l coder omni";
  // The "cloud code" rows pin what counts as a cue. "CLI", "coding tool" and "agent" nearby give
  // Claude Code, while "clinic" does not, although it begins with the letters of "cli".
  const Row rows[] = {
      // A family word that is also an ordinary word needs a version, tier or size.
      {"claude", "", "", kNothing},
      {"clef", "", "", kNothing},
      {"jev", "", "", kNothing},
      {"mercury", "", "", kNothing},
      {"cloud code", "", "", kNothing},
      {"cloud code", "we keep it in the", "", kNothing},
      {"cloud code", "a clinic", "", kNothing},
      {"cloud code", "run", "from the CLI", "Claude Code"},
      {"cloud code", "my coding tool is", "", "Claude Code"},
      {"cloud code", "", "as the agent", "Claude Code"},
      {"claude code", "", "", "Claude Code"},
      // A bare family word said by a spoken form that is neither a mis-recognition nor the written form.
      {"deep seek", "", "", kNothing},
      {"g p t", "", "", kNothing},
      {"gbt", "", "", "GPT"},
      {"gpt", "", "", "GPT"},
      // These families need a version, gpt-oss a size, and a tier anchor a version.
      {"minimax", "", "", kNothing},
      {"kimi k", "", "", kNothing},
      {"deepseek pro", "", "", kNothing},
      {"gpt oss", "", "", kNothing},
      {"opus", "", "", kNothing},
      {"sonnet four", "", "", "Sonnet 4"},
      // A version takes at most four digits after "point"; o-series versions have no point.
      {"gpt six point one two three four five", "", "", kNothing},
      {"gpt six point one two three four", "", "", "GPT-6.1234"},
      {"o three point five", "", "", kNothing},
      // Words no piece takes.
      {"gpt six banana", "", "", kNothing},
      {"", "", "", kNothing},
      {long_qwen, "", "", "Qwen99.9999-999.9999B-A999.9999B-ASR-VL-Coder-Omni"},
      {long_qwen + " next", "", "", kNothing},
  };
  for (const Row& row : rows) {
    // The message shows the neighbours too, because the same span stands in several rows that
    // differ just in them.
    EXPECT_EQ(normalize_model_names(row.spoken, row.before, row.after), row.written)
        << row.spoken << " | " << row.before << " | " << row.after;
  }
}

// Checks that a product marked ambiguous is refused under each name it has, whatever the context
// suggests. The products come from the lexicon, so one that is marked later is covered without a
// change here.
TEST(ModelNames, NeverNamesAnAmbiguousProduct) {
  for (const ModelName& product : load_model_lexicon().products) {
    if (!product.ambiguous) continue;
    // A copy, since the lexicon is shared and the mis-recognitions and the canonical name are
    // added to the list below.
    std::vector<std::string> said = product.spoken;
    said.insert(said.end(), product.misheard.begin(), product.misheard.end());
    said.push_back(product.canonical);
    for (const std::string& text : said) {
      // The second argument is full of words that let "cloud code" become Claude Code in the test
      // above. Even they must not bring out an ambiguous product.
      EXPECT_EQ(match_product_name(text, "the coding agent cli"), kNothing) << text;
      // The other way in: the name must not get through as a model name either.
      EXPECT_EQ(normalize_model_names(text, "", ""), kNothing) << text;
    }
  }
  // The counterpart to the loop: products that are not ambiguous are still named, so a matcher
  // that refused everything would fail here. Cursor CLI passes although Cursor alone is ambiguous.
  EXPECT_EQ(match_product_name("cursor cli", ""), "Cursor CLI");
  EXPECT_EQ(match_product_name("codex", ""), "Codex");
  // The whole span must be the product.
  EXPECT_EQ(match_product_name("codex cli now", ""), kNothing);
}

// Pins how a list of words becomes a version, and where reading stops with no result instead of a
// partial version.
TEST(ModelNames, ReadsSpokenVersions) {
  struct Row {
    std::vector<std::string> words;
    DigitPair digit_pair;
    std::optional<std::string> version;
  };
  // With Allowed, two single digits may stand for major and minor without "point": "four seven"
  // gives 4.7 here and nothing under Refused. It goes no further than single digits, as "four
  // twelve" gives nothing even here. "twenty five" needs no such permission, being one number.
  const DigitPair kPair = DigitPair::Allowed;
  const DigitPair kNoPair = DigitPair::Refused;
  // Versions are compared as text, which keeps 4.20 apart from 4.2 and 4.05 apart from 4.5. The
  // rows also sit on both sides of the limits: 2026.1234 has four digits on either side of the
  // point and is taken, 12345 has five and is not. The longest spoken version taken here has 11
  // words, and the lists of 12 and 13 words are refused.
  const Row rows[] = {
      {{"5.3"}, kNoPair, "5.3"},
      {{"2026.1234"}, kNoPair, "2026.1234"},
      {{"12345"}, kNoPair, kNothing},
      {{"5.3.1"}, kNoPair, kNothing},
      {{"four", "point", "two", "zero"}, kNoPair, "4.20"},
      {{"four", "point", "oh"}, kNoPair, "4.0"},
      {{"four", "point", "o", "5"}, kNoPair, "4.05"},
      {{"five", "point", "twelve"}, kNoPair, "5.12"},
      {{"zero", "point", "six"}, kNoPair, "0.6"},
      {{"six", "point", "one", "two", "three", "four"}, kNoPair, "6.1234"},
      {{"six", "point", "one", "two", "three", "four", "five"}, kNoPair, kNothing},
      {{"point", "five"}, kNoPair, kNothing},
      {{"five", "point"}, kNoPair, kNothing},
      {{"four", "point", "two", "point", "one"}, kNoPair, kNothing},
      {{"twenty", "five"}, kNoPair, "25"},
      {{"four", "seven"}, kPair, "4.7"},
      {{"four", "seven"}, kNoPair, kNothing},
      {{"four", "twelve"}, kPair, kNothing},
      {{"one", "thousand"}, kNoPair, kNothing},
      {{"a", "hundred"}, kNoPair, kNothing},
      {{"minus", "five"}, kNoPair, kNothing},
      {{"two", "million"}, kNoPair, kNothing},
      {{}, kNoPair, kNothing},
      {std::vector<std::string>(12, "nine"), kPair, kNothing},
      {{"nine", "hundred", "and", "ninety", "nine", "point", "nine", "hundred", "and", "ninety", "nine"},
       kNoPair,
       "999.999"},
      {{"nine", "hundred", "and", "ninety", "nine", "point", "nine", "hundred", "and", "ninety", "nine", "and", "nine"},
       kNoPair,
       kNothing},
  };
  for (const Row& row : rows) {
    // Built for the failure message alone, so the space left at its end does not matter.
    std::string said;
    for (const std::string& word : row.words) said += word + " ";
    EXPECT_EQ(read_spoken_version(row.words, row.digit_pair), row.version) << said;
  }
}

// Finds a family by its exact id. The reference points into the lexicon itself, so nothing is
// copied and callers must not expect a family of their own.
const ModelFamily& family_named(std::string_view id) {
  for (const ModelFamily& family : load_model_lexicon().families) {
    if (family.id == id) return family;
  }
  // ADD_FAILURE marks the test as failed and carries on. The fatal ASSERT macros return without a
  // value, so they cannot be used in a function that returns a reference.
  ADD_FAILURE() << id;
  // Any family will do here, since the test has already failed; the function just needs something
  // valid to refer to.
  return load_model_lexicon().families.front();
}

// Matching is all or nothing: the pieces must use up the whole word list, and a failed match must
// not leave half of its work in the output.
TEST(ModelNames, MatchesPiecesCompletelyOrLeavesThePiecesAsGiven) {
  const ModelFamily& qwen = family_named("qwen");
  // A piece unrelated to the words below, put there so that a change made by the failed call would
  // show.
  std::vector<ModelNamePiece> pieces{ModelTierPiece{2}};
  // "three thirty b" would match by itself, so the refusal comes at the last word, after pieces
  // have already been found.
  EXPECT_FALSE(match_model_pieces(qwen, std::vector<std::string>{"three", "thirty", "b", "banana"}, pieces));
  EXPECT_EQ(pieces, (std::vector<ModelNamePiece>{ModelTierPiece{2}}));

  // Cleared so that the comparison below sees just the pieces of this call.
  pieces.clear();
  ASSERT_TRUE(match_model_pieces(qwen, std::vector<std::string>{"three", "thirty", "b", "a", "three", "b"}, pieces));
  // "three" is the version, "thirty b" a size without a prefix, and "a three b" a size whose
  // prefix is A.
  EXPECT_EQ(pieces,
            (std::vector<ModelNamePiece>{ModelVersionPiece{"3"}, ModelSizePiece{"", "30"}, ModelSizePiece{"A", "3"}}));

  // A size needs a version first, except for gpt-oss and parakeet.
  pieces.clear();
  EXPECT_FALSE(match_model_pieces(qwen, std::vector<std::string>{"thirty", "b"}, pieces));
  // pieces is not cleared in between, so the comparison below also relies on the refused qwen call
  // having added nothing.
  EXPECT_TRUE(match_model_pieces(family_named("gpt-oss"), std::vector<std::string>{"twenty", "b"}, pieces));
  EXPECT_EQ(pieces, (std::vector<ModelNamePiece>{ModelSizePiece{"", "20"}}));

  // The farthest "b" first: "one b" is no size of its own before "twenty b".
  pieces.clear();
  EXPECT_TRUE(match_model_pieces(family_named("gpt-oss"), std::vector<std::string>{"one", "twenty", "b"}, pieces));
  EXPECT_EQ(pieces, (std::vector<ModelNamePiece>{ModelSizePiece{"", "120"}}));

  // No tiers without a version where the name does not put the tier first, unless it ends the name.
  pieces.clear();
  EXPECT_FALSE(match_model_pieces(family_named("gpt"), std::vector<std::string>{"mini", "five"}, pieces));
  EXPECT_TRUE(match_model_pieces(family_named("gpt"), std::vector<std::string>{"mini"}, pieces));
  pieces.clear();
  // Mistral puts the tier before the version, so it takes the order that gpt refuses above with
  // "mini five".
  EXPECT_TRUE(match_model_pieces(family_named("mistral"), std::vector<std::string>{"large", "four"}, pieces));
}

// Read-back can compare a spoken and a written name through their parses, so equality must ignore
// how a name was said but notice another tier, effort or lead text.
TEST(ModelNames, ParsesAreEqualByPiecesAndEffortIgnoringCase) {
  std::optional<ModelNameParse> spoken = parse_model_name("gpt six point one soul");
  ASSERT_TRUE(spoken);
  // The parse holds an index into the families, not a family. at() throws on an index out of range
  // instead of reading past the end.
  EXPECT_EQ(family_named("gpt").id, load_model_lexicon().families.at(spoken->family).id);
  EXPECT_EQ(spoken->pieces, (std::vector<ModelNamePiece>{ModelVersionPiece{"6.1"}, ModelTierPiece{0}}));
  EXPECT_EQ(parse_model_name("GPT-6.1 Sol"), spoken);
  EXPECT_NE(parse_model_name("GPT-6.1 Astra"), spoken);

  std::optional<ModelNameParse> effort = parse_model_name("gpt six on x high");
  ASSERT_TRUE(effort);
  // The suffix starts with its own space and has "x high" already joined into one word.
  EXPECT_EQ(effort->effort_suffix, " on xhigh");
  // Differs from the spoken parse in the case of "On XHigh", which must not count.
  EXPECT_EQ(parse_model_name("GPT-6 On XHigh"), effort);
  EXPECT_NE(parse_model_name("GPT-6 on low"), effort);

  std::optional<ModelNameParse> model = parse_model_name("gemini Model");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->lead_text, " Model");
  // Unlike the effort, the lead text is compared with its case, so " Model" and " model" differ.
  // The case of the family name plays no part, as the GPT parses above show.
  EXPECT_NE(parse_model_name("Gemini model"), model);
}

// The written names are mostly one step from a right one: another tier, a tier left out, or a size
// of 4 where 3 was said. "Claude" is refused although it matches the word, because the bare family
// name gets no written form.
TEST(ModelNames, RefusesWrittenModelNamesThatReadBackOtherwise) {
  struct Row {
    std::string spoken;
    std::string written;
  };
  const Row rows[] = {
      {"gpt six point one sol", "GPT-6.1 Astra"},
      {"gpt six point one sol", "GPT-6.1"},
      {"qwen three thirty b a three b", "Qwen3-30B-A4B"},
      {"claude", "Claude"},
      {"codex c l i", "Codex"},
      {"banana", "Banana"},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(confirm_written_form("", "", row.spoken, row.written, WrittenFormClass::Model)) << row.spoken;
  }
  // The same call accepts a name that depends on context: "cli" in the text after the span is what
  // allows "cloud code" to stand for Claude Code.
  EXPECT_TRUE(confirm_written_form("use", "as the cli", "cloud code", "Claude Code", WrittenFormClass::Model));
}

// Feeds the matcher words that can be read in several ways, such as "b" as the end of a size or
// "a" as its prefix. There is no time check, so a search that grew out of hand would show as a run
// that does not finish.
TEST(ModelNames, AdversarialSpansEndWithinTheBounds) {
  // Each span has 36 words, the length at which the long qwen span above still parses, so length
  // alone is no reason to refuse. For example, "qwen", 34 repeated words and "zzz" make 36. The
  // closing "zzz" fits no piece, which makes a match fail at the very end and sends the search
  // back through its other choices.
  const std::string spans[] = {
      "qwen " + words_repeated({"one", "b", "point", "a", "twenty", "b", "e", "three"}, 34) + " zzz",
      "qwen three " + words_repeated({"coder", "a", "s", "r", "v", "l", "one", "b"}, 33) + " zzz",
      "nemotron " + words_repeated({"twenty", "one", "b", "a", "point", "nine"}, 34) + " zzz",
      "gemma " + words_repeated({"three", "n", "e", "one", "twenty", "b", "a"}, 34) + " zzz",
      "parakeet " + words_repeated({"t", "d", "t", "one", "point", "b", "v", "two"}, 34) + " zzz",
      "gpt " + words_repeated({"six", "point", "one", "extra", "high", "on", "x"}, 34) + " zzz",
      words_repeated({"b"}, 36),
  };
  for (const std::string& span : spans) {
    EXPECT_EQ(normalize_model_names(span, "", ""), kNothing) << span;
  }
}

// One row for both tests below. before is the text in front of the span; the one row that fills it
// is "eighteen fifteen" after "at", written 18:15.
struct ReadBackRow {
  WrittenFormClass span_class;
  std::string spoken;
  std::string before;
  std::string written;
};

// The written forms are given by hand and no conversion runs, so a failure here points to the
// read-back.
TEST(ReadBack, ConfirmsTheWrittenFormsOfEveryNumberClass) {
  using C = WrittenFormClass;
  // One written form may answer to several spoken ones: "five to ten dollars" and "five dollars to
  // ten dollars" both accept "$5 to $10". Percent keeps the two apart in its rows, as "5 to 10%"
  // and "5% to 10%".
  const ReadBackRow rows[] = {
      {C::Cardinal, "seventeen", "", "17"},
      {C::Cardinal, "twenty five", "", "25"},
      {C::Cardinal, "twelve thousand", "", "12,000"},
      {C::Cardinal, "a billion", "", "1 billion"},
      {C::Cardinal, "five to twelve", "", "5 to 12"},
      {C::Decimal, "2.5", "", "2.5"},
      {C::Decimal, "three point five", "", "3.5"},
      {C::Decimal, "point five", "", "0.5"},
      {C::Decimal, "one point five to two", "", "1.5 to 2"},
      {C::Money, "five dollars", "", "$5"},
      {C::Money, "five euros", "", "\u20AC5"},
      {C::Money, "one point five dollars", "", "$1.5"},
      {C::Money, "two point five million dollars", "", "$2.5 million"},
      {C::Money, "one thousand dollars", "", "$1,000"},
      {C::Money, "a hundred dollars", "", "$100"},
      {C::Money, "five to ten dollars", "", "$5 to $10"},
      {C::Money, "five dollars to ten dollars", "", "$5 to $10"},
      {C::Money, "five dollars and twenty five cents", "", "$5.25"},
      {C::Money, "two thousand dollars five cents", "", "$2,000.05"},
      {C::Money, "twenty bucks", "", "20 bucks"},
      {C::Money, "fifty cents", "", "50 cents"},
      {C::Percent, "five percent", "", "5%"},
      {C::Percent, "five to ten percent", "", "5 to 10%"},
      {C::Percent, "five percent to ten percent", "", "5% to 10%"},
      {C::Magnitude, "five k", "", "5K"},
      {C::Magnitude, "two point five m", "", "2.5M"},
      {C::Magnitude, "ten x", "", "10x"},
      {C::Year, "nineteen eighty four", "", "1984"},
      {C::Year, "two thousand", "", "2000"},
      {C::Date, "may fifth", "", "May 5"},
      {C::Date, "may fifth twenty twenty", "", "May 5, 2020"},
      {C::Date, "the fifth of may", "", "the 5th of May"},
      {C::Date, "twenty second of february twenty twenty four", "", "22nd of February, 2024"},
      {C::Date, "february twenty ninth twenty twenty four", "", "February 29, 2024"},
      {C::Time, "five pm", "", "5 PM"},
      {C::Time, "five thirty p m", "", "5:30 PM"},
      {C::Time, "twelve oh five am", "", "12:05 AM"},
      {C::Time, "eighteen fifteen", "at", "18:15"},
      {C::Time, "at five thirty", "", "at 5:30"},
      {C::Ordinal, "twenty first", "", "21st"},
      {C::Ordinal, "one hundred and second", "", "102nd"},
      {C::Ordinal, "tenth", "", "10th"},
      {C::Ordinal, "twenty third", "", "23rd"},
      {C::Measure, "twenty milliseconds", "", "20 milliseconds"},
      {C::Measure, "five ms", "", "5 ms"},
      {C::Measure, "twelve Seconds.", "", "12 Seconds"},
      {C::Version, "v two point one", "", "v2.1"},
      {C::Version, "v two", "", "V2"},
      {C::Version, "python three twelve", "", "Python 3.12"},
      {C::Version, "python three", "", "Python 3"},
      {C::Version, ".net eight", "", ".NET 8"},
      {C::Version, "version twelve", "", "version 12"},
      {C::Version, "version two point one", "", "version 2.1"},
      {C::Amp, "r and d", "", "R&D"},
      {C::Amp, "q and a", "", "Q&A"},
      {C::Amp, "a t and t", "", "AT&T"},
  };
  for (const ReadBackRow& row : rows) {
    EXPECT_TRUE(confirm_written_form(row.before, "", row.spoken, row.written, row.span_class))
        << row.spoken << " -> " << row.written;
  }
}

// Near misses, to show that the read-back is not satisfied by something similar: another currency,
// a minute too many, AM for PM, or 205, which is 20 and 5 run together instead of added. "21th"
// has the right number and fails on its ending. Empty and blank forms are refused too.
TEST(ReadBack, RefusesWrittenFormsThatAreSaidOtherwise) {
  using C = WrittenFormClass;
  const ReadBackRow rows[] = {
      {C::Money, "five dollars", "", "$6"},
      {C::Money, "five dollars", "", "\u20AC5"},
      {C::Time, "five thirty p m", "", "5:31 PM"},
      {C::Time, "five thirty p m", "", "5:30 AM"},
      {C::Date, "may fifth", "", "May 6"},
      {C::Cardinal, "twenty five", "", "205"},
      {C::Percent, "five percent", "", "5"},
      {C::Ordinal, "twenty first", "", "21th"},
      {C::Amp, "r and d", "", "R&B"},
      {C::Cardinal, "five", "", ""},
      {C::Cardinal, "five", "", "   "},
  };
  for (const ReadBackRow& row : rows) {
    EXPECT_FALSE(confirm_written_form(row.before, "", row.spoken, row.written, row.span_class))
        << row.spoken << " -> " << row.written;
  }
  // Written forms past 2048 bytes are not read back.
  std::string long_number(2049, '1');
  // One byte over the limit. Both texts are the same, so the refusal cannot come from a difference
  // between them.
  EXPECT_FALSE(confirm_written_form("", "", long_number, long_number, C::Cardinal));
  // The short counterpart, which also shows that white space around a written form is ignored.
  EXPECT_TRUE(confirm_written_form("", "", "1", "  1  ", C::Cardinal));
}

// Pins the common form in which two texts are compared: lower case, numbers as words, no
// punctuation.
TEST(ReadBack, ComparesTextsAsTheyAreSpoken) {
  struct Row {
    std::string text;
    std::string spoken;
  };
  // "and" is dropped, so texts with and without it compare equal. Digits grouped by a comma or a
  // space are one number: "12 345" becomes twelve thousand three hundred forty five, not twelve
  // and then 345.
  const Row rows[] = {
      {"Twenty-Five and 1,200", "twenty five one thousand two hundred"},
      {"12 345 apples", "twelve thousand three hundred forty five apples"},
      {"R and D", "r d"},
      {"-3.5 PM", "minus three point five pm"},
      {"“Hello,” world", "hello world"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(comparable_spoken_text(row.text), row.spoken) << row.text;
}

}  // namespace
}  // namespace murmlet
