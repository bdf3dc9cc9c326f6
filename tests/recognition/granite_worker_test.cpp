/*
 * Pins the forms that pass between a Granite worker and its client, mostly as tables of inputs
 * with the exact output or message expected. A request is a binary frame whose payload can be raw
 * audio or a JSON model selection, and an answer is a compact JSON envelope holding Ok or Err.
 * Both are compared with literals, so a writer and reader that changed together would still fail.
 * The other tests cover audio length, device name, owner id and runtime folder.
 */
#include "recognition/granite_worker.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace murmlet {
namespace {

TEST(GraniteResponseJson, WritesEachReplyCompactlyWithKindFirst) {
  struct Case {
    GraniteResponse response;
    std::string body;
  };
  // The InputTooLong case uses the largest 64-bit sequence, which has to come out digit for digit:
  // a detour through a double would round it up to 18446744073709551616.
  const Case cases[] = {
      {{.sequence = 1, .result = GraniteReady{.backend = "cpu"}},
       R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Ready","backend":"cpu"}}})"},
      {{.sequence = 2, .result = GraniteText{.text = "Hello, \"world\"\n"}},
       R"({"version":1,"sequence":2,"result":{"Ok":{"kind":"Text","text":"Hello, \"world\"\n"}}})"},
      {{.sequence = 3, .result = GraniteText{.text = ""}},
       R"({"version":1,"sequence":3,"result":{"Ok":{"kind":"Text","text":""}}})"},
      {{.sequence = 18'446'744'073'709'551'615u, .result = GraniteInputTooLong{}},
       R"({"version":1,"sequence":18446744073709551615,"result":{"Ok":{"kind":"InputTooLong"}}})"},
      {{.sequence = 4, .result = std::unexpected(std::string("Invalid Granite worker operation."))},
       R"({"version":1,"sequence":4,"result":{"Err":"Invalid Granite worker operation."}})"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string shows that the writer appends and does not clear what the
    // caller put there.
    std::string out = "frame:";
    ASSERT_TRUE(write_granite_response_json(c.response, out)) << c.body;
    EXPECT_EQ(out, "frame:" + c.body);
  }
}

TEST(GraniteResponseJson, RefusesTextThatIsNotUtf8AndLeavesTheOutputAlone) {
  std::string out = "frame:";
  // A lone 0xe9 opens a three-byte UTF-8 sequence that does not continue, and 0xff occurs nowhere
  // in UTF-8. One sits in an Ok text and the other in an Err text, so both branches must be
  // validated.
  EXPECT_FALSE(write_granite_response_json({.sequence = 1, .result = GraniteText{.text = "caf\xe9"}}, out));
  EXPECT_FALSE(write_granite_response_json({.sequence = 1, .result = std::unexpected(std::string("\xff"))}, out));
  EXPECT_EQ(out, "frame:");
}

