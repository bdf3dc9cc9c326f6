#include "punctuation/punctuation_serve.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback_tcp.h"
#include "support/eventually.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

std::string serve_frame(std::string_view body) {
  const auto length = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
  return std::string(length.data(), length.size()) + std::string(body);
}

std::string request(std::uint64_t id, std::string_view operation, std::uint32_t version = 1) {
  return R"({"version":)" + std::to_string(version) + R"(,"request":)" + std::to_string(id) + R"(,"operation":)" +
         std::string(operation) + "}";
}

std::string load_request(std::string_view root = "/m", std::string_view stamp = "null") {
  return R"({"op":"Load","selection":{"root":")" + std::string(root) +
         R"(","directory":"/m/p","overridden":false,"stamps":[)" + std::string(stamp) + "]}}";
}

std::string predict(std::string_view text) { return R"({"op":"Predict","text":")" + std::string(text) + "\"}"; }

std::string reply(std::uint64_t id, std::string_view result) {
  return R"({"version":1,"request":)" + std::to_string(id) + R"(,"result":)" + std::string(result) + "}";
}

const std::string kReady = R"({"Ok":{"kind":"Ready","evidence":{"pid":9,"libraries":["/rt/libonnxruntime.so"]}}})";
const std::string kLabels = R"({"Ok":{"kind":"Labels","labels":["none","period"],"spans":["O","B-YEAR"]}})";

// One step of the application's side: a frame (or raw bytes) to send, and the reply body expected
// back, or none when the worker is expected to end without one.
struct Step {
  std::string send;
  std::optional<std::string> reply;
};

// Reads one reply frame from the worker, or nothing when the connection ended first.
std::optional<std::string> read_reply(const UniqueFd& socket) {
  auto read_exact = [&](std::size_t size) -> std::optional<std::string> {
    std::string bytes(size, '\0');
    for (std::size_t done = 0; done < size;) {
      auto got = platform::receive_once(socket, bytes.data() + done, size - done);
      if (!got || *got == 0) return std::nullopt;
      done += *got;
    }
    return bytes;
  };
  auto length = read_exact(4);
  if (!length) return std::nullopt;
  std::array<char, 4> bytes{};
  std::ranges::copy(*length, bytes.begin());
  return read_exact(frame_length_value(bytes));
}

// Whether the peer has closed: the end of the stream (or a reset) rather than the read time-out.
bool connection_ended(const UniqueFd& socket) {
  char byte = 0;
  auto got = platform::receive_once(socket, &byte, 1);
  if (got) return *got == 0;
  return got.error().code != EAGAIN && got.error().code != EWOULDBLOCK;
}

