/*
 * Checks the message protocol between a client and its recognition worker: length-prefixed JSON
 * frames, the requests and responses inside them, and the limits each side applies. Frame tests
 * send raw bytes through a connected socket pair, usually from a second thread, and run the
 * protocol's own readers on the other end. Codec tests skip the sockets and compare JSON text with
 * typed values directly. The request counter on the client and the last accepted id on the worker
 * are passed by reference, so the tests follow both across successes and refusals. Errors are
 * compared by their exact text, so rewording a message in the protocol breaks these tests.
 */
#include "recognition/worker_protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/unix_socket.h"

namespace murmlet {
namespace {

// Written out in the JSON below as 18446744073709551615. A parser that passed ids through a double
// could not keep it exact, which makes it a good probe for 64-bit handling.
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();

// Two connected stream sockets: the test writes on `client`, the code under test reads `worker`.
struct SocketPair {
  platform::UniqueFd client;
  platform::UniqueFd worker;

  // Uses EXPECT because the ASSERT macros return from the enclosing function with a value, which a
  // constructor cannot do. Each descriptor goes straight into an owner, so both ends are released
  // with the pair.
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = platform::UniqueFd(fds[0]);
    worker = platform::UniqueFd(fds[1]);
  }

  // Sends `bytes` and then the end of the stream, from a thread of its own so that a frame larger
  // than the socket's buffer can be read while it is sent.
  std::thread send_and_close(std::string bytes) {
    // The thread captures `this`, so the pair must stay alive and in place until the caller has
    // joined. The bytes are moved into the lambda, so the caller's string need not outlive the
    // call.
    return std::thread([this, bytes = std::move(bytes)] {
      // Shutting down only the writing direction after the send lets the reader see the end of the
      // stream while the client descriptor stays open. Without it, a reader waiting for the rest
      // of a truncated frame would block forever.
      EXPECT_TRUE(platform::send_all(client.fd, bytes));
      ::shutdown(client.fd, SHUT_WR);
    });
  }

