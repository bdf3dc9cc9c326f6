/*
 * Tests the rules for warnings and segments first, then stream sessions against a fake worker
 * process. FakeSession launches that process with a plan of answers, loads a model and hands the
 * connection to a Recognizer; a stream begun on it takes audio and is used up by finish or reset.
 * The fake logs its requests, so a test can check what was sent as well as what came back. A
 * session that is lost, cancelled or reset leaves the connection without a worker.
 */
#include "recognition/recognition_stream.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "recognition/shared/stream_rules.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(RecognitionWarnings, MergeDropsDuplicatesAndCollapsesAfter63) {
  std::vector<std::string> warnings = {"first", "second"};
  merge_recognition_warnings(warnings, {"second", "third", "first", "third"});
  EXPECT_EQ(warnings, (std::vector<std::string>{"first", "second", "third"}));

  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("warning " + std::to_string(i));
  std::vector<std::string> merged;
  // Of seventy distinct warnings the first 63 fill indexes 0 to 62 as they are; the 64th becomes
  // the notice at index 63 and the rest vanish into it.
  merge_recognition_warnings(merged, many);
  // A full list stays as it is whether the next warning is known, new or the notice itself.
  merge_recognition_warnings(merged, {"warning 3", "later", std::string(kRecognitionWarningsCollapsed)});
  ASSERT_EQ(merged.size(), 64u);
  EXPECT_EQ(merged[62], "warning 62");
  EXPECT_EQ(merged[63], kRecognitionWarningsCollapsed) << "the 64th distinct warning collapses";
  EXPECT_EQ(std::ranges::count(merged, std::string(kRecognitionWarningsCollapsed)), 1);
}

TEST(RecognitionSegments, JoinByStartThenIdSkippingEmptyTexts) {
  SegmentMap segments;
  // Segments 3 and 7 share a start of 1.0 s, so the id decides between them. Segment 9 starts
  // first but has no text, so it must not leave a leading space in the joined result.
  segments[5] = Segment{.id = 5, .start_seconds = 2.0f, .text = "five"};
  segments[7] = Segment{.id = 7, .start_seconds = 1.0f, .text = "seven"};
  segments[3] = Segment{.id = 3, .start_seconds = 1.0f, .text = "three"};
  segments[9] = Segment{.id = 9, .start_seconds = 0.5f, .text = ""};
  EXPECT_EQ(join_segment_text(segments), "three seven five");
  // The segment's own spaces are kept, so together with the joining one two stand before the word.
  segments[4] = Segment{.id = 4, .start_seconds = 3.0f, .text = " spaced "};
  EXPECT_EQ(join_segment_text(segments), "three seven five  spaced ");
  std::vector<std::uint64_t> order;
  for (const Segment& segment : ordered_segments(segments)) order.push_back(segment.id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{9, 3, 7, 5, 4}));

  CollectedStreamResult complete = collect_stream_result(segments);
  EXPECT_FALSE(complete.unfinished);
  EXPECT_TRUE(complete.warnings.empty());
  // One incomplete segment marks the whole result unfinished and adds the warning, yet no text is
  // held back.
  segments[5].complete = false;
  CollectedStreamResult unfinished = collect_stream_result(segments);
  EXPECT_TRUE(unfinished.unfinished);
  EXPECT_EQ(unfinished.warnings, (std::vector<std::string>{std::string(kUnfinishedSegmentWarning)}));
  EXPECT_EQ(unfinished.text, "three seven five  spaced ");
}

// ---- Worker sessions against the fake worker ------------------------------------------------

struct FakeSession {
  TempDir temp;
  std::atomic<bool> cancel{false};
  // Declared last and so destroyed first, while the cancel flag and the log folder still exist.
  Recognizer recognizer;

