// Meeting tracks recognised by an OpenRouter speech model, against the fake OpenRouter on
// 127.0.0.1: the chunks are read back from the recorded request bodies (the attachment decoded,
// its samples counted), and each answer shape the model may send is scripted.
#include "meetings/cloud_transcription.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "ai/openrouter_client.h"
#include "base/process_slot.h"
#include "json/json.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/wav_fixture.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// Serves both as the route the fake answers and as the filter in bodies(), which compares the
// request target for equality, so any other request the server records is left out of the chunk
// counts.
constexpr std::string_view kChatPath = "/api/v1/chat/completions";
constexpr std::string_view kSpeechModel = "v/listen";
constexpr std::string_view kKey = "sk-or-v1-cloud0123456789";
constexpr std::uint32_t k16k = 16'000;

// Gathers six bits a character and emits a byte whenever eight are pending: "TWFu" gives 19, 22, 5
// and 46, which regroup into the three bytes of "Man". It ends at the first character outside the
// alphabet, normally the "=" padding, and drops the leftover bits.
std::string decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) break;
    // Bits already emitted are never cleared. They drift up and fall off the top of the unsigned
    // word, which is why the byte is masked with 0xFF below. At most 12 bits are pending at once,
    // so none still needed is lost.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

// Goes through the JSON writer rather than string pasting, so content with line breaks or quotes
// is escaped properly.
std::string chat_answer(std::string_view content, std::string_view reason = "stop") {
  return json::Value{{"choices", json::Value::array({json::Value{{"finish_reason", reason},
                                                                 {"message", json::Value{{"content", content}}}}})}}
      .dump();
}

// A 440 Hz sine whose level stays the same throughout: 100 ms holds 44 whole cycles, so no stretch
// of that length is quieter than another. The product is already floating point when it is divided
// by k16k, so no integer division flattens the wave.
double tone(std::uint64_t frame) { return 0.4 * std::sin(2 * std::numbers::pi * 440.0 * frame / k16k); }

// The fake OpenRouter and the client's settings pointing at it.
struct CloudSpeech {
  // The order of these members matters, because each initializer uses the ones above it: the
  // certificates are written under temp, the server needs the certificates, and fake_settings()
  // reads the server's port and the authority file.
  testing::TempDir temp;
  testing::TestCertificates certificates = testing::make_test_certificates(temp.path(), {"localhost"});
  testing::HttpsTestServer server{certificates};
  ScopedSlotValue<OpenRouterSettings> settings{openrouter_settings_slot(), fake_settings()};
  std::atomic<bool> cancel{false};

  OpenRouterSettings fake_settings() const {
    OpenRouterSettings chosen;
    chosen.api_base = fmt::format("https://127.0.0.1:{}", server.port());
    // The .invalid domain is reserved and never resolves, so this origin can only be a label.
    chosen.maker_origin = "https://maker.example.invalid";
    chosen.certificate_authority_file = certificates.authority_file.string();
    return chosen;
  }
  // The answer to the n-th chunk request, counting from 0.
  void answer(std::function<ScriptedResponse(std::size_t)> respond) {
    // respond is copied into the handler because the handler runs after answer() has returned.
    // What the callers' lambdas capture by reference must still outlive the requests.
    server.route("POST", std::string(kChatPath),
                 [this, respond](const RecordedRequest&) { return respond(answered.fetch_add(1)); });
  }
  // Writes a mono 16 kHz file from a function of the frame index; the channel argument is dropped
  // because there is only one. The name is fixed, so a fixture has one track at a time.
  fs::path track(std::uint64_t frames, const std::function<double(std::uint64_t)>& sample) {
    const fs::path path = temp / "track.wav";
    testing::write_generated_wav_file(path, k16k, 1, frames,
                                      [&](std::uint64_t frame, std::uint16_t) { return sample(frame); });
    return path;
  }
  Result<RecognitionResult> transcribe(const fs::path& path) {
    return transcribe_meeting_track_with_openrouter(kSpeechModel, kKey, path, cancel);
  }
  std::vector<json::Value> bodies() const {
    std::vector<json::Value> found;
    for (const RecordedRequest& request : server.requests()) {
      if (request.target == kChatPath) found.push_back(json::Value::parse(request.body));
    }
    return found;
  }
  // The samples of each request's WAV attachment.
  std::vector<std::size_t> chunk_samples() const {
    std::vector<std::size_t> counts;
    for (const json::Value& body : bodies()) {
      // Content part 0 is the instruction text and part 1 is the audio.
      const std::string wav =
          decode_base64(body["messages"][0]["content"][1]["input_audio"]["data"].get<std::string>());
      // A 44-byte header comes before 16-bit mono samples, so a full 30 s chunk of 960,044 bytes
      // counts as 480,000 samples. The body test below checks that header layout.
      counts.push_back((wav.size() - 44) / 2);
    }
    return counts;
  }