TEST(GraniteResponseReader, ReadsWhatTheWriterWritesAndRefusesEveryOtherShape) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<GraniteResponse> expected;  // nothing: refused
  };
  // Version 2 is read without complaint, so the reader does not insist on version 1. It does hold
  // the field to 32 bits: 4294967296 is 2^32, the first value past them.
  const Case cases[] = {
      {"ready", R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Ready","backend":"mtl0"}}})",
       GraniteResponse{.sequence = 1, .result = GraniteReady{.backend = "mtl0"}}},
      {"an empty text", R"({"version":1,"sequence":2,"result":{"Ok":{"kind":"Text","text":""}}})",
       GraniteResponse{.sequence = 2, .result = GraniteText{}}},
      {"input too long", R"({"version":1,"sequence":3,"result":{"Ok":{"kind":"InputTooLong"}}})",
       GraniteResponse{.sequence = 3, .result = GraniteInputTooLong{}}},
      {"an error", R"({"version":1,"sequence":4,"result":{"Err":"Granite request failed."}})",
       GraniteResponse{.sequence = 4, .result = std::unexpected(std::string("Granite request failed."))}},
      {"white space around it", " \n{\"version\":2,\"sequence\":5,\"result\":{\"Err\":\"x\"}}\n ",
       GraniteResponse{.version = 2, .sequence = 5, .result = std::unexpected(std::string("x"))}},
      {"a fourth envelope key", R"({"version":1,"sequence":1,"result":{"Err":"x"},"extra":0})", std::nullopt},
      {"a repeated key", R"({"version":1,"version":1,"sequence":1,"result":{"Err":"x"}})", std::nullopt},
      {"no sequence", R"({"version":1,"result":{"Err":"x"}})", std::nullopt},
      {"a negative sequence", R"({"version":1,"sequence":-1,"result":{"Err":"x"}})", std::nullopt},
      {"a version past 32 bits", R"({"version":4294967296,"sequence":1,"result":{"Err":"x"}})", std::nullopt},
      {"both Ok and Err", R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"InputTooLong"},"Err":"x"}})",
       std::nullopt},
      {"neither", R"({"version":1,"sequence":1,"result":{}})", std::nullopt},
      {"an error that is no text", R"({"version":1,"sequence":1,"result":{"Err":5}})", std::nullopt},
      {"an unknown kind", R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Done"}}})", std::nullopt},
      {"ready without its backend", R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Ready"}}})", std::nullopt},
      {"text with another key", R"({"version":1,"sequence":1,"result":{"Ok":{"kind":"Text","text":"","lang":"en"}}})",
       std::nullopt},
      {"a second document", R"({"version":1,"sequence":1,"result":{"Err":"x"}}{})", std::nullopt},
      {"not JSON", "Ready", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_granite_response(c.body);
    if (c.expected) {
      ASSERT_TRUE(read) << c.what;
      EXPECT_EQ(*read, *c.expected) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().message, "Granite worker returned an invalid response.") << c.what;
    }
  }
}

// Bytes 0 to 3 hold the version, 4 to 11 the sequence and 12 the operation; the payload runs from
// 13 to the end without a length field. Four payload bytes make 17 in all.
TEST(GraniteFrame, CarriesVersionSequenceOperationAndPayloadLittleEndian) {
  const std::string frame = build_granite_frame(0x0102030405060708u, GraniteOperation::Transcribe, "abcd");
  // The length is passed because a constructor without it would stop at the first zero byte. The
  // literal is split since a, b, c and d are hex digits and would otherwise be absorbed into the
  // \x02 escape.
  EXPECT_EQ(frame, std::string("\x01\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01\x02"
                               "abcd",
                               17));
  auto header = read_granite_request_header(frame);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version, 1u);
  EXPECT_EQ(header->sequence, 0x0102030405060708u);
  EXPECT_EQ(header->operation, 2);
  EXPECT_EQ(header->payload, "abcd");
  // Twelve bytes stop just short of the operation and are refused; thirteen are a whole header
  // with an empty payload.
  EXPECT_FALSE(read_granite_request_header(frame.substr(0, 12)));
  EXPECT_TRUE(read_granite_request_header(frame.substr(0, 13)));

  // These values are exact in binary, so the round trip can be compared for equality. A sample
  // takes four bytes, lowest first: 0.5 is 0x3f000000 and -1.0 is 0xbf800000.
  const std::vector<float> samples = {0.5f, -1.0f, 0.0f};
  const std::string payload = granite_audio_payload(samples);
  EXPECT_EQ(payload, std::string("\0\0\0\x3f\0\0\x80\xbf\0\0\0\0", 12));
  EXPECT_EQ(granite_audio_samples(payload), samples);
}

