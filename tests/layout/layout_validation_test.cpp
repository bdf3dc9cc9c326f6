// The validator of layout answers: what the model may change (punctuation, case, white space,
// spoken layout cues and fillers) and every way an answer is refused.
#include "layout/layout_validation.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace murmlet::layout {
namespace {

// Separates the words with single blanks and puts none in front, so 3 gives "a a a". For 4,097
// words that makes 4,097 + 4,096 = 8,193 bytes, well under the 12,000 bytes a source may have, so
// the word limit is what refuses it.
std::string repeated_layout_words(std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) text += k == 0 ? "a" : " a";
  return text;
}

// Nothing interrupts a default job, so a refusal in the table below comes from the texts alone.
LocalJobControl open_job() { return LocalJobControl{}; }

TEST(LayoutValidation, AcceptsOnlyLayoutChanges) {
  struct Case {
    const char* name;
    std::string source;
    std::string answer;
    std::optional<std::string> reason;  // none: accepted
  };
  // Losing two of these four commas is accepted and losing three is refused. A line break in place
  // of a comma does not count as a loss, so even the answer without commas passes.
  const std::string four_commas = "first, second, third, fourth, fifth.";
  // Spoken cues may vanish only if the layout replaces them: "number one" becomes "1." at a line
  // start, while "2." there, or no marker at all, counts as changed words. Sentence ends work
  // alike: when "um." goes, its period must survive as punctuation or as a line break. Blanks
  // between line feeds do not restart their count, so "\n \n\t\n \n" is four and is refused.
  const std::vector<Case> cases = {
      {"spoken bullets become a list",
       "shopping for friday bullet point apples for lunch next bullet bread for breakfast",
       "Shopping for Friday:\n- Apples for lunch\n- Bread for breakfast", std::nullopt},
      {"spoken numbers become numbered lines", "number one spare keys number two clean towels",
       "1. Spare keys\n2. Clean towels", std::nullopt},
      {"a dropped number needs its marker", "number one spare keys number two clean towels",
       "Spare keys\n2. Clean towels", "words_changed"},
      {"a numbered line must keep the number it was spoken as", "number one spare keys number two clean towels",
       "2. Spare keys\n2. Clean towels", "words_changed"},
      {"a number after a colon starts a numbering", "my list: number one eggs", "My list:\n1. Eggs", std::nullopt},
      {"a number inside a sentence is a word", "i am number one in the list", "I am\n1. In the list", "words_changed"},
      {"a filler goes", "so um we met at noon.", "So we met at noon.", std::nullopt},
      {"a dropped filler keeps its sentence end", "we met um. then we left.", "We met then we left.",
       "sentence_boundaries"},
      {"a line break ends the sentence of a dropped filler", "we met um. then we left.", "We met\nThen we left.",
       std::nullopt},
      {"a new paragraph cue goes", "we met. new paragraph then we left.", "We met.\n\nThen we left.", std::nullopt},
      {"another word", "we met today.", "We met yesterday.", "words_changed"},
      {"a word more", "we met today.", "We met today again.", "words_changed"},
      {"three line feeds in a row", "we met today. then we left.", "We met today.\n\n\nThen we left.", std::nullopt},
      {"four line feeds in a row", "we met today. then we left.", "We met today.\n\n\n\nThen we left.", "newlines"},
      {"four line feeds with blanks between", "we met today. then we left.", "We met today.\n \n\t\n \nThen we left.",
       "newlines"},
      {"a hyphenated word", "a well-known fact.", "A well-known fact.", std::nullopt},
      {"a spaced hyphen", "word - word.", "Word - word.", "dash"},
      {"a hyphen at the end", "word -", "Word -", "dash"},
      {"a bullet at a line start", "item", "- Item", std::nullopt},
      {"an indented bullet", "item", "  - Item", std::nullopt},
      {"an em dash", "we met then.", "We met \u2014 then.", "dash"},
      {"an en dash", "we met then.", "We met \u2013 then.", "dash"},
      {"three periods", "we waited. then it came.", "We waited... Then it came.", "ellipsis"},
      {"spaced periods", "we waited. then it came.", "We waited. . Then it came.", "ellipsis"},
      {"the ellipsis character", "we waited. then it came.", "We waited\u2026 Then it came.", "ellipsis"},
      {"a euro sign dropped", "it costs 5 \u20ac now.", "It costs 5 now.", "symbols_changed"},
      {"a euro sign added", "it costs 5 now.", "It costs 5 \u20ac now.", "symbols_changed"},
      {"a dollar sign added", "it costs 5 now.", "It costs $5 now.", std::nullopt},
      {"a percent sign added", "it rose 10 now.", "It rose 10% now.", std::nullopt},
      {"a line that is only a number", "we met. then we left.", "We met.\n7.\nThen we left.", "empty_list_item"},
      {"a line that is only a hyphen", "we met. then we left.", "We met.\n -\nThen we left.", "empty_list_item"},
      {"a line that is only a period", "we met. then we left.", "We met\n.\nThen we left.", std::nullopt},
      {"a lower-case word after an abbreviation's period", "thanks, e.g. the plan.", "Thanks, e.g. the plan.",
       "sentence_case"},
      {"a lower-case word after a question", "did it work? yes it did.", "Did it work? yes it did.", "sentence_case"},
      {"a lower-case accented word after a sentence end", "we met. \u00e9mile came.", "We met. \u00e9mile came.",
       "sentence_case"},
      {"a lost sentence end", "we met. then we left.", "We met, then we left.", "sentence_boundaries"},
      {"a lost question mark at the end", "did we meet?", "Did we meet", "sentence_boundaries"},
      {"a line break keeps a sentence end", "we met. then we left.", "We met\nThen we left.", std::nullopt},
      {"three of four commas lost", four_commas, "First second third fourth, fifth.", "comma_loss"},
      {"two of four commas lost", four_commas, "First second third, fourth, fifth.", std::nullopt},
      {"commas replaced by line breaks", four_commas, "First\nsecond\nthird\nfourth\nfifth.", std::nullopt},
      {"4,096 words", repeated_layout_words(4096), repeated_layout_words(4096), std::nullopt},
      {"4,097 words", repeated_layout_words(4097), repeated_layout_words(4097), "input_limit"},
      {"a heading mark", "we met.", "# We met.", "markdown"},
      {"asterisks", "we met.", "We *met*.", "markdown"},
      {"a backquote", "we met.", "We `met`.", "markdown"},
      {"two underscores", "we met.", "We __met__.", "markdown"},
      {"a quoted line", "we met.", "> We met.", "markdown"},
      {"an indented quoted line", "we met. then.", "We met.\n  > Then.", "markdown"},
      {"a greater-than sign inside a line", "we met then.", "We met > then.", std::nullopt},
      {"an empty answer", "we met.", " \n\t ", "empty_output"},
      {"an answer without words", "we met.", "!", "empty_output"},
      {"a source over 12,000 bytes", std::string(12'001, 'a'), "A", "input_limit"},
      {"an answer over 24,000 bytes", "we met.", std::string(24'001, 'a'), "input_limit"},
  };
  for (const Case& c : cases) {
    // The result is the reason for refusal, or nullopt when the answer is accepted, so one
    // comparison covers both kinds of row.
    EXPECT_EQ(validate_layout_output(c.source, c.answer, open_job()), c.reason) << c.name;
  }
}

// Uses an answer that would be accepted with an open job, so the reason can come only from the
// job. Each kind of interruption has its own reason text.
TEST(LayoutValidation, AnInterruptedJobEndsTheAlignment) {
  struct Case {
    const char* name;
    LocalJobControl job;
    std::string reason;
  };
  LocalJobControl cancelled;
  // A default job already holds a cancel flag that can be set, whereas the stop flag is supplied
  // below.
  cancelled.cancel->store(true);
  LocalJobControl stopped;
  stopped.stop = std::make_shared<std::atomic<bool>>(true);
  LocalJobControl late;
  // A budget of zero has run out by the time the validator looks at the clock, so the test need
  // not wait.
  late.deadline = job_deadline_in(std::chrono::nanoseconds(0));
  const Case cases[] = {{"cancelled", cancelled, "cancelled"},
                        {"stopped", stopped, "cleanup_stopped"},
                        {"past its deadline", late, "timeout"}};
  for (const Case& c : cases) {
    EXPECT_EQ(validate_layout_output("we met.", "We met.", c.job), c.reason) << c.name;
    // The character checks come first and need no job.
    EXPECT_EQ(validate_layout_output("we met.", "We met...", c.job), "ellipsis") << c.name;
  }
}

// Covers the two readings of a text that the validator compares: its words, lower-cased and with
// their byte offsets, and its symbols.
TEST(LayoutValidation, ReadsWordsAndSymbols) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> words;
  };
  // A number is a marker only at a line start with a period and a blank after it. "1. Spare"
  // therefore gives one word, but "1.Spare" and "1.5 litres" keep their digits, split at the
  // period. Apostrophes stay in a word only between letters, in the form they were written: the
  // straight and the curly one are not unified.
  const Case cases[] = {
      {"markers at line starts are not words", "1. Spare keys\n  12. Towels", {"spare", "keys", "towels"}},
      {"digits inside a line are words", "a 1. b", {"a", "1", "b"}},
      {"a decimal number", "1.5 litres", {"1", "5", "litres"}},
      {"a number without its space", "1.Spare", {"1", "spare"}},
      {"apostrophes inside words", "Don't rock\u2019n\u2019roll 'til", {"don't", "rock\u2019n\u2019roll", "til"}},
      {"an apostrophe at the end", "the dogs' bowls", {"the", "dogs", "bowls"}},
      {"letters beyond ASCII", "\u00c9clair \u00fcber", {"\u00e9clair", "\u00fcber"}},
  };
  for (const Case& c : cases) {
    auto words = layout_words(c.text);
    // The result holds either words or a reason, so it must be checked before the loop reads it.
    ASSERT_TRUE(words) << c.name;
    std::vector<std::string> texts;
    for (const LayoutWord& word : *words) {
      texts.push_back(word.text);
      // Offsets refer to the text as given, not to the lower-cased copy, so no word may end beyond
      // it.
      EXPECT_LE(word.end, c.text.size()) << c.name;
    }
    EXPECT_EQ(texts, c.words) << c.name;
  }
  auto placed = layout_words("1. Spare keys");
  ASSERT_TRUE(placed);
  // "1. " takes bytes 0 to 2, so the word starts at 3. The end is exclusive: 3 plus five letters
  // is 8.
  EXPECT_EQ(placed->at(0), (LayoutWord{.text = "spare", .start = 3, .end = 8}));

  EXPECT_EQ(layout_words(repeated_layout_words(4096))->size(), 4096U);
  EXPECT_EQ(layout_words(repeated_layout_words(4097)).error(), "input_limit");
  // Markers do not count toward the limit.
  std::string numbered;
  // Counting the markers would give 8,192 words, twice the limit. The text is also 4,096 × 5 =
  // 20,480 bytes long, so layout_words does not apply the 12,000-byte limit on sources itself.
  for (std::size_t k = 0; k < 4096; ++k) numbered += "1. a\n";
  EXPECT_EQ(layout_words(numbered)->size(), 4096U);

  // The symbols come back in order with nothing between them. ASCII signs and punctuation beyond
  // ASCII, such as quotation marks and dashes, are left out. This is why an added "$" or "%"
  // passes the validator above while an added or dropped euro sign is refused.
  EXPECT_EQ(layout_symbols("5 \u20ac and \u00a9, \u00abquoted\u00bb \u00bfque? $ % \u2014 \u3002 \uff01"),
            "\u20ac\u00a9");
}

TEST(LayoutValidation, SentenceEndsAndListLines) {
  // A question or exclamation mark ends a sentence by itself. A period needs a blank after it or a
  // true second argument, and a comma does not count even then.
  EXPECT_TRUE(gap_ends_sentence("? ", false));
  EXPECT_TRUE(gap_ends_sentence("!", false));
  EXPECT_TRUE(gap_ends_sentence(". ", false));
  EXPECT_FALSE(gap_ends_sentence(".", false));  // e.g. inside an abbreviation
  EXPECT_TRUE(gap_ends_sentence(".", true));
  EXPECT_FALSE(gap_ends_sentence(", ", true));

  // The last line alone decides. It counts if it starts with a hyphen and a blank or with a number
  // marker, if it ends in a colon, or if it is a bare number. Indentation and trailing blanks do
  // not matter, nor does a full sentence after the marker.
  EXPECT_TRUE(ends_in_list_or_heading_line("Intro\n- Item"));
  EXPECT_TRUE(ends_in_list_or_heading_line("Intro\n12. Item. More"));
  EXPECT_TRUE(ends_in_list_or_heading_line("Intro\nNotes:  "));
  EXPECT_TRUE(ends_in_list_or_heading_line("Intro\n  7"));
  // The list item is on an earlier line, and the last line is ordinary prose.
  EXPECT_FALSE(ends_in_list_or_heading_line("- Item\nThe end."));
  // Without a blank after it the hyphen belongs to the word and is no bullet.
  EXPECT_FALSE(ends_in_list_or_heading_line("Intro\n-Item"));
}

}  // namespace
}  // namespace murmlet::layout
