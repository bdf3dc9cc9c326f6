/*
 * Checks how a transcript is split into chunks for cleanup: which byte offsets are chosen as cuts,
 * and how much neighbouring text each chunk gets as context. A table of small texts pins exact
 * offsets, with lengths chosen so that each cut can be worked out by hand. Random transcripts then
 * check the general rules, using cut points and protected ranges that the test derives from the
 * source words and address spans rather than from the plan. Two shorter tests cover interrupted
 * jobs and the token budget limits. All offsets are bytes, and all ranges are half-open.
 */
#include "cleanup/chunk_planning.h"

#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_utf8.h"
#include "cleanup/source_words.h"
#include "structured_clean/address_edits.h"

namespace murmlet::cleanup {

// gtest finds printers by the type's namespace.
inline std::ostream& operator<<(std::ostream& out, const CleanupChunk& chunk) {
  return out << "#" << chunk.index << " [" << chunk.start << ", " << chunk.end << ") left [" << chunk.left_start << ", "
             << chunk.left_end << ") right [" << chunk.right_start << ", " << chunk.right_end << ")";
}

namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t k = 0; k < times; ++k) text += piece;
  return text;
}

// The context fields keep their defaults. The table expects this for a plan of one chunk and for a
// chunk longer than the target, such as the 601-byte one below.
CleanupChunk chunk_without_context(std::size_t index, std::size_t start, std::size_t end) {
  return {.start = start, .end = end, .index = index};
}
// Context always touches the chunk, so only its outer edges are passed in. For example (1, 400,
// 600, 304, 600) has left [304, 400) and an empty right [600, 600), as the text ends there.
CleanupChunk chunk_with_context(std::size_t index, std::size_t start, std::size_t end, std::size_t left,
                                std::size_t right) {
  return {.start = start,
          .end = end,
          .left_start = left,
          .left_end = start,
          .right_start = end,
          .right_end = right,
          .index = index};
}

TEST(ChunkPlanning, PlansCutAtSentencesAndAroundProtectedRanges) {
  // 49 words of filler (245 bytes) without a sentence end, then a spoken correction whose range
  // runs from "to" (245) to the end of "Mary." (266): the tentative cut at 254 falls inside it.
  const std::string filler = repeated("word ", 49);
  const std::string correction = filler + "to John, no, to Mary. Then we went on home and slept well there";
  const std::string sentence = repeated("ab ", 64) + "finish. ";  // 200 bytes
  // The parts are 13, 600 and 10 bytes, so the long word starts at 13 and the word after it at
  // 614. The space after the long word belongs to its chunk, making that 601 bytes.
  const std::string long_word = "hello there. " + std::string(600, 'x') + " and more.";
  const std::string euros = repeated("\u20AC\u20AC\u20AC ", 60);  // 10 bytes a word, 600 bytes
  // An empty error means a plan is expected and chunks is compared; otherwise only the message is.
  struct Case {
    std::string name;
    std::string text;
    std::size_t target;
    std::size_t context;
    std::vector<CleanupChunk> chunks;
    std::string error = "";
  };
  // With the correction, forward means 267, the next word start after "Mary.". That is within 256
  // + 96 = 352 and is taken; with no context the limit is 256, so the cut goes back to 245. In the
  // euro rows a context of 95 puts the right edge of the first chunk at 345, inside the character
  // at 343, so it moves back to 343. The left edge of the second, 155, moves forward to 156. Both
  // edges shrink the context and never widen it.
  const Case cases[] = {
      {"only spaces", "     ", 512, 96, {chunk_without_context(0, 0, 5)}},
      {"an empty text", "", 512, 96, {}, "Chunk partition has a gap, overlap or out-of-bounds span."},
      {"300 bytes with target 512", repeated("abcd ", 60), 512, 96, {chunk_without_context(0, 0, 300)}},
      {"three sentences of 200 bytes",
       repeated(sentence, 3),
       512,
       96,
       {chunk_with_context(0, 0, 400, 0, 496), chunk_with_context(1, 400, 600, 304, 600)}},
      {"a 600-byte word alone",
       long_word,
       512,
       96,
       {chunk_with_context(0, 0, 13, 0, 109), chunk_without_context(1, 13, 614),
        chunk_with_context(2, 614, 623, 518, 623)}},
      {"a correction under the cut moves the cut forward within target + context",
       correction,
       256,
       96,
       {chunk_without_context(0, 0, 267), chunk_with_context(1, 267, correction.size(), 171, correction.size())}},
      {"a correction under the cut moves the cut back when forward passes the limit",
       correction,
       256,
       0,
       {chunk_with_context(0, 0, 245, 0, 245), chunk_with_context(1, 245, correction.size(), 245, correction.size())}},
      {"a protected range reaching the last segment moves the cut back",
       filler + "to John, no, to Mary.",
       256,
       96,
       {chunk_with_context(0, 0, 245, 0, 266), chunk_with_context(1, 245, 266, 149, 266)}},
      {"context edges inside multi-byte characters",
       euros,
       256,
       95,
       {chunk_with_context(0, 0, 250, 0, 343), chunk_with_context(1, 250, 500, 156, 593),
        chunk_with_context(2, 500, 600, 406, 600)}},
      {"target 100 acts as 256",
       euros,
       100,
       95,
       {chunk_with_context(0, 0, 250, 0, 343), chunk_with_context(1, 250, 500, 156, 593),
        chunk_with_context(2, 500, 600, 406, 600)}},
      {"a line end is a good cut",
       repeated("ab ", 50) + "line\n" + repeated("cd ", 100),
       256,
       0,
       {chunk_with_context(0, 0, 155, 0, 155), chunk_with_context(1, 155, 410, 155, 410),
        chunk_with_context(2, 410, 455, 410, 455)}},
  };
  const LocalJobControl job;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_cleanup_chunks(c.text, job, c.target, c.context);
    // Failing rows leave the loop body here, before the plan is dereferenced.
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    EXPECT_EQ(*plan, c.chunks);
  }
}

