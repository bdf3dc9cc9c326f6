/*
 * Runs the real program as a recognition worker process and plays the application's side of the
 * conversation by hand over a loopback socket. start_worker listens, spawns the child, accepts its
 * connection and reads the token it sends first; after that send_request and read_response
 * exchange length-prefixed frames in turn, and exit_code waits for the process to end. RawOwner
 * carries the sockets, the child and the request counter through these steps. The tests need that
 * order: a Load answered first, then sessions, then Shutdown with exit code 0, while an engine
 * failure or a message the worker refuses ends it with code 70. Most cases start a worker of their
 * own, since a worker that has refused something is gone.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/child_process.h"
#include "platform/loopback_tcp.h"
#include "platform/unix_socket.h"
#include "recognition/worker.h"
#include "recognition/worker_client.h"
#include "recognition/worker_protocol.h"
#include "support/eventually.h"
#include "support/moonshine_worker_models.h"
#include "support/test_hooks.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::MoonshineWorkerModels;

// 32 characters, the length the worker accepts; substr(1) of it gives the 31-byte token that the
// connection test expects to be refused.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// ---- A raw owner: the application's side played by hand ----------------------------------------

platform::UniqueFd listen_on_ipv6_loopback() {
  // The port stays zero from the value-initialized address, so the system picks a free one and
  // port_of reads it back afterwards. The default listener in start_worker is an IPv4 one, which a
  // worker sent to [::1] could not reach.
  platform::UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 4) != 0) {
    // A failure gives back an empty descriptor instead of ending the test here; the caller checks
    // fd before it uses the listener.
    return platform::UniqueFd();
  }
  return listener;
}

std::uint16_t port_of(const platform::UniqueFd& listener) { return platform::socket_local_port(listener).value(); }

// What one test holds of its worker. A negative socket.fd means that no connection was accepted,
// and received_token is then empty too.
struct RawOwner {
  platform::UniqueFd listener;
  platform::ChildProcess worker;
  platform::UniqueFd socket;
  std::string received_token;
  // The id of the next request to send. It starts at 1 because the worker takes only request 1 as
  // its first: a Load with id 2 ends it.
  std::uint64_t next_request = 1;
};

// Starts Murmlet --recognition-worker `endpoint` (the IPv4 listener's own when empty) with the
// token variable set to `token` (unset when nothing), then waits for its connection and reads
// the 32 bytes it sends first. A worker that exits or never connects leaves `socket` closed.
RawOwner start_worker(std::string endpoint = "", std::optional<std::string_view> token = kToken,
                      platform::UniqueFd listener = platform::UniqueFd()) {
  RawOwner owner;
  // The listener has to be open before the endpoint is built, as its port is known only then, and
  // before the child is spawned, so that the connection finds somebody listening.
  owner.listener = listener.fd >= 0 ? std::move(listener) : platform::listen_on_loopback_tcp().value();
  // With a blocking listener the accept below would wait for good on a worker that exits without
  // connecting, and the poll for its end would never get a turn.
  EXPECT_TRUE(platform::set_socket_nonblocking(owner.listener, true));
  if (endpoint.empty()) endpoint = "127.0.0.1:" + std::to_string(port_of(owner.listener));
  platform::ChildLaunch spec{.program = MURMLET_BINARY, .arguments = {"--recognition-worker", endpoint}};
  if (token) {
    spec.extra_environment.emplace_back(std::string(kRecognitionTokenVariable), std::string(*token));
  } else {
    // Merely not adding the variable would not be enough if the test's own environment held one,
    // so it is removed by name.
    spec.removed_environment.emplace_back(kRecognitionTokenVariable);
  }
  owner.worker = platform::spawn_child(spec).value();
  // The worker connects once it runs, or ends first.
  bool ended = false;
  (void)testing::eventually(
      [&] {
        // The connection is looked for before the exit. A worker without a sound token connects
        // and then quits at once, and in this order a round that finds both still keeps the
        // connection.
        auto accepted = platform::accept_tcp_connection(owner.listener);
        if (accepted && *accepted) {
          owner.socket = std::move((*accepted)->socket);
          return true;
        }
        // exit_code polls the same child again later, so it counts on poll_child reporting an end
        // that was already seen here.
        auto polled = platform::poll_child(owner.worker);
        ended = polled && *polled;
        return ended;
      },
      testing::kProcessWaitBound);
  if (ended || owner.socket.fd < 0) return owner;
  // A bound for a worker that has stopped answering, which a starved machine's slow answer stays
  // within; every case whose worker gives up closes the connection instead.
  EXPECT_TRUE(platform::set_socket_timeouts(owner.socket, testing::kProcessWaitBound, testing::kProcessWaitBound));
  char received[kRecognitionTokenBytes];
  std::size_t got = 0;
  // TCP may deliver the token in pieces, so reading goes on until all bytes are in. A close or an
  // error stops it early and leaves what came so far: nothing at all for a worker that connects
  // and closes without sending.
  while (got < sizeof received) {
    auto read = platform::receive_once(owner.socket, received + got, sizeof received - got);
    if (!read || *read == 0) break;
    got += *read;
  }
  owner.received_token.assign(received, got);
  return owner;
}

// Puts the text's length in front of it as four bytes, lowest byte first. A text of 300 bytes,
// 0x12C, gets the prefix 2C 01 00 00.
std::string framed(const std::string& json_text) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(json_text.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  return frame + json_text;
}

// Sends one operation under the next request id, or under `request` when a test wants a wrong one.
// The counter follows the id that was sent, so after an explicit 2 the next is 3. A failed ASSERT
// leaves only this function: the calling test goes on.
void send_request(RawOwner& owner, std::uint64_t session, RecognitionOperation op,
                  std::optional<std::uint64_t> request = std::nullopt) {
  RecognitionRequest built{.request = request.value_or(owner.next_request), .session = session, .op = std::move(op)};
  owner.next_request = built.request + 1;
  ASSERT_TRUE(platform::send_all(owner.socket.fd, framed(*encode_worker_request(built))));
}

// The next response, or nothing when the worker closed the connection instead.
std::optional<RecognitionResponse> read_response(RawOwner& owner) {
  // Reads exactly `size` bytes, however they are split up on the way. A close and a failed read
  // look the same from here, which is why tests that expect a close also check the exit code.
  auto fill = [&](char* buffer, std::size_t size) {
    while (size > 0) {
      auto read = platform::receive_once(owner.socket, buffer, size);
      if (!read || *read == 0) return false;
      buffer += *read;
      size -= *read;
    }
    return true;
  };
  char length_bytes[kRecognitionFrameLengthBytes];
  if (!fill(length_bytes, sizeof length_bytes)) return std::nullopt;
  // The prefix is checked before the body is allocated; a length that read_frame_length refuses
  // counts as no response.
  auto length = read_frame_length(std::string_view(length_bytes, sizeof length_bytes));
  if (!length) return std::nullopt;
  std::string body(*length, '\0');
  if (!fill(body.data(), body.size())) return std::nullopt;
  auto response = decode_worker_response(body);
  // A body that arrived whole but does not decode is a failure of its own. Without this check a
  // test that expects a closed connection would take it for one.
  EXPECT_TRUE(response) << body;
  if (!response) return std::nullopt;
  return *response;
}

// The worker's exit code, waiting up to a child process's bound; nothing when it did not exit by
// itself.
std::optional<int> exit_code(RawOwner& owner) {
  // Stays empty when the bound passes without an exit code. An empty optional equals no number, so
  // the caller's comparison with 0 or 70 then fails instead of the test hanging.
  std::optional<int> code;
  testing::eventually(
      [&] {
        auto ended = platform::poll_child(owner.worker);
        if (ended && *ended) code = (*ended)->exit_code;
        return code.has_value();
      },
      testing::kProcessWaitBound, 5ms);
  return code;
}

// The default root serves cases where the Load is to be refused anyway, or where the test puts the
// fixture's root in its place. A Load that should reach the fixture's model must be given
// models.root.
RecognitionOperation load(std::string model = std::string(testing::kWorkerMoonshineModel),
                          std::filesystem::path root = "/models") {
  return LoadOperation{.root = std::move(root), .model = std::move(model)};
}

// A worker that has answered the Load of the fixture's model.
RawOwner start_loaded_worker(const MoonshineWorkerModels& models) {
  // The Load uses up request 1, so the first request a test sends afterwards has id 2. The check
  // is an EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
  RawOwner owner = start_worker();
  send_request(owner, 0, load(std::string(testing::kWorkerMoonshineModel), models.root));
  auto loaded = read_response(owner);
  EXPECT_TRUE(loaded && std::holds_alternative<LoadedReply>(loaded->body));
  return owner;
}

// ---- Connecting --------------------------------------------------------------------------------

TEST(RecognitionWorkerProcess, ConnectsOnlyToALoopbackAddressAndProvesItselfWithTheToken) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  // The defaults describe a worker that is served, so a good row gives little more than its
  // endpoint. A bad endpoint stops the worker before it connects, while a bad token stops it only
  // after connecting; both end with 70.
  struct Case {
    std::string name;
    std::string endpoint;  // "{port}" stands for the listener's port
    bool ipv6 = false;
    std::optional<std::string_view> token = kToken;
    bool connects = true;
    bool served = true;
  };
  const Case cases[] = {
      {"a host name is not an address", "localhost:{port}", false, kToken, false, false},
      {"an address off this machine", "10.0.0.1:{port}", false, kToken, false, false},
      {"no port", "127.0.0.1", false, kToken, false, false},
      {"the IPv6 loopback in brackets", "[::1]:{port}", true},
      {"the IPv4 loopback", "127.0.0.1:{port}"},
      {"no token", "127.0.0.1:{port}", false, std::nullopt, true, false},
      {"a token of 31 bytes", "127.0.0.1:{port}", false, kToken.substr(1), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, "");
    platform::UniqueFd listener = c.ipv6 ? listen_on_ipv6_loopback() : platform::listen_on_loopback_tcp().value();
    ASSERT_GE(listener.fd, 0);
    std::string endpoint = c.endpoint;
    if (auto at = endpoint.find("{port}"); at != std::string::npos) {
      endpoint.replace(at, 6, std::to_string(port_of(listener)));
    }
    RawOwner owner = start_worker(endpoint, c.token, std::move(listener));
    EXPECT_EQ(owner.socket.fd >= 0, c.connects);
    if (c.served) {
      ASSERT_EQ(owner.received_token, kToken);
      send_request(owner, 0, load(std::string(testing::kWorkerMoonshineModel), models.root));
      auto loaded = read_response(owner);
      ASSERT_TRUE(loaded);
      EXPECT_EQ(std::get<LoadedReply>(loaded->body).model, testing::kWorkerMoonshineModel);
      // Session 0 belongs to no recognition session: Load and Shutdown both use it.
      send_request(owner, 0, ShutdownOperation{});
      auto acknowledged = read_response(owner);
      ASSERT_TRUE(acknowledged);
      EXPECT_TRUE(std::holds_alternative<AckReply>(acknowledged->body));
      EXPECT_EQ(exit_code(owner), 0);
    } else {
      EXPECT_EQ(owner.received_token, "") << "nothing is sent without a sound token";
      EXPECT_EQ(exit_code(owner), 70);
    }
  }
}

TEST(RecognitionWorkerProcess, AnInvalidLoadEndsTheWorkerWithoutAnAnswer) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    std::string name;
    std::uint64_t request;
    std::uint64_t session;
    RecognitionOperation op;
  };
  // Each row breaks one rule for the first message: a model id of 1 to 80 bytes without a slash,
  // request 1, session 0, and a Load before anything else. 81 bytes is one past the limit, and the
  // next test shows 80 passing.
  const Case cases[] = {
      {"a model id with a slash", 1, 0, load("moonshine/medium")},
      {"an empty model id", 1, 0, load("")},
      {"a model id of 81 bytes", 1, 0, load(std::string(81, 'a'))},
      {"request id 2", 2, 0, load()},
      {"session 1", 1, 1, load()},
      {"Begin first", 1, 0, BeginOperation{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, "");
    RawOwner owner = start_worker();
    ASSERT_EQ(owner.received_token, kToken);
    RecognitionOperation op = c.op;
    // The cases are const, so the copy is changed. With the fixture's real root in place, a
    // refusal cannot be put down to a missing folder.
    if (auto* operation = std::get_if<LoadOperation>(&op)) operation->root = models.root;
    send_request(owner, c.session, op, c.request);
    EXPECT_FALSE(read_response(owner)) << "the connection closes unanswered";
    EXPECT_EQ(exit_code(owner), 70);
    EXPECT_TRUE(models.calls().empty()) << "no engine was loaded";
  }
}

// Unlike the malformed Loads above, a well-formed Load that fails is answered before the worker
// ends, under the Load's own request and session ids.
TEST(RecognitionWorkerProcess, AModelThatCannotBeBuiltIsAnsweredWithErrorAndExit70) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, "load_status -2\n");
  // An id of 80 bytes passes the check and then names no model; the fake refuses the real one.
  for (const std::string& id : {std::string(80, 'a'), std::string(testing::kWorkerMoonshineModel)}) {
    SCOPED_TRACE(id);
    RawOwner owner = start_worker();
    send_request(owner, 0, load(id, models.root));
    auto answer = read_response(owner);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<ErrorReply>(answer->body));
    EXPECT_EQ(answer->request, 1u);
    EXPECT_EQ(answer->session, 0u);
    EXPECT_EQ(exit_code(owner), 70);
  }
}

// ---- Sessions ----------------------------------------------------------------------------------

enum class Answer { Ack, Text, Finished, Closed };

// One request and the kind of answer it should get. Closed can only be a row's last step, because
// nothing can be sent after it.
struct WorkerStep {
  std::uint64_t session;
  RecognitionOperation op;
  Answer answer;
};

// Sorts a response into the kinds the steps name. Kinds without a name here, such as ErrorReply,
// fall under Closed together with a missing response.
Answer answer_of(const std::optional<RecognitionResponse>& response) {
  if (!response) return Answer::Closed;
  if (std::holds_alternative<AckReply>(response->body)) return Answer::Ack;
  if (std::holds_alternative<TextReply>(response->body)) return Answer::Text;
  if (std::holds_alternative<FinishedReply>(response->body)) return Answer::Finished;
  return Answer::Closed;
}

// A constant signal well inside the accepted range of -1 to 1. At the default rate 1,600 samples
// are 0.1 s.
RecognitionOperation audio(std::size_t count, std::uint32_t rate = 16'000, float value = 0.25f) {
  return AudioOperation{.samples = std::vector<float>(count, value), .rate = rate};
}

TEST(RecognitionWorkerProcess, ServesRisingSessionsAndEndsOnAnythingOutOfTurn) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    std::string name;
    std::vector<WorkerStep> steps;  // after the Load
    int exit_code;
  };
  // The rows pin down the order of sessions: each Begin needs an id above the last one and above
  // 0, whether that session was finished or aborted. So 9 may follow 4, but neither 4 nor 3 may.
  // Audio has to name the open session, and Shutdown is taken only between sessions and under
  // session 0.
  const Case cases[] = {
      {"sessions need not be consecutive, and Shutdown ends with 0",
       {{4, BeginOperation{}, Answer::Ack},
        {4, audio(1'600), Answer::Text},
        {4, FinishOperation{}, Answer::Finished},
        {9, BeginOperation{}, Answer::Ack},
        {9, AbortOperation{}, Answer::Ack},
        {0, ShutdownOperation{}, Answer::Ack}},
       0},
      {"Begin for a finished session",
       {{4, BeginOperation{}, Answer::Ack},
        {4, FinishOperation{}, Answer::Finished},
        {4, BeginOperation{}, Answer::Closed}},
       70},
      {"Begin below the last session",
       {{4, BeginOperation{}, Answer::Ack}, {4, AbortOperation{}, Answer::Ack}, {3, BeginOperation{}, Answer::Closed}},
       70},
      {"a request for session 3 while session 4 is open",
       {{4, BeginOperation{}, Answer::Ack}, {3, audio(16), Answer::Closed}},
       70},
      {"Begin inside a session", {{4, BeginOperation{}, Answer::Ack}, {4, BeginOperation{}, Answer::Closed}}, 70},
      {"Shutdown inside a session", {{4, BeginOperation{}, Answer::Ack}, {4, ShutdownOperation{}, Answer::Closed}}, 70},
      {"Begin for session 0", {{0, BeginOperation{}, Answer::Closed}}, 70},
      {"Shutdown for session 1", {{1, ShutdownOperation{}, Answer::Closed}}, 70},
      {"Audio while idle", {{1, audio(16), Answer::Closed}}, 70},
      {"a second Load", {{0, load(), Answer::Closed}}, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, "");
    RawOwner owner = start_loaded_worker(models);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const WorkerStep& step = c.steps[i];
      // Taken before sending, because send_request moves the counter on; the response must carry
      // the id of the request it answers.
      const std::uint64_t request = owner.next_request;
      send_request(owner, step.session, step.op);
      auto response = read_response(owner);
      // An ASSERT, since after a wrong answer the later steps would talk to a worker in another
      // state, or to a closed connection.
      ASSERT_EQ(answer_of(response), step.answer) << "step " << i;
      if (response) {
        EXPECT_EQ(response->request, request);
        EXPECT_EQ(response->session, step.session);
      }
    }
    EXPECT_EQ(exit_code(owner), c.exit_code);
  }
}

TEST(RecognitionWorkerProcess, AudioMustBeBoundedNormalizedSamples) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    std::string name;
    AudioOperation audio;
    bool accepted;
  };
  auto with = [](std::vector<float> samples, std::uint32_t rate) {
    return AudioOperation{.samples = std::move(samples), .rate = rate};
  };
  // Rows stand on both sides of each limit: 16,384 samples pass and 16,385 do not, 384,000 Hz
  // passes and 384,001 does not, -1 and 1 pass and 1.0001 does not. An empty chunk is accepted and
  // still gets its Text answer.
  const Case cases[] = {
      {"16,384 samples at 384,000 Hz", with(std::vector<float>(16'384, 0.5f), 384'000), true},
      {"samples of exactly -1 and 1", with({-1.0f, 1.0f, 0.0f}, 16'000), true},
      {"no samples", with({}, 16'000), true},
      {"16,385 samples", with(std::vector<float>(16'385, 0.5f), 16'000), false},
      {"rate 0", with({0.5f}, 0), false},
      {"rate 384,001", with({0.5f}, 384'001), false},
      {"a sample above 1", with({0.5f, 1.0001f}, 16'000), false},
      {"a sample below -1", with({-1.5f}, 16'000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, "");
    RawOwner owner = start_loaded_worker(models);
    send_request(owner, 1, BeginOperation{});
    ASSERT_EQ(answer_of(read_response(owner)), Answer::Ack);
    send_request(owner, 1, c.audio);
    EXPECT_EQ(answer_of(read_response(owner)), c.accepted ? Answer::Text : Answer::Closed);
    if (!c.accepted) {
      // The exit is awaited before the engine's record is read, so nothing can be added to it
      // afterwards.
      EXPECT_EQ(exit_code(owner), 70);
      EXPECT_TRUE(models.added().empty()) << "refused audio never reaches the engine";
    } else if (!c.audio.samples.empty()) {
      ASSERT_EQ(models.added().size(), 1u);
      // The chunk reaches the engine in one call, with its own sample count and rate: the first
      // row gives "add 16384 rate 384000 ". The space at the end keeps a longer number from
      // matching.
      EXPECT_TRUE(models.added()[0].starts_with(fmt::format("add {} rate {} ", c.audio.samples.size(), c.audio.rate)))
          << models.added()[0];
    }
  }
}

// Interim text comes from an update after every 0.65 s of pushed audio; the Text answers between
// updates repeat the last one. The fake shows line 1 from the start and line 2 after 1 s.
TEST(RecognitionWorkerProcess, TextAnswersCarryTheLastInterimUpdate) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY,
                               "line 0 1 0 0.5 1 hello\n"
                               "line 1.0 2 0.5 1.0 1 world\n");
  RawOwner owner = start_loaded_worker(models);
  send_request(owner, 7, BeginOperation{});
  ASSERT_EQ(answer_of(read_response(owner)), Answer::Ack);
  struct Expected {
    std::string raw;
    std::optional<float> committed;
  };
  // Three chunks make 0.6 s, short of an update; the fourth makes 0.8 s and brings "hello".
  // Counting starts again there, so chunks five to seven add only 0.6 s and the eighth brings the
  // next update, at 1.6 s. The second line is already due at 1.0 s, with the fifth chunk, but
  // stays unseen until then.
  const Expected expected[] = {{"", std::nullopt}, {"", std::nullopt}, {"", std::nullopt}, {"hello", 0.5f},
                               {"hello", 0.5f},    {"hello", 0.5f},    {"hello", 0.5f},    {"hello world", 1.5f}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    send_request(owner, 7, audio(3'200));  // 0.2 s
    auto response = read_response(owner);
    ASSERT_TRUE(response) << "Audio " << i + 1;
    const auto& text = std::get<TextReply>(response->body);
    EXPECT_EQ(text.raw, expected[i].raw) << "Audio " << i + 1;
    EXPECT_EQ(text.committed_seconds, expected[i].committed) << "Audio " << i + 1;
    EXPECT_EQ(text.original_text, std::nullopt);
    EXPECT_TRUE(text.warnings.empty());
  }
  send_request(owner, 7, FinishOperation{.observed = true});
  auto finished = read_response(owner);
  ASSERT_TRUE(finished);
  const auto& reply = std::get<FinishedReply>(finished->body);
  EXPECT_EQ(reply.result.text, "hello world");
  EXPECT_EQ(reply.result.completeness, RecognitionCompleteness::Complete);
  ASSERT_EQ(reply.result.segments.size(), 2u);
  EXPECT_TRUE(reply.details.is_null());
  send_request(owner, 0, ShutdownOperation{});
  EXPECT_EQ(answer_of(read_response(owner)), Answer::Ack);
  EXPECT_EQ(exit_code(owner), 0);
  // Read only after the worker has exited, when its record of engine calls is complete and the
  // last entry is the final one.
  const std::vector<std::string> calls = models.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "free_transcriber 3") << "Shutdown drops the recognizer";
}

TEST(RecognitionWorkerProcess, EngineFailuresEndTheWorker) {
  MURMLET_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    std::string script;
    Answer begin;
    Answer first_audio;
  };
  // The two scripts fail at different moments, and in both the Load itself succeeds. In the first
  // row Begin already closes the connection, so its first_audio value is never compared.
  const Case cases[] = {
      {"create_status -3\n", Answer::Closed, Answer::Closed},  // the stream cannot be opened
      {"add_status -4\n", Answer::Ack, Answer::Closed},        // the decode fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    MoonshineWorkerModels models(FAKE_MOONSHINE_LIBRARY, c.script);
    RawOwner owner = start_loaded_worker(models);
    send_request(owner, 1, BeginOperation{});
    ASSERT_EQ(answer_of(read_response(owner)), c.begin);
    // Audio is sent only to a worker that survived Begin; in the other row the connection is
    // already closed.
    if (c.begin == Answer::Ack) {
      send_request(owner, 1, audio(160));
      EXPECT_EQ(answer_of(read_response(owner)), c.first_audio);
    }
    EXPECT_EQ(exit_code(owner), 70);
    EXPECT_EQ(models.calls().back(), "free_transcriber 3") << "the recognizer is dropped on the way out";
  }
}

}  // namespace
}  // namespace murmlet