TEST(GraniteSection, AcceptsOneSampleToSixtySecondsOfFiniteAudio) {
  const std::string range = "Granite requires an audio section between 1 sample and 60 seconds.";
  const std::string finite = "Granite received non-finite audio samples.";
  struct Case {
    std::vector<float> samples;
    std::optional<std::string> error;
  };
  // 960,000 samples in 60 seconds is 16,000 a second; that count passes and one sample more fails.
  // The NaN stands behind a good sample, so checking the first one is not enough.
  const Case cases[] = {
      {{}, range},
      {{0.0f}, std::nullopt},
      {std::vector<float>(960'000, 0.1f), std::nullopt},
      {std::vector<float>(960'001, 0.1f), range},
      {{0.0f, std::numeric_limits<float>::quiet_NaN()}, finite},
      {{std::numeric_limits<float>::infinity()}, finite},
  };
  for (const Case& c : cases) {
    auto checked = check_granite_section(c.samples);
    if (c.error) {
      ASSERT_FALSE(checked) << c.samples.size();
      EXPECT_EQ(checked.error().message, *c.error);
    } else {
      EXPECT_TRUE(checked) << c.samples.size();
    }
  }
}

TEST(GraniteModelSelection, IsCompactWithSourceFirstAndLimitedTo32KiB) {
  auto written = granite_model_selection_json("/data/models \"x\"");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"source":"Installed","root":"/data/models \"x\""})");
  auto read = read_granite_model_selection(*written);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::filesystem::path("/data/models \"x\""));

  // {"source":"Installed","root":""} is 32 bytes around the path.
  EXPECT_TRUE(granite_model_selection_json("/" + std::string(32'768 - 33, 'a')));
  // The path accepted above has 32,736 bytes and makes a document of exactly 32,768; the extra
  // letter here gives 32,769.
  auto too_long = granite_model_selection_json("/" + std::string(32'768 - 32, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "Granite model path is too long.");
  auto not_unicode = granite_model_selection_json("/models/caf\xe9");
  ASSERT_FALSE(not_unicode);
  EXPECT_EQ(not_unicode.error().message, "Cannot encode Granite model path.");

  // A repeated root is refused like a missing one, rather than letting the first or the last win.
  for (const char* payload :
       {R"({"source":"Downloaded","root":"/m"})", R"({"root":"/m"})", R"({"source":"Installed"})",
        R"({"source":"Installed","root":5})", R"({"source":"Installed","root":"/m","root":"/n"})", "[]", ""}) {
    auto refused = read_granite_model_selection(payload);
    ASSERT_FALSE(refused) << payload;
    EXPECT_EQ(refused.error().message, "Invalid Granite model request.");
  }
}

TEST(GraniteMetalDevice, IsFourBytesOfMtl0InAnyLetterCase) {
  for (const char* name : {"MTL0", "mtl0", "Mtl0", "mTl0"}) EXPECT_TRUE(granite_metal_device_name(name)) << name;
  // The last name ends in 0xb0, which is the digit 0 with its high bit set, so a comparison that
  // dropped that bit would wrongly match.
  for (const char* name : {"MTL1", "MTL", "MTL00", " MTL0", "cpu", "", "MTL\xb0"}) {
    EXPECT_FALSE(granite_metal_device_name(name)) << name;
  }
}

TEST(GraniteWorkerOwner, TakesADecimalIdOfAnotherProcessAboveOne) {
  constexpr std::uint32_t self = 4242;
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint32_t> owner;
  };
  // 4242 is a good number but is the process itself. 4294967295 is the largest 32-bit id and
  // passes, while 4294967296 must be refused and not wrap to 0. A leading plus is allowed if
  // digits follow.
  const Case cases[] = {
      {"1", std::nullopt},
      {"0", std::nullopt},
      {"4242", std::nullopt},
      {"+", std::nullopt},
      {"12a", std::nullopt},
      {"-7", std::nullopt},
      {" 7", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"4294967296", std::nullopt},
      {"\xff", std::nullopt},
      {"+4241", 4241u},
      {"2", 2u},
      {"4294967295", 4294967295u},
  };
  for (const Case& c : cases) {
    auto owner = parse_granite_owner(c.text, self);
    if (c.owner) {
      ASSERT_TRUE(owner) << *c.text;
      EXPECT_EQ(*owner, *c.owner);
    } else {
      // The unset case ends up in this branch, so the text can't be dereferenced as it is above.
      ASSERT_FALSE(owner) << c.text.value_or("(unset)");
      EXPECT_EQ(owner.error().message, "Missing Granite worker owner.");
    }
  }
}

TEST(GraniteFolders, RuntimeLiesInTheGranitePackage) {
  EXPECT_EQ(granite_runtime_dir("/m"), std::filesystem::path("/m/optional/granite-speech-4.1-2b-nar-q8/runtime"));
}

}  // namespace
}  // namespace murmlet