TEST(ChunkPlanning, InterruptsEndThePlanWithTheJobsMessage) {
  // Long enough to need many chunks, and full of corrections and quotes, so there is real planning
  // work to interrupt.
  const std::string text = repeated("to Paris, no, to Rome. \"quoted words\" here ", 40);
  LocalJobControl cancelled;
  cancelled.cancel->store(true);
  auto plan = plan_cleanup_chunks(text, cancelled, 256, 96);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message, "Local generation cancelled.");

  LocalJobControl past_deadline;
  // A deadline of zero from now has already come when planning starts. The job is a new one, so
  // the cancel flag set above cannot answer first.
  past_deadline.deadline = job_deadline_in(std::chrono::nanoseconds(0));
  plan = plan_cleanup_chunks(text, past_deadline, 256, 96);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().message, "Local cleanup reached its deadline.");
}

TEST(ChunkPlanning, TokenBudgetClamp) {
  struct Case {
    std::size_t value, upper, clamped;
  };
  // The floor is 256 and the cap is the given upper bound: 255 rises to 256, 600 passes unchanged,
  // and 5000 drops to 1000. In the last row floor and cap are equal, leaving 256 as the one
  // possible answer.
  for (const Case& c :
       {Case{0, 1000, 256}, Case{255, 1000, 256}, Case{600, 1000, 600}, Case{5000, 1000, 1000}, Case{5000, 256, 256}}) {
    EXPECT_EQ(clamp_token_budget(c.value, c.upper), c.clamped) << c.value << " in [256, " << c.upper << "]";
  }
}

// A transcript of random words with the constructs the plan must keep whole, and the byte ranges
// of the corrections it put in (each exactly its protected range: the repair ends in a full stop).
struct GeneratedTranscript {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> corrections;
};

// The generator is taken by reference, so successive calls continue one sequence and give
// different texts. The words mix one-, two- and three-byte characters, so that context edges can
// land inside a character.
GeneratedTranscript generate_transcript(std::mt19937& random, std::size_t pieces) {
  static const std::vector<std::string> kWords = {"we",     "went",  "home",  "later",  "the",     "meeting",
                                                  "report", "café",  "naïve", "Zürich", "\u20AC5", "日本語",
                                                  "plan",   "today", "ok",    "x86",    "iPhone",  "budget"};
  GeneratedTranscript out;
  // Gives 0 to n - 1, so n must not be zero.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (std::size_t k = 0; k < pieces; ++k) {
    // The separator goes in before the piece, so the start recorded for a correction below is that
    // of its first word and not of the space.
    if (!out.text.empty()) out.text += pick(12) == 0 ? "\n" : " ";
    // Seven of the twenty values give a special piece or a sentence end; the other thirteen give a
    // plain word.
    switch (pick(20)) {
      case 0: {
        const std::size_t start = out.text.size();
        out.text += "to Paris, no, to Rome.";
        out.corrections.push_back({start, out.text.size()});
        break;
      }
      case 1: out.text += "\"a quoted run of words\""; break;
      case 2: out.text += "`code span here`"; break;
      case 3: out.text += "maybe email me at ann at example dot com"; break;
      // 300 to 699 bytes without a break. This is always over the 256-byte minimum size, and
      // sometimes over 512 + 96 = 608, which forces chunks that pass the limit.
      case 4: out.text += std::string(300 + pick(400), 'y'); break;
      case 5: out.text += kWords[pick(kWords.size())] + "."; break;
      case 6: out.text += kWords[pick(kWords.size())] + "?"; break;
      default: out.text += kWords[pick(kWords.size())]; break;
    }
  }
  return out;
}