  // Whatever the worker side has not read, without waiting.
  std::string unread_by_worker() const {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      ssize_t got = ::recv(worker.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      // Zero means the end of the stream and a negative value covers the would-block result, so
      // both simply end the collection. Bytes still on their way are missed, which is why callers
      // join the sender first.
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }

  // Whatever the worker has written to the client, without waiting.
  std::string written_by_worker() const {
    std::string bytes;
    char buffer[4096];
    for (;;) {
      // Reads the opposite end from the helper above, so it returns what the code under test sent.
      // An empty string means that nothing was written.
      ssize_t got = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }
};

std::string length_bytes(std::uint32_t length) {
  std::string bytes;
  // Emits the lowest byte first whatever the host's byte order. For 2,097,152, which is 0x200000,
  // the result is 00 00 20 00. Taking any 32-bit value lets tests announce lengths that no real
  // frame may have.
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
  return bytes;
}

std::string recognition_frame(std::string_view json_text) {
  // The prefix counts the JSON alone and not its own four bytes, so a two-byte text gives a
  // six-byte frame.
  return length_bytes(static_cast<std::uint32_t>(json_text.size())) + std::string(json_text);
}

// Takes the value without checking it, so it is meant for requests that are known to encode.
std::string request_json(const RecognitionRequest& request) { return encode_worker_request(request).value(); }

// A Load request whose JSON is exactly `bytes` long, the models path padding it out.
RecognitionRequest load_request_of_size(std::size_t bytes, std::uint64_t id = 1) {
  // Measures the JSON with an empty root first, then fills the gap. With id 1 the empty form takes
  // 86 bytes, so a target of 2,097,152 needs 2,097,066 padding characters. Each 'r' needs no
  // escaping and adds exactly one byte. `bytes` must not be below the measured size, or the
  // unsigned subtraction wraps. A longer id raises the base and shortens the padding by the same
  // amount.
  RecognitionRequest request{.request = id, .session = 0, .op = LoadOperation{.root = "", .model = "qwen3-asr"}};
  std::size_t base = request_json(request).size();
  std::get<LoadOperation>(request.op).root = std::string(bytes - base, 'r');
  return request;
}

RecognitionRequest audio_request(std::uint64_t id, std::uint64_t session = 4) {
  // The samples are sums of powers of two, so they are exact both as floats and as short decimals.
  // A comparison after a round trip therefore does not depend on rounding.
  return {.request = id, .session = session, .op = AudioOperation{.samples = {0.25f, -0.5f, 0.125f}, .rate = 16'000}};
}

// Covers both edges of the accepted length range, a stream that ends inside the body, and a
// complete body that is not a request. The length is judged before any of the body is taken, so an
// oversized announcement never leads to a read of that size.
TEST(RecognitionFrames, ReadsLengthsFromOneTo2MiBAndRefusesOthersBeforeTheirBody) {
  struct Case {
    std::string name;
    std::uint32_t length;
    std::string body;
    std::string error;  // empty: the request is read
  };
  // The request sits exactly on the limit. The assertion below ties the protocol's constant to the
  // literal 2,097,152, so changing the constant fails here first and not in some less obvious
  // case.
  std::string exact = request_json(load_request_of_size(kRecognitionFrameMaxBytes));
  ASSERT_EQ(exact.size(), 2'097'152u);
  // The declared length and the body are set separately so that they can disagree. The truncated
  // case promises 20 bytes and delivers 12, and the reader must report a disconnect, not bad JSON.
  const std::vector<Case> cases = {
      {"zero", 0, "{\"version\":1}", "Invalid recognition frame size."},
      {"one past the limit", 2'097'153, std::string(100, '{'), "Invalid recognition frame size."},
      {"the largest", 2'097'152, exact, ""},
      {"body cut short", 20, "{\"version\":1", "Recognition worker disconnected."},
      {"not a request", 2, "{}", "Invalid recognition frame."},
  };
  for (const Case& c : cases) {
    SocketPair sockets;
    std::thread sender = sockets.send_and_close(length_bytes(c.length) + c.body);
    auto request = read_request_frame(sockets.worker);
    // Joined before the assertions because a failing ASSERT leaves the function, and destroying a
    // thread that is still joinable ends the process. The join also guarantees that the whole body
    // has arrived before the leftover bytes are collected. A refused body is at most 100 bytes
    // here, so the sender does not wait for a reader.
    sender.join();
    if (c.error.empty()) {
      ASSERT_TRUE(request) << c.name << ": " << request.error().message;
      EXPECT_EQ(*request, load_request_of_size(kRecognitionFrameMaxBytes)) << c.name;
      continue;
    }
    ASSERT_FALSE(request) << c.name;
    EXPECT_EQ(request.error().message, c.error) << c.name;
    // A refused length leaves its body unread.
    if (c.error == "Invalid recognition frame size.") {
      // Equality with the full body shows that the reader consumed the four prefix bytes and
      // nothing more.
      EXPECT_EQ(sockets.unread_by_worker(), c.body) << c.name;
    }
  }
}

// Preparing a request must use up an id only when a frame results. The worker accepts nothing but
// the next id, so a number lost to a failed preparation would make every later request look out of
// sequence.
TEST(RecognitionFrames, ClientBuildsNothingBeyondTheLimitAndKeepsItsRequestIds) {
  SocketPair sockets;
  std::uint64_t counter = 0;
  // Sized with id 1 and session 0, the same values the successful call below uses. Any other digit
  // count in the envelope would move the frame off the limit.
  const RecognitionOperation largest = load_request_of_size(kRecognitionFrameMaxBytes).op;
  RecognitionOperation too_large = largest;
  // One more character makes the JSON 2,097,153 bytes, the smallest size that must be refused.
  std::get<LoadOperation>(too_large).root += "r";
  // The byte 0xFF cannot occur anywhere in UTF-8, so this path has no valid JSON string form. The
  // failure is reported as an invalid frame, not as a size problem.
  RecognitionOperation not_utf8 = LoadOperation{.root = "/models/\xff", .model = "m"};

  struct Failure {
    RecognitionOperation operation;
    std::uint64_t counter;
    std::string error;
  };
  const Failure failures[] = {
      {too_large, 0, "Recognition frame exceeds its limit."},
      {not_utf8, 0, "Invalid recognition frame."},
      {BeginOperation{}, kMaxId, "Recognition request ID exhausted."},
  };
  for (const Failure& f : failures) {
    // A copy, because the call takes the counter by reference and the original value is needed for
    // the comparison afterwards. At the largest id the operation itself is fine, and only the
    // missing successor causes the refusal.
    std::uint64_t at = f.counter;
    auto prepared = prepare_worker_request(at, 0, f.operation);
    ASSERT_FALSE(prepared) << f.error;
    EXPECT_EQ(prepared.error().message, f.error);
    EXPECT_EQ(at, f.counter) << f.error;  // no id used up
  }

  // After the refusals the first request written is still id 1, as the worker expects.
  ASSERT_FALSE(prepare_worker_request(counter, 0, too_large));
  // The counter holds the last id used, so starting from 0 gives request 1 and leaves the counter
  // at 1. The frame is four bytes longer than the limit because the limit applies to the JSON
  // only.
  auto prepared = prepare_worker_request(counter, 0, largest);
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->request, 1u);
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(prepared->frame.size(), 4u + 2'097'152u);
  // A frame of this size may not fit in the socket's buffer, so it has to be sent while the worker
  // side reads. Sending it on this thread could block with nobody reading.
  std::thread sender = sockets.send_and_close(prepared->frame);
  // The worker's counterpart of the client's counter, also starting at 0. Reading the frame moves
  // it to 1, so the two ends agree after one exchange.
  std::uint64_t last = 0;
  auto read = read_next_request(sockets.worker, last);
  sender.join();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->op, largest);
  EXPECT_EQ(last, 1u);
}

// Sweeps every truncation and many one-byte changes of a small valid frame. The point is that
// damaged input ends in one of the known error texts, never in a hang, a crash or an unlisted
// message.
TEST(RecognitionFrames, EveryPrefixAndSingleByteCorruptionEndsInAnErrorText) {
  // Starting at 6 makes the prepared frame carry id 7, whatever id the helper's request has, since
  // only its operation is passed on.
  std::uint64_t counter = 6;
  auto prepared = prepare_worker_request(counter, 4, audio_request(0).op);
  ASSERT_TRUE(prepared);
  const std::string valid = prepared->frame;
  // A truncated frame cannot be a sequence error, because `read_request_frame` does not know which
  // id comes next. The set is wider than a plain cut needs, and any of its texts is accepted for
  // any prefix.
  const std::set<std::string> frame_texts = {"Recognition worker disconnected.", "Invalid recognition frame size.",
                                             "Invalid recognition frame."};
  // Stops one byte short of the whole frame, so every input here is incomplete. Size 0 is a stream
  // that ends at once, and sizes 1 to 3 end inside the length prefix.
  for (std::size_t size = 0; size < valid.size(); ++size) {
    SocketPair sockets;
    std::thread sender = sockets.send_and_close(valid.substr(0, size));
    auto request = read_request_frame(sockets.worker);
    sender.join();
    ASSERT_FALSE(request) << size;
    EXPECT_TRUE(frame_texts.contains(request.error().message)) << size << ": " << request.error().message;
  }
  // The bytes are tried at every position, including the prefix. There, 0x7F in the third byte
  // announces more than 8 million bytes and is refused as a size, while 0x01 in the same place
  // stays within the limit and runs out of body. In the JSON, the quote, brace and comma disturb
  // the structure, and '9' can leave a number that still parses.
  const unsigned char replacements[] = {0x00, 0x01, 0x7F, 0xFF, '"', '}', ',', '9', ' '};
  for (std::size_t at = 0; at < valid.size(); ++at) {
    for (unsigned char replacement : replacements) {
      std::string corrupted = valid;
      // Writing the same byte back would leave the frame intact, so it would be accepted and say
      // nothing about corruption.
      if (static_cast<unsigned char>(corrupted[at]) == replacement) continue;
      corrupted[at] = static_cast<char>(replacement);
      SocketPair sockets;
      std::thread sender = sockets.send_and_close(corrupted);
      // Matches the id 7 in the frame. With any other starting value even an undamaged frame would
      // fail, and the sweep would only test the sequence check.
      std::uint64_t last = 6;
      auto request = read_next_request(sockets.worker, last);
      sender.join();
      if (request) {
        // A digit of a sample or of the session can change and still be a request.
        EXPECT_EQ(last, 7u);
        continue;
      }
      // `read_next_request` folds the detailed frame errors into one text of its own. The sequence
      // error remains for frames that parse but carry a different id or version.
      EXPECT_TRUE(request.error().message == "Request read failed." ||
                  request.error().message == "Invalid request sequence.")
          << at << ": " << request.error().message;
    }
  }
}

// Each case feeds one or more frames to `read_next_request` from a chosen last id. A request is
// accepted only when its version is 1 and its id is exactly one more than `last`.
TEST(RecognitionWorkerRequests, AcceptsOnlyTheNextIdOfVersionOne) {
  struct Step {
    std::string frame;
    std::string error;  // empty: read
  };
  struct Case {
    std::string name;
    std::uint64_t last;
    std::vector<Step> steps;
  };
  // Version 2 gets the sequence error and not the read error, so such a request decodes and is
  // refused by the later check. In the case after the largest id the frame carries 0, the value a
  // wrapping increment would produce. It must still be refused as an overflow, while
  // 18446744073709551615 itself remains usable once.
  const std::vector<Case> cases = {
      {"in turn",
       0,
       {{recognition_frame(request_json(audio_request(1))), ""},
        {recognition_frame(request_json(audio_request(2))), ""}}},
      {"3 after 1",
       0,
       {{recognition_frame(request_json(audio_request(1))), ""},
        {recognition_frame(request_json(audio_request(3))), "Invalid request sequence."}}},
      {"repeated", 4, {{recognition_frame(request_json(audio_request(4))), "Invalid request sequence."}}},
      {"version 2",
       0,
       {{recognition_frame(R"({"version":2,"request":1,"session":0,"op":{"op":"Begin"}})"),
         "Invalid request sequence."}}},
      {"after the largest id", kMaxId, {{recognition_frame(request_json(audio_request(0))), "Request overflow."}}},
      {"largest id", kMaxId - 1, {{recognition_frame(request_json(audio_request(kMaxId))), ""}}},
      {"bad frame", 0, {{length_bytes(0), "Request read failed."}}},
      {"ended", 0, {{"", "Request read failed."}}},
  };
  for (const Case& c : cases) {
    // All frames go out as one stream, so the second read succeeds only if the first stopped
    // exactly at its frame's end.
    std::string all;
    for (const Step& step : c.steps) all += step.frame;
    SocketPair sockets;
    std::thread sender = sockets.send_and_close(all);
    std::uint64_t last = c.last;
    for (const Step& step : c.steps) {
      std::uint64_t before = last;
      auto request = read_next_request(sockets.worker, last);
      if (step.error.empty()) {
        ASSERT_TRUE(request) << c.name << ": " << request.error().message;
        EXPECT_EQ(last, before + 1) << c.name;
        EXPECT_EQ(request->request, last) << c.name;
      } else {
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.error().message, step.error) << c.name;
        // A refusal leaves `last` alone. In the case of 3 after 1 it stays at 1, so 2 would still
        // be the expected id.
        EXPECT_EQ(last, before) << c.name;
      }
    }
    sender.join();
  }
}

// Runs the decoder on bare JSON, with no frame and no sequence check. It is strict in both
// directions: missing, unknown and repeated keys are refused in the envelope and in the operation
// alike.
TEST(RecognitionWorkerRequests, ReadsOnlyWhatTheProtocolDefines) {
  struct Case {
    std::string json;
    bool valid;
  };
  // Whitespace around the object is fine, but any further text is not. Integer fields need a plain
  // integer form, so 1.0, 1e0 and 16000.0 fail although their values are whole, while samples may
  // be written as integers. Range matters too: 1e39 is above the largest float,
  // 18446744073709551616 is one past 64 bits, and 4294967296 would become 0 if cut to 32 bits.
  const Case cases[] = {
      {R"({"version":1,"request":1,"session":0,"op":{"op":"Load","root":"/m","model":"x"}})", true},
      {R"( {"version":1,"request":1,"session":0,"op":{"op":"Begin"}} )"
       "\n",
       true},
      {R"({"version":1,"request":18446744073709551615,"session":18446744073709551615,"op":{"op":"Shutdown"}})", true},
      {R"({"version":1,"request":1,"session":2,"op":{"op":"Audio","samples":[0.5,1,-1,0],"rate":8000}})", true},
      {R"({"version":1,"request":1,"session":2,"op":{"op":"Finish","observed":true}})", true},
      // A null sample: a value that was not finite when it was written.
      {R"({"version":1,"request":1,"session":2,"op":{"op":"Audio","samples":[0.5,null],"rate":16000}})", false},
      {R"({"version":1,"request":1,"session":2,"op":{"op":"Audio","samples":[1e39],"rate":16000}})", false},
      {R"({"version":1,"request":1,"session":2,"op":{"op":"Audio","samples":[0.5]}})", false},
      {R"({"version":1,"request":1,"session":2,"op":{"op":"Audio","samples":[],"rate":-1}})", false},
      {R"({"version":1,"request":1,"session":2,"op":{"op":"Audio","samples":[],"rate":16000.0}})", false},
      {R"({"version":1,"request":1,"session":0,"op":{"op":"Load","root":"/m","model":"x"},"token":"t"})", false},
      {R"({"version":1,"request":1,"session":0,"op":{"op":"Load","root":"/m","model":"x","gpu":true}})", false},
      {R"({"version":1,"request":1,"session":0,"op":{"op":"Begin","extra":1}})", false},
      {R"({"version":1,"request":1,"session":0,"session":0,"op":{"op":"Begin"}})", false},
      {R"({"version":1,"request":1,"session":0,"op":{"op":"Load","root":"/m","root":"/n","model":"x"}})", false},
      {R"({"version":1,"request":1,"session":0,"op":{"op":"Begin"}}{})", false},
      {R"({"version":1,"request":1,"session":0,"op":{"op":"Begin"}} x)", false},
      {R"({"version":1,"request":1.0,"session":0,"op":{"op":"Begin"}})", false},
      {R"({"version":1,"request":1e0,"session":0,"op":{"op":"Begin"}})", false},
      {R"({"version":1,"request":18446744073709551616,"session":0,"op":{"op":"Begin"}})", false},
      {R"({"version":4294967296,"request":1,"session":0,"op":{"op":"Begin"}})", false},
      {R"({"version":1,"request":1,"session":0,"op":{"op":"Pause"}})", false},
      {R"({"version":1,"request":1,"session":0,"op":{}})", false},
      {R"({"version":1,"request":1,"op":{"op":"Begin"}})", false},
      {R"({"version":1,"request":1,"session":0,"op":{"op":"Finish"}})", false},
      {R"([1])", false},
      {R"("text")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto request = decode_worker_request(c.json);
    EXPECT_EQ(request.has_value(), c.valid) << c.json;
    if (!request) {
      EXPECT_EQ(request.error().message, "Invalid recognition frame.") << c.json;
    }
  }
  // Picks the Shutdown entry by its position, so cases added to the list must go after it or this
  // index must change. It checks that both ids survive exactly, which the validity check in the
  // loop cannot show.
  auto largest = decode_worker_request(cases[2].json);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->request, kMaxId);
  EXPECT_EQ(largest->session, kMaxId);
}

// Writes and reads an operation without the version, request and session envelope. The operation
// must be complete in itself, since nothing around it can supply a missing field.
TEST(RecognitionOperations, ReadBackAloneAsTheReplaySpoolKeepsThem) {
  // The samples include values with no exact binary form, which come back equal only if enough
  // digits are written. Negative zero compares equal to zero in C++, so a lost sign would not show
  // here; the golden bytes below pin it.
  const RecognitionOperation operations[] = {
      LoadOperation{.root = "/data/models", .model = "qwen3-asr-0.6b"},
      BeginOperation{},
      AudioOperation{.samples = {0.1f, -1.0f, 1.0f, 3.0e-8f, -0.0f}, .rate = 48'000},
      FinishOperation{.observed = false},
      AbortOperation{},
      ShutdownOperation{},
  };
  for (const RecognitionOperation& operation : operations) {
    std::string json_text;
    ASSERT_TRUE(json::append_with(json_text, 64, [&](json::SpanWriter& w) { write_operation_json(operation, w); }));
    auto read = read_operation_json(json_text);
    ASSERT_TRUE(read) << json_text;
    EXPECT_EQ(*read, operation) << json_text;
    // One text holds exactly one operation. Anything that joins several together needs its own way
    // to separate them before reading.
    EXPECT_FALSE(read_operation_json(json_text + "{}")) << json_text;
  }
  auto null_sample = read_operation_json(R"({"op":"Audio","samples":[null],"rate":16000})");
  ASSERT_FALSE(null_sample);
  EXPECT_EQ(null_sample.error().message, "Invalid recognition frame.");
}

// Fixes the exact text, including key order, number format and escaping, so a change that still
// round-trips but alters the bytes is caught.
TEST(RecognitionEncoding, WritesTheGoldenBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  struct Case {
    RecognitionRequest request;
    std::string json;
  };
  // Floats are written with just enough digits to identify them, so 0.1f becomes 0.1 and not its
  // longer double expansion. Whole values keep a fraction, as in 1.0, and negative zero keeps its
  // sign. NaN and infinity have no JSON form and become null, which the request decoder refuses,
  // so these requests are only encoded and not read back.
  const Case requests[] = {
      {{.request = kMaxId, .session = 0, .op = LoadOperation{.root = "/home/a \"b\"", .model = "qwen3-asr"}},
       R"({"version":1,"request":18446744073709551615,"session":0,"op":{"op":"Load","root":"/home/a \"b\"","model":"qwen3-asr"}})"},
      {{.request = 2,
        .session = kMaxId - 1,
        .op = AudioOperation{.samples = {0.1f, -0.5f, 0.0f, -0.0f, nan, infinity, 1e-5f, 1.0f, 0.33333334f},
                             .rate = 16'000}},
       R"({"version":1,"request":2,"session":18446744073709551614,"op":{"op":"Audio","samples":[0.1,-0.5,0.0,-0.0,null,null,1e-05,1.0,0.33333334],"rate":16000}})"},
      {{.request = 3, .session = 9, .op = AudioOperation{.samples = {}, .rate = 44'100}},
       R"({"version":1,"request":3,"session":9,"op":{"op":"Audio","samples":[],"rate":44100}})"},
      {{.request = 4, .session = 9, .op = FinishOperation{}},
       R"({"version":1,"request":4,"session":9,"op":{"op":"Finish","observed":false}})"},
      {{.request = 5, .session = 9, .op = BeginOperation{}},
       R"({"version":1,"request":5,"session":9,"op":{"op":"Begin"}})"},
      {{.request = 6, .session = 9, .op = AbortOperation{}},
       R"({"version":1,"request":6,"session":9,"op":{"op":"Abort"}})"},
      {{.request = 7, .session = 0, .op = ShutdownOperation{}},
       R"({"version":1,"request":7,"session":0,"op":{"op":"Shutdown"}})"},
  };
  for (const Case& c : requests) EXPECT_EQ(encode_worker_request(c.request).value(), c.json);

  Segment spoken{
      .id = kMaxId, .start_seconds = 0.1f, .end_seconds = 2.5f, .text = "Hello", .speaker = "A", .complete = true};
  // The two absent fields are treated differently: a missing end is written as null, while a
  // missing speaker leaves its key out.
  Segment open{.id = 2,
               .start_seconds = 3.0f,
               .end_seconds = std::nullopt,
               .text = "there",
               .speaker = std::nullopt,
               .complete = false};
  struct ResponseCase {
    RecognitionReply reply;
    std::string body;
  };
  // Absent optional text fields lose their key, whereas an empty warnings list is still written.
  // The second Finished reply sets no completeness and comes out as "complete", which fixes the
  // default.
  const ResponseCase responses[] = {
      {LoadedReply{.model = "qwen3-asr"}, R"({"kind":"Loaded","model":"qwen3-asr"})"},
      {AckReply{}, R"({"kind":"Ack"})"},
      {TextReply{.raw = "hi", .original_text = std::nullopt, .warnings = {}, .committed_seconds = std::nullopt},
       R"({"kind":"Text","raw":"hi","warnings":[]})"},
      {TextReply{.raw = "hi", .original_text = "hi hi", .warnings = {"w1", "w\n2"}, .committed_seconds = 0.1f},
       R"({"kind":"Text","raw":"hi","original_text":"hi hi","warnings":["w1","w\n2"],"committed_seconds":0.1})"},
      {FinishedReply{.result = {.text = "Hello there",
                                .original_text = std::nullopt,
                                .segments = {spoken, open},
                                .completeness = RecognitionCompleteness::Incomplete,
                                .warnings = {"Review."}},
                     .details = nullptr},
       R"({"kind":"Finished","result":{"text":"Hello there","segments":[)"
       R"({"id":18446744073709551615,"start_seconds":0.1,"end_seconds":2.5,"speaker":"A","text":"Hello","complete":true},)"
       R"({"id":2,"start_seconds":3.0,"end_seconds":null,"text":"there","complete":false}],)"
       R"("completeness":"incomplete","warnings":["Review."]},"details":null})"},
      {FinishedReply{.result = {.text = "", .original_text = "x", .segments = {}}, .details = nullptr},
       R"({"kind":"Finished","result":{"text":"","original_text":"x","segments":[],"completeness":"complete","warnings":[]},"details":null})"},
      {ErrorReply{}, R"({"kind":"Error"})"},
  };
  for (const ResponseCase& c : responses) {
    // The envelope is the same for every reply, so only the body is listed in each case. Decoding
    // the text again shows that the omitted keys and the nulls return to the same values.
    RecognitionResponse response{.request = kMaxId, .session = 12, .body = c.reply};
    std::string json_text = encode_worker_response(response).value();
    EXPECT_EQ(json_text, R"({"version":1,"request":18446744073709551615,"session":12,"body":)" + c.body + "}");
    auto decoded = decode_worker_response(json_text);
    ASSERT_TRUE(decoded) << json_text;
    EXPECT_EQ(*decoded, response) << json_text;
  }

  // The frame: the length in four little-endian bytes, then the JSON.
  std::uint64_t counter = 0;
  auto prepared = prepare_worker_request(counter, 0, ShutdownOperation{});
  ASSERT_TRUE(prepared);
  // The explicit length of 4 is needed because the prefix contains zero bytes, and a plain C
  // string would stop after the first byte. 0x3c is 60, the size of the JSON that follows.
  EXPECT_EQ(prepared->frame,
            std::string("\x3c\x00\x00\x00", 4) + R"({"version":1,"request":1,"session":0,"op":{"op":"Shutdown"}})");
}

// The response the client reads for request 7 of session 3.
std::string response_json(std::string_view body, std::uint64_t request = 7, std::uint32_t version = 1) {
  // The body is inserted as raw text, so the cases can hold JSON that the encoder would never
  // produce. The session is fixed at 3, which is why the case for another session spells out its
  // whole text.
  return R"({"version":)" + std::to_string(version) + R"(,"request":)" + std::to_string(request) +
         R"(,"session":3,"body":)" + std::string(body) + "}";
}

std::string text_reply_json(const TextReply& reply) {
  // Encoding alone applies no result limits, so replies that are too large can be built here and
  // left for the client to refuse.
  return encode_worker_response({.request = 7, .session = 3, .body = reply}).value();
}

// The client's check takes the response text, the prepared request, the session and the operation
// that was sent. It needs the operation because the same valid reply can be right for one request
// and wrong for another.
TEST(RecognitionResponses, ClientChecksEchoLimitsAndKind) {
  // Exactly the longest warning allowed; one more character makes the 2,049-byte case.
  const std::string warning(2'048, 'w');
  // The result object is closed but the body object is not. Each use adds either a lone brace or a
  // details field with its brace, which lets one prefix serve every details case.
  const std::string result_start =
      R"({"kind":"Finished","result":{"text":"t","completeness":"complete","warnings":[]})";
  struct Case {
    std::string name;
    std::string json;
    RecognitionOperation operation;
    std::string error;  // empty: accepted
  };
  // The limits are inclusive: 64 warnings, 1,048,576 text bytes and an 80-byte model pass, and one
  // more fails. A committed time of -0.0 passes because it is not less than zero. Extra keys are
  // refused in the envelope, the Text body and the result, but tolerated inside a segment. The id
  // 1e19 would fit in 64 bits, so its refusal concerns the exponent form and not the range. Error
  // is accepted in place of the normal reply, as the Load and Audio cases show.
  const std::vector<Case> cases = {
      {"echo", response_json(R"({"kind":"Text","raw":"","warnings":[]})"), AudioOperation{}, ""},
      {"request 6 for 7", response_json(R"({"kind":"Ack"})", 6), BeginOperation{},
       "Stale or incompatible recognition response."},
      {"version 2", response_json(R"({"kind":"Ack"})", 7, 2), BeginOperation{},
       "Stale or incompatible recognition response."},
      {"other session", R"({"version":1,"request":7,"session":4,"body":{"kind":"Ack"}})", BeginOperation{},
       "Stale or incompatible recognition response."},
      {"64 warnings of 2,048 bytes", text_reply_json({.warnings = std::vector<std::string>(64, warning)}),
       AudioOperation{}, ""},
      {"65 warnings", text_reply_json({.warnings = std::vector<std::string>(65, "w")}), AudioOperation{},
       "Invalid recognition result size."},
      {"a warning of 2,049 bytes", text_reply_json({.warnings = {warning + "w"}}), AudioOperation{},
       "Invalid recognition result size."},
      {"raw of 1 MiB", text_reply_json({.raw = std::string(1'048'576, 'r')}), AudioOperation{}, ""},
      {"raw past 1 MiB", text_reply_json({.raw = std::string(1'048'577, 'r')}), AudioOperation{},
       "Invalid recognition result size."},
      {"original text past 1 MiB", text_reply_json({.original_text = std::string(1'048'577, 'o')}), AudioOperation{},
       "Invalid recognition result size."},
      {"committed -0.0", response_json(R"({"kind":"Text","raw":"","warnings":[],"committed_seconds":-0.0})"),
       AudioOperation{}, ""},
      {"committed -0.001", response_json(R"({"kind":"Text","raw":"","warnings":[],"committed_seconds":-0.001})"),
       AudioOperation{}, "Invalid recognition result size."},
      {"committed null", response_json(R"({"kind":"Text","raw":"","warnings":[],"committed_seconds":null})"),
       AudioOperation{}, ""},
      {"details {}", response_json(result_start + R"(,"details":{}})"), FinishOperation{}, ""},
      {"details object", response_json(result_start + R"(,"details":{"a":[1]}})"), FinishOperation{}, ""},
      {"details missing", response_json(result_start + "}"), FinishOperation{}, ""},
      {"details []", response_json(result_start + R"(,"details":[]})"), FinishOperation{},
       "Invalid recognition result size."},
      {"details 5", response_json(result_start + R"(,"details":5})"), FinishOperation{},
       "Invalid recognition result size."},
      {"result with 65 warnings",
       encode_worker_response({.request = 7,
                               .session = 3,
                               .body = FinishedReply{.result = {.warnings = std::vector<std::string>(65, "w")}}})
           .value(),
       FinishOperation{}, "Invalid recognition result size."},
      {"result text past 1 MiB",
       encode_worker_response(
           {.request = 7, .session = 3, .body = FinishedReply{.result = {.text = std::string(1'048'577, 't')}}})
           .value(),
       FinishOperation{}, "Invalid recognition result size."},
      {"80-byte model", response_json(R"({"kind":"Loaded","model":")" + std::string(80, 'm') + "\"}"), LoadOperation{},
       ""},
      {"81-byte model", response_json(R"({"kind":"Loaded","model":")" + std::string(81, 'm') + "\"}"), LoadOperation{},
       "Invalid recognition model identity."},
      {"Audio answered by Ack", response_json(R"({"kind":"Ack"})"), AudioOperation{},
       "Unexpected recognition response type."},
      {"Begin answered by Text", response_json(R"({"kind":"Text","raw":"","warnings":[]})"), BeginOperation{},
       "Unexpected recognition response type."},
      {"Finish answered by Loaded", response_json(R"({"kind":"Loaded","model":"m"})"), FinishOperation{},
       "Unexpected recognition response type."},
      {"Shutdown answered by Ack", response_json(R"({"kind":"Ack"})"), ShutdownOperation{}, ""},
      {"Load answered by Error", response_json(R"({"kind":"Error"})"), LoadOperation{}, ""},
      {"Audio answered by Error", response_json(R"({"kind":"Error"})"), AudioOperation{}, ""},
      {"extra envelope key", R"({"version":1,"request":7,"session":3,"body":{"kind":"Ack"},"x":1})", BeginOperation{},
       "Invalid recognition frame."},
      {"extra Text key", response_json(R"({"kind":"Text","raw":"","warnings":[],"x":1})"), AudioOperation{},
       "Invalid recognition frame."},
      {"extra result key",
       response_json(
           R"({"kind":"Finished","result":{"text":"","completeness":"complete","warnings":[],"x":1},"details":null})"),
       FinishOperation{}, "Invalid recognition frame."},
      {"extra segment key",
       response_json(
           R"({"kind":"Finished","result":{"text":"","segments":[{"id":1,"start_seconds":0,"end_seconds":null,"text":"a","complete":true,"confidence":0.9}],"completeness":"complete","warnings":[]},"details":null})"),
       FinishOperation{}, ""},
      {"null start_seconds",
       response_json(
           R"({"kind":"Finished","result":{"text":"","segments":[{"id":1,"start_seconds":null,"end_seconds":null,"text":"a","complete":true}],"completeness":"complete","warnings":[]},"details":null})"),
       FinishOperation{}, "Invalid recognition frame."},
      {"segment id near 2^64",
       response_json(
           R"({"kind":"Finished","result":{"text":"","segments":[{"id":18446744073709551615,"start_seconds":0,"end_seconds":null,"text":"a","complete":true}],"completeness":"complete","warnings":[]},"details":null})"),
       FinishOperation{}, ""},
      {"segment id with a fraction",
       response_json(
           R"({"kind":"Finished","result":{"text":"","segments":[{"id":5.0,"start_seconds":0,"end_seconds":null,"text":"a","complete":true}],"completeness":"complete","warnings":[]},"details":null})"),
       FinishOperation{}, "Invalid recognition frame."},
      {"segment id with an exponent",
       response_json(
           R"({"kind":"Finished","result":{"text":"","segments":[{"id":1e19,"start_seconds":0,"end_seconds":null,"text":"a","complete":true}],"completeness":"complete","warnings":[]},"details":null})"),
       FinishOperation{}, "Invalid recognition frame."},
      {"unknown completeness",
       response_json(
           R"({"kind":"Finished","result":{"text":"","completeness":"partial","warnings":[]},"details":null})"),
       FinishOperation{}, "Invalid recognition frame."},
      {"missing warnings", response_json(R"({"kind":"Text","raw":""})"), AudioOperation{},
       "Invalid recognition frame."},
      {"repeated kind", response_json(R"({"kind":"Ack","kind":"Ack"})"), BeginOperation{},
       "Invalid recognition frame."},
      {"text after the object", response_json(R"({"kind":"Ack"})") + "]", BeginOperation{},
       "Invalid recognition frame."},
  };
  for (const Case& c : cases) {
    // Only the request id is filled in, because the check compares ids and does not need the frame
    // that was sent. The 7 and 3 must match the defaults in `response_json`, or every case would
    // fail as stale.
    auto reply = accept_worker_response(c.json, PreparedRequest{.request = 7}, 3, c.operation);
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << c.name << ": " << reply.error().message;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message, c.error) << c.name;
    }
  }

  // What the caller gets: Error as a reply, a missing segments list as none, null as absent.
  auto error =
      accept_worker_response(response_json(R"({"kind":"Error"})"), PreparedRequest{.request = 7}, 3, LoadOperation{});
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::holds_alternative<ErrorReply>(*error));
  auto finished =
      accept_worker_response(response_json(result_start + "}"), PreparedRequest{.request = 7}, 3, FinishOperation{});
  ASSERT_TRUE(finished);
  // `result_start` has no segments key at all, so this shows that a missing list is read as an
  // empty one and not as an error.
  EXPECT_TRUE(std::get<FinishedReply>(*finished).result.segments.empty());
  auto text = accept_worker_response(
      response_json(R"({"kind":"Text","raw":"","original_text":null,"warnings":[],"committed_seconds":null})"),
      PreparedRequest{.request = 7}, 3, AudioOperation{});
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<TextReply>(*text), TextReply{});
}