TEST(PunctuationServe, TheWorkerAnswersInOrderAndEndsOnAnyErrorOrBrokenRule) {
  const std::string text_at_limit(kPunctuationTextMaxBytes, 'a');
  const std::string text_over_limit(kPunctuationTextMaxBytes + 1, 'a');
  const auto length_only = [](std::uint32_t length) {
    const auto bytes = frame_length_bytes(length);
    return std::string(bytes.data(), bytes.size()) + "{}";
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool ends_by_itself;  // the worker closed the connection before the application did
  };
  const Case cases[] = {
      {"Load, then Predict, until the application closes",
       {{serve_frame(request(1, load_request())), reply(1, kReady)},
        {serve_frame(request(2, predict("one two"))), reply(2, kLabels)}},
       false},
      {"an unknown key inside a stamp is ignored",
       {{serve_frame(request(1, load_request("/m", R"({"bytes":1,"modified":null,"created":null,"inode":3})"))),
         reply(1, kReady)}},
       false},
      {"a first request numbered 2", {{serve_frame(request(2, load_request())), std::nullopt}}, true},
      {"request 3 right after request 1",
       {{serve_frame(request(1, load_request())), reply(1, kReady)},
        {serve_frame(request(3, predict("x"))), std::nullopt}},
       true},
      {"version 2", {{serve_frame(request(1, load_request(), 2)), std::nullopt}}, true},
      {"a body that does not parse", {{serve_frame(R"({"version":1})"), std::nullopt}}, true},
      {"length 0", {{length_only(0), std::nullopt}}, true},
      {"length 8,388,609", {{length_only(kPunctuationFrameMaxBytes + 1), std::nullopt}}, true},
      {"a second Load",
       {{serve_frame(request(1, load_request())), reply(1, kReady)},
        {serve_frame(request(2, load_request())), reply(2, R"({"Err":"Output"})")}},
       true},
      {"a Predict before any Load", {{serve_frame(request(1, predict("x"))), reply(1, R"({"Err":"Load"})")}}, true},
      {"a failing Load", {{serve_frame(request(1, load_request("/fail"))), reply(1, R"({"Err":"Config"})")}}, true},
      {"a text of exactly 1,048,576 bytes",
       {{serve_frame(request(1, load_request())), reply(1, kReady)},
        {serve_frame(request(2, predict(text_at_limit))), reply(2, kLabels)}},
       false},
      {"a text one byte longer",
       {{serve_frame(request(1, load_request())), reply(1, kReady)},
        {serve_frame(request(2, predict(text_over_limit))), reply(2, R"({"Err":"Output"})")}},
       true},
      {"a failing Predict",
       {{serve_frame(request(1, load_request())), reply(1, kReady)},
        {serve_frame(request(2, predict("fail"))), reply(2, R"({"Err":"Inference"})")}},
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    UniqueFd listener = platform::listen_on_loopback_tcp().value();
    UniqueFd application = platform::connect_tcp("127.0.0.1", platform::socket_local_port(listener).value()).value();
    ASSERT_TRUE(platform::set_socket_nonblocking(listener, true));
    std::optional<platform::AcceptedTcpConnection> accepted;
    ASSERT_TRUE(
        testing::eventually([&] { return (accepted = platform::accept_tcp_connection(listener).value()).has_value(); },
                            testing::kThreadWaitBound, 1ms))
        << "the loopback connection to be accepted";
    // A worker that hangs fails the test instead of blocking it; one that a starved machine runs
    // slowly answers within the bound.
    ASSERT_TRUE(platform::set_socket_timeouts(application, testing::kThreadWaitBound, testing::kThreadWaitBound));

    std::vector<PunctuationSelection> loads;
    PunctuationWorkerOperations operations{
        .load = [&](const PunctuationSelection& selection) -> std::expected<RuntimeEvidence, PunctuationErrorKind> {
          loads.push_back(selection);
          if (selection.root == "/fail") return std::unexpected(PunctuationErrorKind::Config);
          return RuntimeEvidence{.pid = 9, .libraries = {"/rt/libonnxruntime.so"}};
        },
        .predict = [&](const PunctuationSelection& selection,
                       const std::string& text) -> std::expected<PunctuationLabels, PunctuationErrorKind> {
          EXPECT_EQ(selection, loads.back());
          if (text == "fail") return std::unexpected(PunctuationErrorKind::Inference);
          return PunctuationLabels{
              .labels = {PunctuationLabel::None, PunctuationLabel::Period},
              .spans = std::vector<WrittenFormTag>{WrittenFormOutside{}, WrittenFormBegin{WrittenFormClass::Year}}};
        },
    };
    std::thread worker([&] { serve_punctuation_connection(std::move(accepted->socket), operations); });
    for (const Step& step : test.steps) {
      // A long request goes out in several sends; the worker reads it whole.
      for (std::string_view rest = step.send; !rest.empty();)
        rest.remove_prefix(platform::send_some(application, rest).value());
      EXPECT_EQ(read_reply(application), step.reply);
    }
    // After its last reply the worker ends and closes the connection: the application reads the
    // end of the stream, not a time-out, however late a starved worker thread closes it. Otherwise
    // it waits until the application closes: a short read then only times out.
    const auto read_bound = test.ends_by_itself ? testing::kThreadWaitBound : std::chrono::milliseconds(300);
    ASSERT_TRUE(platform::set_socket_timeouts(application, read_bound, read_bound));
    EXPECT_EQ(connection_ended(application), test.ends_by_itself);
    application = UniqueFd();
    worker.join();
  }
}

// An owner that stops talking without closing the connection: before its first request, after
// a Load, and in the middle of a frame. The worker's read gives up after its bound (short here)
// and ends the connection, which the owner sees as the end of the stream.
TEST(PunctuationServe, AnOwnerThatFallsSilentEndsTheWorkerAfterItsReadBound) {
  const std::string load_frame = serve_frame(request(1, load_request()));
  const std::string predict_frame = serve_frame(request(2, predict("words")));
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}},
      {"only a Load", {{load_frame, reply(1, kReady)}}},
      {"the length of a first frame", {{load_frame.substr(0, 4), std::nullopt}}},
      {"a Load and half a Predict",
       {{load_frame, reply(1, kReady)}, {predict_frame.substr(0, predict_frame.size() / 2), std::nullopt}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    UniqueFd listener = platform::listen_on_loopback_tcp().value();
    UniqueFd application = platform::connect_tcp("127.0.0.1", platform::socket_local_port(listener).value()).value();
    ASSERT_TRUE(platform::set_socket_nonblocking(listener, true));
    std::optional<platform::AcceptedTcpConnection> accepted;
    ASSERT_TRUE(
        testing::eventually([&] { return (accepted = platform::accept_tcp_connection(listener).value()).has_value(); },
                            testing::kThreadWaitBound, 1ms))
        << "the loopback connection to be accepted";
    // Generous: the worker's own bound is what ends the wait below.
    ASSERT_TRUE(platform::set_socket_timeouts(application, 120s, 120s));

    PunctuationWorkerOperations operations{
        .load = [](const PunctuationSelection&) -> std::expected<RuntimeEvidence, PunctuationErrorKind> {
          return RuntimeEvidence{.pid = 9, .libraries = {"/rt/libonnxruntime.so"}};
        },
        .predict = [](const PunctuationSelection&,
                      const std::string&) -> std::expected<PunctuationLabels, PunctuationErrorKind> {
          return std::unexpected(PunctuationErrorKind::Inference);
        },
    };
    // All the owner says is waiting before the worker starts: its short bounds then measure only
    // the owner's silence after it, never a starved test thread's pause between two sends.
    for (const Step& step : test.steps) {
      for (std::string_view rest = step.send; !rest.empty();)
        rest.remove_prefix(platform::send_some(application, rest).value());
    }
    const PunctuationServeBounds bounds{.first_request = 200ms, .idle = 200ms, .reply = 2s};
    std::thread worker([&] { serve_punctuation_connection(std::move(accepted->socket), operations, bounds); });
    for (const Step& step : test.steps) {
      if (step.reply) {
        EXPECT_EQ(read_reply(application), step.reply);
      }
    }
    EXPECT_TRUE(connection_ended(application)) << "the worker still waited for the silent owner after 120 s";
    worker.join();
  }
}

}  // namespace
}  // namespace murmlet