  // fetch_add returns the value before the increment, so the first request gets 0 and later ones
  // are numbered in order of arrival, whichever thread serves them.
  std::atomic<std::size_t> answered{0};
};

// Checks where the audio is cut through the sample count of each request, and where the text lands
// through the segment times. The two are separate because a silent chunk sends no request but
// still takes up time in the track.
TEST(CloudTrackTranscription, CutsChunksAtTheirQuietMomentAndSendsOnlyAudibleOnes) {
  struct Case {
    const char* name;
    std::uint64_t frames;
    std::function<double(std::uint64_t)> sample;
    // Samples expected in each request, in order; chunks that are not sent have no entry.
    std::vector<std::size_t> chunks;
    // Start and end in seconds of each expected segment, measured from the start of the track.
    std::vector<std::pair<float, float>> times;
  };
  // At 16,000 samples a second, 65 s is 1,040,000 samples: two chunks of 480,000 and a rest of
  // 80,000. In the second case samples 470,400 to 472,000 are silent, which is 29.4 to 29.5 s, and
  // the cut falls at the end of that gap, leaving 640,000 - 472,000 = 168,000. In the last case
  // the middle 30 s are not sent, yet the next segment starts at 60 and not at 30.
  const Case cases[] = {
      {"65 seconds of steady tone", 65 * k16k, tone, {480'000, 480'000, 80'000}, {{0, 30}, {30, 60}, {60, 65}}},
      {"only the 100 ms before 29.5 s silent",
       40 * k16k,
       [](std::uint64_t frame) { return frame >= 470'400 && frame < 472'000 ? 0.0 : tone(frame); },
       {472'000, 168'000},
       {{0, 29.5f}, {29.5f, 40}}},
      {"pure silence", 40 * k16k, [](std::uint64_t) { return 0.0; }, {}, {}},
      {"a silent chunk between two audible ones",
       70 * k16k,
       [](std::uint64_t frame) { return frame >= 480'000 && frame < 960'000 ? 0.0 : tone(frame); },
       {480'000, 160'000},
       {{0, 30}, {60, 70}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case starts the answer counter and the recorded requests from zero.
    CloudSpeech cloud;
    // The number in the text ties each segment to its request. After a skipped chunk the numbering
    // continues without a gap, so the segment at 60 s holds "words 1".
    cloud.answer([](std::size_t n) { return testing::json_response(200, chat_answer(fmt::format("words {}", n))); });
    auto result = cloud.transcribe(cloud.track(c.frames, c.sample));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(cloud.chunk_samples(), c.chunks);
    // Must stop the test on a mismatch, since the loop below indexes segments by the expected
    // count.
    ASSERT_EQ(result->segments.size(), c.times.size());
    std::string text;
    // For pure silence this loop does not run, and the checks after it expect an empty text that
    // still counts as complete, without warnings.
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_EQ(result->segments[i].id, i);
      EXPECT_FLOAT_EQ(result->segments[i].start_seconds, c.times[i].first);
      // -1 stands for a missing end time and cannot equal an expected one.
      EXPECT_FLOAT_EQ(result->segments[i].end_seconds.value_or(-1), c.times[i].second);
      EXPECT_EQ(result->segments[i].text, fmt::format("words {}", i));
      EXPECT_FALSE(result->segments[i].speaker);
      text += (i > 0 ? " " : "") + fmt::format("words {}", i);
    }
    EXPECT_EQ(result->text, text);
    EXPECT_EQ(result->completeness, RecognitionCompleteness::Complete);
    EXPECT_TRUE(result->warnings.empty());
    EXPECT_FALSE(result->original_text);
  }
}

TEST(CloudTrackTranscription, SendsTheBodyWithItsExactKeysAndTheRoundedSamples) {
  CloudSpeech cloud;
  cloud.answer([](std::size_t) { return testing::json_response(200, chat_answer("heard")); });
  auto result = cloud.transcribe(cloud.track(k16k, tone));
  ASSERT_TRUE(result) << result.error().message;
  const std::vector<json::Value> bodies = cloud.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  json::Value body = bodies[0];
  const std::string data = body["messages"][0]["content"][1]["input_audio"]["data"].get<std::string>();
  // The audio is taken out first and replaced by a marker, so that the rest of the body can be
  // compared as a whole. An extra, missing or renamed key then fails the comparison.
  body["messages"][0]["content"][1]["input_audio"]["data"] = "…";
  const json::Value expected = {
      {"model", "v/listen"},
      {"messages",
       json::Value::array({json::Value{
           {"role", "user"},
           {"content", json::Value::array({json::Value{{"type", "text"}, {"text", kCloudSpeechInstruction}},
                                           json::Value{{"type", "input_audio"},
                                                       {"input_audio", {{"data", "…"}, {"format", "wav"}}}}})}}})},
      {"max_tokens", 8192},
      {"stream", false},
      {"provider", {{"data_collection", "deny"}}},
  };
  EXPECT_EQ(body, expected);
  const std::string wav = decode_base64(data);
  // One second of audio: 44 + 2 * 16,000 = 32,044 bytes.
  ASSERT_EQ(wav.size(), 44u + 2 * k16k);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // Bytes 4 to 7 hold the RIFF size and are not compared. The 12-byte RIFF header and the 24-byte
  // format chunk put "data" at 36, its size at 40 and the first sample at 44.
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");

  // The samples as the attachment writes them: clamped, scaled by 32,767, halves away from zero.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 0.5 gives 16,383.5 and rounds to 16,384, 2.0 is clamped to 32,767, and not-a-number becomes 0.
  // The scale is symmetric, so -1.0 gives -32,767 and not -32,768.
  const std::string encoded =
      cloud_transcription_detail::encode_chunk_wav(std::vector<float>{1.0f, -1.0f, 0.5f, 2.0f, nan});
  ASSERT_EQ(encoded.size(), 44u + 10);
  std::vector<std::int16_t> values;
  for (std::size_t at = 44; at < encoded.size(); at += 2) {
    // Low byte first. Without the unsigned casts a byte of 0x80 or more could be sign-extended and
    // overwrite the other half: 01 80 must read as 0x8001, which is -32,767.
    values.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(encoded[at]) |
                                               (static_cast<std::uint8_t>(encoded[at + 1]) << 8)));
  }
  EXPECT_EQ(values, (std::vector<std::int16_t>{32'767, -32'767, 16'384, 32'767, 0}));
}

TEST(CloudTrackTranscription, ReadsEachAnswerShapeAsItsResultOrItsError) {
  const std::string limit_warning =
      "OpenRouter reached its output token limit. Available text was retained; review the recording for missing "
      "speech.";
  const std::string unfinished = "OpenRouter did not finish an audio chunk; available text needs review.";
  const std::string invalid = "OpenRouter returned an invalid speech result.";
  struct Case {
    const char* name;
    std::string answer;
    // When set, the call must fail with exactly this message and the fields below are not looked
    // at, which is why those rows leave them out.
    std::optional<std::string> error;
    std::string text;
    std::size_t segments;
    // Expected both of the first segment, if there is one, and of the whole result.
    bool complete;
    std::vector<std::string> warnings;
  };
  // Takes the whole message, so a case can add tool calls or a refusal, or leave out the content,
  // which chat_answer() cannot do.
  const auto choice = [](const json::Value& message, std::string_view reason = "stop") {
    return json::Value{{"choices", json::Value::array({json::Value{{"finish_reason", reason}, {"message", message}}})}}
        .dump();
  };
  // Three outcomes are told apart: a complete text, a text kept but marked incomplete with one
  // warning, and an error. A refusal fails even when content is present, while an empty refusal or
  // tool list counts as absent. The error member wins over the empty choices beside it, which
  // alone would give the invalid message. White space stays in the text but makes no segment. The
  // size limit is inclusive: 65,536 bytes pass and 65,537 fail.
  const Case cases[] = {
      {"stopped at its output limit", chat_answer("cut", "length"), std::nullopt, "cut", 1, false, {limit_warning}},
      {"another finish reason", chat_answer("odd", "content_filter"), std::nullopt, "odd", 1, false, {unfinished}},
      {"tool calls",
       choice({{"content", "tools"}, {"tool_calls", json::Value::array({{{"id", "1"}}})}}),
       std::nullopt,
       "tools",
       1,
       false,
       {unfinished}},
      {"an empty tool list",
       choice({{"content", "fine"}, {"tool_calls", json::Value::array()}}),
       std::nullopt,
       "fine",
       1,
       true,
       {}},
      {"white space only", chat_answer("  \n"), std::nullopt, "  \n", 0, true, {}},
      {"content as text parts",
       choice({{"content",
                json::Value::array({{{"type", "text"}, {"text", "one "}}, {{"type", "text"}, {"text", "two"}}})}}),
       std::nullopt,
       "one two",
       1,
       true,
       {}},
      {"a part of another type", choice({{"content", json::Value::array({{{"type", "image_url"}, {"url", "x"}}})}}),
       "OpenRouter returned an unsupported speech result."},
      {"a text part without its text", choice({{"content", json::Value::array({{{"type", "text"}}})}}), invalid},
      {"a refusal", choice({{"content", "no"}, {"refusal", "I cannot."}}),
       "The selected model declined to transcribe this audio."},
      {"an empty refusal", choice({{"content", "yes"}, {"refusal", ""}}), std::nullopt, "yes", 1, true, {}},
      {"an error member", R"({"error":{"code":500},"choices":[]})",
       "OpenRouter could not transcribe this audio chunk."},
      {"zero choices", R"({"choices":[]})", invalid},
      {"two choices",
       json::Value{{"choices",
                    json::Value::array({json::Value::parse(R"({"finish_reason":"stop","message":{"content":"a"}})"),
                                        json::Value::parse(R"({"finish_reason":"stop","message":{"content":"b"}})")})}}
           .dump(),
       invalid},
      {"no content", choice(json::Value::object()), invalid},
      {"not an object", "[1]", invalid},
      {"65,537 bytes", chat_answer(std::string(65'537, 'w')),
       "OpenRouter returned more transcript text than this chunk can accept."},
      {"65,536 bytes", chat_answer(std::string(65'536, 'w')), std::nullopt, std::string(65'536, 'w'), 1, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudSpeech cloud;
    cloud.answer([&](std::size_t) { return testing::json_response(200, c.answer); });
    // Two seconds fit in one chunk, so the scripted answer alone decides the result.
    auto result = cloud.transcribe(cloud.track(2 * k16k, tone));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->text, c.text);
    ASSERT_EQ(result->segments.size(), c.segments);
    // The white space case has no segment to index.
    if (c.segments > 0) {
      EXPECT_EQ(result->segments[0].complete, c.complete);
    }
    EXPECT_EQ(result->completeness,
              c.complete ? RecognitionCompleteness::Complete : RecognitionCompleteness::Incomplete);
    EXPECT_EQ(result->warnings, c.warnings);
  }
}

// The same broken answer ends up as a warning when earlier text exists and as the error of the
// whole call when there is none.
TEST(CloudTrackTranscription, KeepsTheTextHeardBeforeAFailureAndFailsWithoutAny) {
  {
    SCOPED_TRACE("a failing second chunk");
    CloudSpeech cloud;
    cloud.answer([](std::size_t n) {
      return n == 0 ? testing::json_response(200, chat_answer("first words"))
                    : testing::json_response(200, R"({"choices":[]})");
    });
    auto result = cloud.transcribe(cloud.track(65 * k16k, tone));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->text, "first words");
    EXPECT_EQ(result->completeness, RecognitionCompleteness::Incomplete);
    EXPECT_EQ(result->warnings, std::vector<std::string>{"OpenRouter returned an invalid speech result."});
    // 65 s of tone would take three requests, so a count of two shows that sending stopped at the
    // failure.
    EXPECT_EQ(cloud.chunk_samples().size(), 2u) << "the rest of the audio is not sent";
  }
  {
    SCOPED_TRACE("a failing first chunk");
    CloudSpeech cloud;
    cloud.answer([](std::size_t) { return testing::json_response(200, R"({"choices":[]})"); });
    auto result = cloud.transcribe(cloud.track(65 * k16k, tone));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "OpenRouter returned an invalid speech result.");
    EXPECT_EQ(cloud.chunk_samples().size(), 1u);
  }
}

// Unlike a failing second chunk, a cancel discards the words already heard: the first request
// succeeds, yet the call must end in an error.
TEST(CloudTrackTranscription, ACancelWhileTheModelHoldsARequestEndsCancelledNeverPartial) {
  CloudSpeech cloud;
  std::atomic<bool> second_held{false};
  cloud.answer([&](std::size_t n) {
    if (n == 0) return testing::json_response(200, chat_answer("first words"));
    second_held.store(true);
    return testing::hanging_response();
  });
  const fs::path track = cloud.track(65 * k16k, tone);
  // A placeholder that cannot pass the final message check. The thread overwrites it, and it is
  // read only after join().
  Result<RecognitionResult> result = fail("not run");
  std::thread run([&] { result = cloud.transcribe(track); });
  // Kept in a variable and asserted after join(): an early return here would destroy a joinable
  // std::thread, which terminates the process. Waiting for the flag makes sure the cancel arrives
  // with the second request already under way.
  const bool held = testing::eventually([&] { return second_held.load(); });
  cloud.cancel.store(true);
  run.join();
  ASSERT_TRUE(held) << "the second request reached the fake";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "AI operation cancelled.");
}

}  // namespace
}  // namespace murmlet