TEST(ChunkPlanning, RandomTranscriptsArePartitionedWithoutCuttingProtectedRanges) {
  std::mt19937 random(20251219);
  const LocalJobControl job;
  // The texts grow from 40 pieces to 748, so both short and long plans occur.
  for (int round = 0; round < 60; ++round) {
    const GeneratedTranscript transcript = generate_transcript(random, 40 + static_cast<std::size_t>(round) * 12);
    const std::string& text = transcript.text;
    const auto words = split_source_words(text).value();
    // Where a chunk may end: a word start that does not continue a literal run, or the end.
    std::vector<std::size_t> segment_starts;
    // Starts at the second word, since a cut before the first would leave nothing in front of it.
    // Words come in text order, which leaves the list sorted for the binary search below.
    for (std::size_t k = 1; k < words.size(); ++k) {
      if (!(words[k].literal && words[k - 1].literal)) segment_starts.push_back(words[k].start);
    }
    std::vector<std::pair<std::size_t, std::size_t>> must_hold = transcript.corrections;
    // Held by name: a range-for over value() of a temporary result reads it after it is gone.
    const std::vector<PreservedSpan> addresses = find_preserved_address_spans(text, InterruptCheck{}).value();
    for (const PreservedSpan& span : addresses) must_hold.push_back({span.start, span.end});
    for (std::size_t k = 0; k < words.size(); ++k) {
      // Neighbouring pairs are enough to hold a longer run: for literal words a, b, c the ranges
      // a-b and b-c overlap, so each inner boundary lies inside one of them.
      if (words[k].literal && k + 1 < words.size() && words[k + 1].literal) {
        must_hold.push_back({words[k].start, words[k + 1].end});
      }
    }

    for (const auto& [target, context] : {std::pair<std::size_t, std::size_t>{100, 0}, {512, 96}, {1200, 132}}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", target " << target << ", context " << context);
      auto plan = plan_cleanup_chunks(text, job, target, context);
      ASSERT_TRUE(plan.has_value()) << plan.error().message;
      // Repeats the planner's minimum: a target of 100 is planned as 256, and the limits below
      // must be measured against that.
      const std::size_t size = std::max<std::size_t>(target, 256);
      std::size_t expected_start = 0;
      for (const CleanupChunk& chunk : *plan) {
        SCOPED_TRACE(::testing::Message() << chunk);
        // Each chunk starts where the one before ended. With the check after the loop that the
        // last one ends at the text's end, this proves there is no gap or overlap.
        ASSERT_EQ(chunk.start, expected_start);
        ASSERT_GT(chunk.end, chunk.start);
        expected_start = chunk.end;
        // Counts cut points strictly inside the chunk. None means it is one unbreakable segment,
        // the one kind allowed to be longer than the limit.
        auto inner_starts =
            std::ranges::count_if(segment_starts, [&](std::size_t at) { return at > chunk.start && at < chunk.end; });
        if (chunk.end - chunk.start > size + context) {
          EXPECT_EQ(inner_starts, 0) << "only a single segment may pass target + context";
        }
        if (chunk.end != text.size()) {
          EXPECT_TRUE(std::ranges::binary_search(segment_starts, chunk.end)) << "a cut at a segment start";
          for (const auto& [from, to] : must_hold) {
            // Both comparisons are strict, because a cut exactly at either end of a range leaves
            // it whole.
            if (from < chunk.end && chunk.end < to) {
              // Allowed only when the chunk's first segment already reaches into the range.
              auto legal =
                  std::ranges::count_if(segment_starts, [&](std::size_t at) { return at > chunk.start && at <= from; });
              EXPECT_EQ(legal, 0) << "cut inside [" << from << ", " << to << ") although a cut before it existed";
            }
          }
        }
        // Both ends at zero mark a chunk without context. Testing left_end alone would not do,
        // since the first chunk has a left_end of zero even when it has context on its right.
        if (chunk.left_end != 0 || chunk.right_end != 0) {
          EXPECT_EQ(chunk.left_end, chunk.start);
          EXPECT_EQ(chunk.right_start, chunk.end);
          EXPECT_TRUE(is_char_boundary(text, chunk.left_start));
          EXPECT_TRUE(is_char_boundary(text, chunk.right_end));
          // The offsets are unsigned, so a left_start beyond the chunk's start would wrap to a
          // huge number and fail here too.
          EXPECT_LE(chunk.start - chunk.left_start, context);
          EXPECT_LE(chunk.right_end - chunk.end, context);
          // Moved inward by less than one character (at most four bytes) from the full context.
          EXPECT_LT(chunk.left_start, chunk.start - std::min(context, chunk.start) + 4);
          // The 4 is added to right_end rather than taken from the other side, which avoids
          // wrapping below zero. For the 345 that moved back to 343 in the table, 347 > 345 holds.
          EXPECT_GT(chunk.right_end + 4, std::min(text.size(), chunk.end + context));
        }
      }
      EXPECT_EQ(expected_start, text.size());
    }
  }
}

}  // namespace
}  // namespace murmlet::cleanup
