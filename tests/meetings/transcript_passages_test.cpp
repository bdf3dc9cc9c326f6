/*
 * Checks how the text of a stored transcript is split back into passages with a label, a text, an
 * optional timecode and a side. The same reader takes timecoded or labelled blocks, JSON and
 * tab-separated columns, and the table holds examples of each next to near misses. Text in which
 * no such shape is found gives no value at all rather than an empty list, so a caller can tell
 * prose from a transcript.
 */
#include "meetings/transcript_passages.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace murmlet {
namespace {

// The side defaults to unknown because a name such as "Speaker 1" does not tell which side spoke.
// Cases with "You" or "Other speakers" pass the side they expect.
TranscriptPassage passage(std::string label, std::string text, std::optional<std::string> timecode,
                          SpeakerSide side = SpeakerSide::Unknown) {
  return TranscriptPassage{std::move(label), std::move(text), std::move(timecode), side};
}

// Wraps one valid passage in the given number of arrays. With 1 it is an ordinary list and is
// read, with 200 the same passage is refused, so the depth alone makes the difference.
std::string nested_json(int levels) {
  std::string text(static_cast<std::size_t>(levels), '[');
  text += R"({"speaker":"You","timecode":"0:01","text":"deep"})";
  text += std::string(static_cast<std::size_t>(levels), ']');
  return text;
}

TEST(ReadTranscriptPassages, ReadsEachShapeOfAStoredTranscript) {
  using Passages = std::optional<std::vector<TranscriptPassage>>;
  const SpeakerSide local = SpeakerSide::Local;
  const SpeakerSide remote = SpeakerSide::Remote;
  struct Case {
    const char* name;
    std::string text;
    Passages passages;
  };
  // What counts as a label depends on the rest. "Agenda:" beside a timed block stays in the text
  // of a passage labelled "Transcript", while "Note:" among untimed paragraphs leaves the whole
  // text unread. In a table, rows of one side are joined until the other side speaks: 0:01 and
  // 0:04 become one passage at 0:01. A first cell that is no time costs the row its timecode, not
  // its text. In JSON, 65.9 s is cut to 1:05, entries without text are skipped, and a side of
  // "you" makes "Ana" local.
  const Case cases[] = {
      {"two timecoded speaker blocks", "[0:05] Speaker 1: Hello there.\n\n[1:02:03] Speaker 2: Hi,\nhow are you?",
       std::vector{passage("Speaker 1", "Hello there.", "0:05"), passage("Speaker 2", "Hi,\nhow are you?", "1:02:03")}},
      {"plain paragraphs", "We met today.\n\nNote: the budget is fine.", std::nullopt},
      {"JSON without speakers or times", R"([{"text":"one"},{"text":"two"}])", std::nullopt},
      {"JSON object with segments",
       R"({"segments":[{"speaker":"Other speakers","startSeconds":65.9,"text":"Hi"},{"nothing":1},{"text":"Bye","side":"you","speaker":"Ana"}]})",
       std::vector{passage("Other speakers", "Hi", "1:05", remote), passage("Ana", "Bye", std::nullopt, local)}},
      {"JSON nested deeper than the reader's limit", nested_json(200), std::nullopt},
      {"JSON nested within the limit", nested_json(1), std::vector{passage("You", "deep", "0:01", local)}},
      {"column header in any case with spaces around its cells",
       "  Time \t OTHER speakers\tMicrophone \n0:01\tHello from afar\tHi from here\nnot a time\tLate reply",
       std::vector{passage("Other speakers", "Hello from afar", "0:01", remote),
                   passage("You", "Hi from here", "0:01", local),
                   passage("Other speakers", "Late reply", std::nullopt, remote)}},
      {"a fourth header cell is no column table", "Time\tOther speakers\tMicrophone\tNotes\n0:01\tHello\tHi\tx",
       std::nullopt},
      {"two rows of the other side join under the first timecode",
       "Time\tOther speakers\tMicrophone\n0:01\tFirst part\t\n0:04\tsecond part\t\n0:09\t\tMine",
       std::vector{passage("Other speakers", "First part second part", "0:01", remote),
                   passage("You", "Mine", "0:09", local)}},
      {"CRLF line ends", "[0:01] You: Hello\r\n\r\n[0:02] Other speakers: Hi\r\n",
       std::vector{passage("You", "Hello", "0:01", local), passage("Other speakers", "Hi", "0:02", remote)}},
      {"an untimed block with an ordinary word before the colon", "[0:01] You: Yes\n\nAgenda: budget and hiring",
       std::vector{passage("You", "Yes", "0:01", local),
                   passage("Transcript", "Agenda: budget and hiring", std::nullopt)}},
      {"a timed name with a curly apostrophe", "[1:05] Mary O\u2019Brien: We ship Friday.",
       std::vector{passage("Mary O\u2019Brien", "We ship Friday.", "1:05")}},
      {"a timed lower-case phrase stays a transcript passage", "[1:05] the plan was: ship it",
       std::vector{passage("Transcript", "the plan was: ship it", "1:05")}},
      {"speaker and two digits without a time", "speaker 12: Hello\n\nSPEAKER 3:Bye",
       std::vector{passage("speaker 12", "Hello", std::nullopt), passage("SPEAKER 3", "Bye", std::nullopt)}},
      {"speaker and three digits is prose", "speaker 123: Hello", std::nullopt},
      {"the two sides' own labels", "You: Morning.\n\nOther speakers: Morning to you.",
       std::vector{passage("You", "Morning.", std::nullopt, local),
                   passage("Other speakers", "Morning to you.", std::nullopt, remote)}},
      {"a bracket that holds no timecode", "[note] Ana Lopez: hi", std::nullopt},
      {"five words are no name", "[0:01] One Two Three Four Five: hi",
       std::vector{passage("Transcript", "One Two Three Four Five: hi", "0:01")}},
      {"only white space", " \n\t\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Compares the optional as a whole, so a refused text and an empty list of passages would not
    // pass for each other.
    EXPECT_EQ(read_transcript_passages(c.text), c.passages) << c.name;
  }
}

}  // namespace
}  // namespace murmlet