// The worker applies the result limits before it sends, so a bad result is reported on its own
// side. Content that breaks a limit and content that cannot be encoded get different texts.
TEST(RecognitionResponses, WorkerWritesOnlyResponsesThatPassItsOwnChecks) {
  struct Case {
    std::string name;
    RecognitionReply reply;
    std::string error;  // empty: written
  };
  // The byte 0xE9 opens a three-byte UTF-8 sequence, so at the end of the string it is incomplete
  // and cannot be encoded. In the last case 1,000,000 characters are below the 1,048,576 text
  // limit, but escaping turns them into about 6,000,000 bytes, far above the 2,097,152 allowed for
  // a frame.
  const std::vector<Case> cases = {
      {"Ack", AckReply{}, ""},
      {"65 warnings", TextReply{.warnings = std::vector<std::string>(65, "w")}, "Invalid native result."},
      {"negative committed", TextReply{.committed_seconds = -1.0f}, "Invalid native result."},
      {"not finite committed", TextReply{.committed_seconds = std::numeric_limits<float>::infinity()},
       "Invalid native result."},
      {"81-byte model", LoadedReply{.model = std::string(81, 'm')}, "Invalid native result."},
      {"details array", FinishedReply{.details = json::Value::array()}, "Invalid native result."},
      {"text not UTF-8", TextReply{.raw = "caf\xe9"}, "Response encoding failed."},
      // Within every text limit, yet escaped control characters take six bytes each.
      {"JSON past 2 MiB", TextReply{.raw = std::string(1'000'000, '\x01')}, "Response encoding failed."},
  };
  for (const Case& c : cases) {
    SocketPair sockets;
    auto written = write_response_frame(sockets.worker, 9, 2, c.reply);
    // No second thread is needed, because the successful case is a tiny frame that fits in the
    // socket's buffer. The call has returned by now, so a read without waiting sees all it wrote.
    std::string bytes = sockets.written_by_worker();
    if (c.error.empty()) {
      ASSERT_TRUE(written) << c.name << ": " << written.error().message;
      ASSERT_GE(bytes.size(), 4u) << c.name;
      // Decodes the prefix with the protocol's own reader and compares it with the bytes that
      // actually follow, so a wrong count in either direction is noticed.
      auto length = read_frame_length(std::string_view(bytes).substr(0, 4));
      ASSERT_TRUE(length) << c.name;
      EXPECT_EQ(*length, bytes.size() - 4) << c.name;
      // Begin is the operation here because Ack is a valid answer to it. A new successful case
      // with another kind of reply would need the matching operation.
      auto reply =
          accept_worker_response(std::string_view(bytes).substr(4), PreparedRequest{.request = 9}, 2, BeginOperation{});
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
      EXPECT_EQ(*reply, c.reply) << c.name;
    } else {
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().message, c.error) << c.name;
      // A refused reply must leave the stream untouched. Even a lone length prefix would make the
      // client wait for a body and misread whatever came next.
      EXPECT_EQ(bytes, "") << c.name;
    }
  }
  // A peer that has gone away is a write failure, not a signal that ends the worker.
  SocketPair sockets;
  // Assigning an empty owner drops the client's end, leaving the worker's socket without a peer.
  sockets.client = platform::UniqueFd();
  // Writing to such a socket raises SIGPIPE by default, which would end the whole test process, so
  // reaching the assertion is already part of the check.
  auto written = write_response_frame(sockets.worker, 1, 0, AckReply{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Response write failed.");
}

}  // namespace
}  // namespace murmlet
