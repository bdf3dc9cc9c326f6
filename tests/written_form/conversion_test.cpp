#include "written_form/conversion.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "support/written_form_classes.h"
#include "written_form/numbers.h"
#include "written_form/spoken_forms.h"

namespace murmlet {
namespace {

struct ConversionCase {
  std::string name;
  std::string span;
  WrittenFormClass span_class;
  std::string before;
  std::string after;
  std::optional<std::string> written;
};

using testing::kCardinal;
using testing::kDecimal;
using testing::kMagnitude;
using testing::kModel;
using testing::kMoney;
using testing::kNothing;
using testing::kYear;

TEST(ToWrittenForm, KeepsMarksGuardsRangesAndEffortPhrasesAndReadsEveryFormBack) {
  const std::string padded = "twenty five" + std::string(kMaxWrittenFormSpanBytes - 11, ' ');
  const ConversionCase cases[] = {
      {"brackets and a comma kept", "(twenty five),", kCardinal, "", "", "(25),"},
      {"curly quotes kept",
       "\xE2\x80\x9C"
       "five hundred\xE2\x80\x9D",
       kCardinal, "", "",
       "\xE2\x80\x9C"
       "500\xE2\x80\x9D"},
      {"straight quotes and white space kept", " \"twenty five\" ", kCardinal, "", "", " \"25\" "},
      {"exactly the byte limit", padded, kCardinal, "", "", "25" + std::string(kMaxWrittenFormSpanBytes - 11, ' ')},
      {"one byte over the limit", padded + " ", kCardinal, "", "", kNothing},
      {"empty span", "", kCardinal, "", "", kNothing},
      {"only marks", ". (", kCardinal, "", "", kNothing},
      // The upper end of a range that begins before the span, and the lower end of one that goes on.
      {"upper end of a range", "ten dollars", kMoney, "from five to", "", kNothing},
      {"same amount without the range", "ten dollars", kMoney, "from", "", "$10"},
      {"lower end of a range", "twenty five", kCardinal, "", "to ten dollars", kNothing},
      {"to that starts no range", "twenty five", kCardinal, "", "to the shop", "25"},
      {"after a scale word", "twelve", kCardinal, "a thousand to", "", kNothing},
      {"years have no range guard", "nineteen eighty four", kYear, "from five to", "", "1984"},
      // "extra high" is an effort phrase cut by the span's end, not the tier Astra.
      {"extra before high", "gpt six point one extra", kModel, "", "high medium", kNothing},
      {"extra before another word", "gpt six point one extra", kModel, "", "low", "GPT-6.1 Astra"},
      {"model name", "gpt six point one sol", kModel, "we use", "today", "GPT-6.1 Sol"},
      {"model name that stays", "claude", kModel, "", "", kNothing},
      // The grammars give "500" and "2 millionK", which do not read back as the spoken words.
      {"decimal refused by the read-back", "point five thousand", kDecimal, "", "", kNothing},
      {"magnitude refused by the read-back", "two million k", kMagnitude, "", "", kNothing},
  };
  for (const ConversionCase& c : cases) {
    EXPECT_EQ(to_written_form(c.span, c.span_class, c.before, c.after), c.written) << c.name;
  }
}

// The refusals above come from the read-back, not from the grammar: it does give a form.
TEST(ToWrittenForm, GrammarFormsThatTheReadBackRefusesExist) {
  const SpanWordList decimal = span_words("point five thousand");
  EXPECT_EQ(convert_spoken_numbers(decimal, kDecimal, "", "", "point five thousand"), "500");
  const SpanWordList magnitude = span_words("two million k");
  EXPECT_EQ(convert_spoken_numbers(magnitude, kMagnitude, "", "", "two million k"), "2 millionK");
}

}  // namespace
}  // namespace murmlet