  // The plan's entries answer the requests in order, so the first goes to Load and the second to
  // Begin.
  explicit FakeSession(const std::string& plan) {
    auto& connection = recognizer.connection;
    connection.model_root = "/models";
    connection.model_id = "model-a";
    auto worker = launch_recognition_worker(
        platform::ChildLaunch{
            .program = FAKE_RECOGNITION_WORKER_BINARY,
            .extra_environment = {{"FAKE_RECOGNITION_PLANS", plan}, {"FAKE_RECOGNITION_LOG", (temp / "log").native()}}},
        cancel);
    EXPECT_TRUE(worker) << worker.error().message;
    // The expectation above does not stop the constructor, so a failed launch has to return before
    // the worker is used; the connection then has none.
    if (!worker) return;
    EXPECT_TRUE(send_worker_request(*worker, 0, LoadOperation{.root = "/models", .model = "model-a"}, cancel, 240));
    connection.worker = std::move(*worker);
  }
  WorkerConnection& connection() { return recognizer.connection; }
  std::vector<std::string> requests() {
    std::vector<std::string> lines;
    std::ifstream log(temp / "log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
};

TEST(WorkerSessionStream, SendsBoundedCleanChunksAndFinishesWithTheWorkersResult) {
  FakeSession fake("reply,reply,text:so far,reply,reply,reply");
  auto stream = begin_recognition_stream(fake.recognizer, fake.cancel);
  ASSERT_TRUE(stream) << stream.error().message;
  const std::uint64_t session = stream->session_id;
  // The 40,000 samples go out as 16,384, 16,384 and 7,232. The altered ones sit at chunk edges
  // because the log shows a chunk's first and last value: NaN and infinity become 0, 1.5 becomes 1
  // and -7 becomes -1.
  std::vector<float> samples(40'000, 0.25f);
  samples[0] = std::numeric_limits<float>::quiet_NaN();
  samples[16'384] = 1.5f;
  samples.back() = -std::numeric_limits<float>::infinity();
  samples[32'768] = -7.0f;
  ASSERT_TRUE(push_recognition_audio(*stream, samples, 48'000));
  // These rates are refused before anything is sent, so the log below has no Audio line for them;
  // 384,000 itself passes.
  for (std::uint32_t rate : {0u, 384'001u}) {
    EXPECT_EQ(push_recognition_audio(*stream, samples, rate).error().message, "Invalid input sample rate.");
  }
  ASSERT_TRUE(push_recognition_audio(*stream, std::vector<float>{1.0f}, 384'000));
  // The text "so far" answered the first chunk and was replaced by the empty texts of the later
  // ones.
  auto interim = update_recognition_stream(*stream);
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "");  // the last Text answer, the usual empty one
  auto result = finish_recognition_stream(std::move(*stream));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "finished");
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Complete);
  const std::string s = std::to_string(session);
  EXPECT_EQ(fake.requests(),
            (std::vector<std::string>{"Load 0", "Begin " + s, "Audio " + s + " 16384 0 0.25 48000",
                                      "Audio " + s + " 16384 1 0.25 48000", "Audio " + s + " 7232 -1 0 48000",
                                      "Audio " + s + " 1 1 1 384000", "Finish " + s}));
  EXPECT_TRUE(fake.connection().worker) << "a finished stream keeps its worker for the next one";
}

TEST(WorkerSessionStream, AWorkerLostMidStreamEndsInTheInterruptedResult) {
  // The fake exits on its fourth request, the second Audio, after answering the first with "hello
  // there".
  FakeSession fake("reply,reply,text:hello there,exit:70");
  auto stream = begin_recognition_stream(fake.recognizer, fake.cancel);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(push_recognition_audio(*stream, std::vector<float>(100, 0.1f), 16'000));
  EXPECT_EQ(stream_committed_seconds(*stream), std::nullopt);
  // The loss is kept in the stream and not returned here; it comes out at finish as Incomplete,
  // with a warning and the last text received.
  ASSERT_TRUE(push_recognition_audio(*stream, std::vector<float>(100, 0.1f), 16'000))
      << "worker failures never surface";
  EXPECT_FALSE(fake.connection().worker) << "the worker is torn down";
  ASSERT_TRUE(push_recognition_audio(*stream, std::vector<float>(100, 0.1f), 16'000)) << "later audio is dropped";
  auto result = finish_recognition_stream(std::move(*stream));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "hello there");
  EXPECT_EQ(result->completeness, RecognitionCompleteness::Incomplete);
  EXPECT_EQ(result->warnings, (std::vector<std::string>{std::string(kRecognitionInterruptedWarning)}));
  EXPECT_EQ(fake.requests().size(), 4u) << "Load, Begin and two Audio; nothing after the loss";
}

TEST(WorkerSessionStream, ResetOfAnUnfinishedStreamTearsTheWorkerDown) {
  FakeSession fake("reply,reply");
  auto stream = begin_recognition_stream(fake.recognizer, fake.cancel);
  ASSERT_TRUE(stream);
  reset_recognition_stream(std::move(*stream));
  EXPECT_FALSE(fake.connection().worker);
  // Without a worker a stream request sends nothing.
  EXPECT_EQ(send_stream_request(fake.connection(), 1, BeginOperation{}, fake.cancel).error().message,
            "Recognition worker is unavailable.");
}

TEST(WorkerSessionStream, BeginWithoutARetryLeftFailsAndKeepsNoWorker) {
  FakeSession fake("reply,error");
  // With the flag set the retry counts as spent, so the error on Begin ends the attempt.
  fake.connection().load_retried = true;
  auto stream = begin_recognition_stream(fake.recognizer, fake.cancel);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "Recognition retry exhausted before the stream began.");
  EXPECT_FALSE(fake.connection().worker);
  EXPECT_FALSE(fake.connection().load_retried) << "a begin clears the flag";
}

TEST(WorkerSessionStream, ACancelledStreamReportsItFromEveryOperation) {
  FakeSession fake("reply,reply");
  auto stream = begin_recognition_stream(fake.recognizer, fake.cancel);
  ASSERT_TRUE(stream);
  // The stream was begun with this flag and watches it, so setting it now reaches the calls below
  // although none of them takes it.
  fake.cancel.store(true);
  EXPECT_EQ(push_recognition_audio(*stream, std::vector<float>(10, 0.0f), 16'000).error().message,
            "Recognition cancelled.");
  EXPECT_EQ(update_recognition_stream(*stream).error().message, "Recognition cancelled.");
  EXPECT_EQ(finish_recognition_stream(std::move(*stream)).error().message, "Recognition cancelled.");
  EXPECT_FALSE(fake.connection().worker);
}

TEST(WorkerSessionStream, TextRepliesReplaceTheTextState) {
  WorkerConnection connection{.model_id = "model-a"};
  WorkerSessionStream stream{.session_id = 3, .connection = &connection};
  ASSERT_TRUE(apply_worker_text_reply(
      stream, TextReply{.raw = "one", .original_text = "won", .warnings = {"w"}, .committed_seconds = 1.5f}));
  EXPECT_TRUE(stream.first_result);
  EXPECT_EQ(stream.committed_seconds, 1.5f);
  // A reply is a whole state and not a change to the last one: what it leaves out is cleared, so
  // the warning and the 1.5 s do not survive.
  ASSERT_TRUE(apply_worker_text_reply(stream, TextReply{.raw = "two"}));
  EXPECT_EQ(stream.raw_text, "two");
  EXPECT_EQ(stream.original_text, std::nullopt);
  EXPECT_TRUE(stream.warnings.empty());
  EXPECT_EQ(stream.committed_seconds, std::nullopt);
  EXPECT_EQ(apply_worker_text_reply(stream, AckReply{}).error().message, "Unexpected recognition response.");
}

}  // namespace
}  // namespace murmlet
