#include "ai/ai_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ai/openrouter_key.h"
#include "base/text_utf8.h"
#include "platform/loopback_tcp.h"
#include "platform/url_opener.h"
#include "platform/url_parts.h"
#include "support/eventually.h"
#include "support/fake_keychain.h"
#include "support/fake_url_opener.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/thread_observation.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpsTestServer;

// Compared byte for byte with what the listener sends, so a change to the page text must also
// change Content-Length, which counts the body alone: 101 bytes here.
constexpr std::string_view kAccepted200 =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 101\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><title>Murmlet</title><p>Sign-in received. Return to Murmlet to finish connecting.</p>";
// The one answer expected for each kind of bad callback, including a connection that sent nothing
// before its window ended. Its body is 110 bytes long.
constexpr std::string_view kRejected400 =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 110\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><title>Murmlet</title><p>This sign-in callback is invalid. Return to Murmlet and try again.</p>";

const std::string kCancelled = "AI operation cancelled.";
const std::string kAlreadyRunning = "This operation is already running. Wait for it to finish or cancel it.";
const std::string kInvalidKeyMessage = "OpenRouter returned an invalid connection key.";
// The key that the fake exchange hands out. The tests expect it in the keychain and search the
// data directory to show that no file holds it.
const std::string kCommandKey = "sk-or-v1-fedcba9876543210";

// The S256 challenge computed here independently of the code under test.
std::string s256(std::string_view verifier) {
  // SHA-256 fills 32 of these bytes; size receives the real length, and only that many are encoded
  // below.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr);
  // 32 digest bytes encode to 44 characters and EVP_EncodeBlock adds a terminating zero, so 45 of
  // the 64 bytes are used. The returned length leaves out the zero.
  std::array<unsigned char, 64> encoded{};
  int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(size));
  std::string text(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Turns standard Base64 into the URL-safe alphabet. With the single padding sign already
  // removed, a challenge is 43 characters long.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// OpenRouter's key exchange on 127.0.0.1: a code is good for the challenge the browser
// registered with it, and the verifier must hash to that challenge.
struct CommandsOpenRouter {
  // The order of the member declarations matters here: the certificates are written below temp,
  // and the server is built from the certificates. The port is known only once the server exists,
  // so the settings are filled in the body.
  CommandsOpenRouter()
      : certificates(testing::make_test_certificates(temp.path(), {"localhost"})), server(certificates) {
    settings.api_base = fmt::format("https://127.0.0.1:{}", server.port());
    settings.web_origin = settings.api_base;
    settings.maker_origin = "https://maker.test";
    settings.certificate_authority_file = certificates.authority_file.string();
    // Runs on a server thread while the test thread registers challenges or reads the record,
    // hence the lock over the whole handler.
    server.route("POST", "/api/v1/auth/keys", [this](const testing::RecordedRequest& request) {
      std::scoped_lock hold(mutex);
      // Recorded before the checks, so a refused or malformed exchange is counted as well. A test
      // that expects no exchange can therefore rely on an empty record.
      exchanges.push_back(request);
      // A scripted answer replaces the checks altogether: neither the body nor the challenge is
      // looked at while one is set.
      if (answer) return *answer;
      auto body = json::parse_document(request.body, json::DuplicateKeys::KeepLast);
      if (!body || !body->is_object() || !(*body)["code"].is_string() || !(*body)["code_verifier"].is_string()) {
        return testing::json_response(400, R"({"error":{"message":"bad body"}})");
      }
      auto registered = challenges.find((*body)["code"].get<std::string>());
      // An unknown code and a verifier that hashes to something else get the same 403, as the
      // exchange of a PKCE code requires both to fit.
      if (registered == challenges.end() || registered->second != s256((*body)["code_verifier"].get<std::string>())) {
        return testing::json_response(403, R"({"error":{"message":"challenge mismatch"}})");
      }
      return testing::json_response(200, json::write_compact(json::Value{{"key", kCommandKey}}).value());
    });
  }
  // Must come before the callback with this code is sent, because the exchange may follow at once
  // and would find no entry. Registering a code again replaces its challenge.
  void register_challenge(const std::string& code, const std::string& challenge) {
    std::scoped_lock hold(mutex);
    challenges[code] = challenge;
  }
  void answer_with(testing::ScriptedResponse response) {
    std::scoped_lock hold(mutex);
    answer = std::move(response);
  }
  // Returns a copy made under the lock, so the caller can go through it while the server threads
  // go on recording.
  std::vector<testing::RecordedRequest> recorded_exchanges() {
    std::scoped_lock hold(mutex);
    return exchanges;
  }

  // Declared before the server, whose threads read them until it has stopped.
  std::mutex mutex;
  // Maps an authorization code, in its decoded form, to the challenge it was issued for.
  std::map<std::string, std::string> challenges;
  // Stays in force for later exchanges until it is reset.
  std::optional<testing::ScriptedResponse> answer;
  std::vector<testing::RecordedRequest> exchanges;
  testing::TempDir temp;
  testing::TestCertificates certificates;
  HttpsTestServer server;
  OpenRouterSettings settings;
};

// What the browser was asked to open, taken apart as the relay page would.
struct SignInPage {
  std::string address;
  std::string challenge;
  std::string method;
  std::string relay;
  // The port of the sign-in listener, read from the relay address. Zero means that the address
  // named none.
  std::uint16_t port = 0;
  std::string state;
};

// Gives a value only when the name occurs exactly once: a missing name and a repeated one both
// yield nothing. For the pairs a=1, a=2 and b=3, asking for b gives 3 and asking for a gives
// nothing.
std::optional<std::string> only_value(const platform::QueryPairs& pairs, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : pairs) {
    if (key != name) continue;
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

// Reads what the listener sends until it closes the connection.
std::string read_callback_answer(const platform::UniqueFd& connection) {
  std::string answer;
  char buffer[4096];
  for (;;) {
    auto got = platform::receive_once(connection, buffer, sizeof buffer);
    // A signal (the browser stand-in ending, say) interrupts the read; it is not the end.
    if (!got && got.error().code == EINTR) continue;
    // A failed read, such as one that timed out, ends the loop just as a close does. The caller
    // gets what had arrived by then, and the comparison with the full expected answer fails.
    if (!got || *got == 0) break;
    answer.append(buffer, *got);
  }
  return answer;
}

// Connects to 127.0.0.1:port, sends `request` and reads the answer until the listener closes.
std::string send_callback(std::uint16_t port, std::string_view request) {
  auto connection = platform::connect_tcp("127.0.0.1", port);
  // A marker no HTTP answer can equal, so a test can also expect it, as the deadline test does
  // once the listener is gone.
  if (!connection) return "<no connection>";
  // A bound, not a speed: on a starved machine the listener may take seconds to answer.
  (void)platform::set_socket_timeouts(*connection, testing::kThreadWaitBound, testing::kThreadWaitBound);
  // One send may take only part of the request, so the sent prefix is cut off and the rest is
  // tried again. A signal leaves the request as it was.
  while (!request.empty()) {
    auto sent = platform::send_some(*connection, request);
    if (!sent && sent.error().code == EINTR) continue;
    if (!sent) return "<send failed>";
    request.remove_prefix(*sent);
  }
  return read_callback_answer(*connection);
}

// What /proc/net/tcp shows of the sign-in listener on 127.0.0.1:port: the connections waiting in
// its backlog for an accept, and the connections it holds, waiting or taken.
struct ListenerQueue {
  bool listening = false;
  int backlog = 0;
  int connections = 0;
};

// Parses the kernel's table afresh on each call. A port that is not in the table gives the default
// values, with listening false.
ListenerQueue listener_queue(std::uint16_t port) {
  const std::string local = fmt::format("0100007F:{:04X}", port);
  ListenerQueue queue;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    // Only the listener's side has this address in the local column. The client's end of the same
    // connection carries it in the remote column and is not counted twice.
    if (address != local) continue;
    // The state codes are 0A for a listening socket and 01 for an established connection.
    if (state == "0A") {
      // A listener's receive queue is its backlog: the connections not yet accepted.
      queue.listening = true;
      // The field holds the send queue and the receive queue with a colon between them, both in
      // hexadecimal: 00000000:0000000A means ten waiting connections.
      queue.backlog = static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    } else if (state == "01") {
      ++queue.connections;
    }
  }
  return queue;
}

// Builds the callback that the listener accepts. The code is inserted as it stands, so a caller
// that wants percent-encoding must pass it already encoded.
std::string callback_request(const SignInPage& page, std::string_view code) {
  return fmt::format("GET /openrouter/{}?code={} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", page.state, code, page.port);
}

// Holds the data directory, keychain, server and opener of one test. A test calls expect_browser,
// then start, then open_page, and sends its callback to the port found there; the future from
// start gives the outcome.
struct SignInFixture : ::testing::Test {
  testing::TempDir data;
  DataStore store = make_data_store(fs::canonical(data.path()));
  testing::FakeKeychain keychain;
  CommandsOpenRouter fake;
  testing::TempDir browser;
  std::optional<testing::RecordingUrlOpener> opener;
  int opener_runs = 0;
  // The thread that runs the sign-in and its listener.
  std::atomic<pid_t> sign_in_thread{0};

  // A window that a starved machine's request never outlasts: a request that came after its
  // window had closed the connection would be reset, its answer lost. The tests of the window
  // itself run it on a manual clock.
  SignInOptions options() { return SignInOptions{.settings = fake.settings, .request_window = 10s}; }

  // A fresh opener record for the next attempt.
  void expect_browser(int exit_status = 0) {
    opener.reset();
    // Each attempt records into a file of its own, address-0, address-1 and so on, so that waiting
    // for the new address cannot pick up the one from an earlier attempt.
    opener.emplace(browser / fmt::format("address-{}", opener_runs++), exit_status);
  }

  // Takes the slot on the calling thread, so a slot still held by an earlier attempt is reported
  // here and no thread is started. The guard then moves into the sign-in thread.
  std::future<Result<AiSettingsView>> start(SignInOptions chosen) {
    auto guard = begin_exclusive_ai_operation(sign_in_cancel_slot());
    if (!guard) {
      ADD_FAILURE() << guard.error().message;
      return {};
    }
    // The future of std::async waits for its thread when it is destroyed. A test that leaves early
    // through an ASSERT therefore still waits for the sign-in, and the fixture members that the
    // thread uses stay alive until it has ended.
    return std::async(std::launch::async, [this, guard = std::move(*guard), chosen]() mutable {
      // Stored before the sign-in begins, so the value is in place by the time a test has read the
      // address from the opener and calls listener_took.
      sign_in_thread.store(testing::current_thread_id());
      return run_openrouter_sign_in(store, std::move(guard), chosen);
    });
  }

  // Whether the listener has taken `count` connections and started the read window of each: the
  // window opens on the listener's clock just after the accept, so a test that moved that clock
  // between the two would open it late, and the connection would wait for a window that never ends.
  // Once the backlog is empty every connection made has been accepted; the listener then sleeps
  // only in its wait for the sockets, which comes after the windows have opened.
  bool listener_took(std::uint16_t port, int count) {
    return testing::eventually([&] {
             const ListenerQueue queue = listener_queue(port);
             return queue.listening && queue.backlog == 0 && queue.connections >= count;
           }) &&
           testing::eventually([&] { return testing::thread_is_sleeping(sign_in_thread.load()); });
  }

  // Waits for the opener's record and takes the address apart in two layers: the sign-in page's
  // query, then the relay address inside its callback_url. Wrong parts are reported as failures
  // but still returned; nothing is returned only where an address cannot be read, so callers
  // assert the result before using it.
  std::optional<SignInPage> open_page() {
    auto arguments = opener->wait_for_arguments();
    if (!arguments || arguments->size() != 1) {
      ADD_FAILURE() << "the opener did not run with one argument";
      return std::nullopt;
    }
    SignInPage page{.address = arguments->front()};
    auto address = platform::parse_url_components(page.address);
    auto api = platform::parse_url_components(fake.settings.api_base);
    if (!address || !api) return std::nullopt;
    EXPECT_EQ(address->scheme, "https");
    EXPECT_EQ(address->host, api->host);
    EXPECT_EQ(address->path, "/auth");
    auto pairs = platform::decode_form_query(address->query.value_or(""));
    // Exactly the three pairs read below; an extra parameter would count as a failure.
    EXPECT_EQ(pairs.size(), 3u);
    page.relay = only_value(pairs, "callback_url").value_or("");
    page.challenge = only_value(pairs, "code_challenge").value_or("");
    page.method = only_value(pairs, "code_challenge_method").value_or("");
    EXPECT_EQ(page.method, "S256");
    // Decoding the outer query has already removed one layer of percent-encoding, so the relay
    // address can be parsed directly.
    auto relay = platform::parse_url_components(page.relay);
    if (!relay) {
      ADD_FAILURE() << "callback_url is no address: " << page.relay;
      return std::nullopt;
    }
    EXPECT_EQ(relay->path, "/connect/openrouter");
    auto relay_pairs = platform::decode_form_query(relay->query.value_or(""));
    EXPECT_EQ(relay_pairs.size(), 2u);
    // The fallback of 0 keeps std::stoul from throwing on an empty text when the port is missing
    // or repeated; the count of pairs has then already been checked.
    page.port = static_cast<std::uint16_t>(std::stoul(only_value(relay_pairs, "port").value_or("0")));
    page.state = only_value(relay_pairs, "state").value_or("");
    return page;
  }

  // Covers the data directory with its subdirectories, but not the opener's record, which lies in
  // a separate directory and does contain the sign-in address.
  std::vector<fs::path> every_file() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
  }

  // Follows the same two steps as a reader of the connection: the file names a keychain account,
  // and the key itself is looked up under that account.
  std::optional<std::string> stored_key() {
    auto pointer =
        json::parse_document(testing::read_file(data / kOpenRouterKeyFileName), json::DuplicateKeys::KeepLast);
    if (!pointer || !(*pointer)["account"].is_string()) return std::nullopt;
    return keychain.data(std::string(kOpenRouterKeychainService), (*pointer)["account"].get<std::string>());
  }
};

TEST_F(SignInFixture, ConnectsThroughTheBrowserTheRelayAndTheKeyExchange) {
  expect_browser();
  auto outcome = start(options());
  auto page = open_page();
  ASSERT_TRUE(page);
  // The state is four hexadecimal digits for the port followed by 64 more characters. Port 8080
  // would give a state that starts with 1f90.
  EXPECT_EQ(page->state.size(), 68u);
  EXPECT_EQ(page->state.substr(0, 4), fmt::format("{:04x}", page->port));
  EXPECT_EQ(page->challenge.size(), 43u);
  // The relay address travels percent-encoded inside callback_url.
  EXPECT_NE(
      ascii_lowercase(page->address).find("callback_url=https%3a%2f%2fmaker.test%2fconnect%2fopenrouter%3fport%3d"),
      std::string::npos)
      << page->address;

  // The listener is bound to the loopback address only.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  bool listening = false;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Matches the port on whatever address it is bound to. A listener on the wildcard address
    // would thus be found too, and fail the comparison with 0100007F below.
    if (state == "0A" && local.ends_with(fmt::format(":{:04X}", page->port))) {
      listening = true;
      EXPECT_EQ(local, fmt::format("0100007F:{:04X}", page->port));
    }
  }
  EXPECT_TRUE(listening);

  const std::string code = "code-abc_123";
  fake.register_challenge(code, page->challenge);
  EXPECT_EQ(send_callback(page->port, callback_request(*page, code)), kAccepted200);

  auto view = outcome.get();
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_TRUE(view->connected);
  EXPECT_EQ(stored_key(), kCommandKey);

  auto exchanges = fake.recorded_exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].headers.count("authorization"), 0u);
  EXPECT_EQ(exchanges[0].headers["content-type"], "application/json");
  auto body = json::parse_document(exchanges[0].body, json::DuplicateKeys::KeepLast).value();
  const std::string verifier = body["code_verifier"].get<std::string>();
  // Compares the raw body, which fixes the order of the members and the absence of spaces. The
  // verifier is random, so it is taken from the body first and then checked on its own against the
  // challenge the browser received.
  EXPECT_EQ(exchanges[0].body,
            fmt::format(R"({{"code":"{}","code_challenge_method":"S256","code_verifier":"{}"}})", code, verifier));
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(s256(verifier), page->challenge);
  EXPECT_EQ(pkce_challenge(verifier), page->challenge);

  for (const fs::path& file : every_file()) {
    const std::string bytes = testing::read_file(file);
    // The verifier and the code are of use only during the sign-in, and the key belongs in the
    // keychain, so none of the three may appear in a file below the data directory.
    for (const std::string& secret : {verifier, code, kCommandKey}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << file << " holds a secret";
    }
  }
  // The slot is free for the next attempt.
  auto next = begin_exclusive_ai_operation(sign_in_cancel_slot());
  ASSERT_TRUE(next.has_value());
  release_ai_operation(std::move(*next));
}

// Each case uses a new sign-in with its own state. The bad callback must not end it: the same
// listener then has to accept the good one, and the connection must succeed.
TEST_F(SignInFixture, AnswersEveryBadCallbackWith400AndThenAcceptsTheRightOne) {
  struct Case {
    const char* what;
    std::function<std::string(const SignInPage&)> request;  // none sent when empty
  };
  // One byte more than the longest accepted code; the loop at the end of the test passes one of
  // exactly 4,096 bytes.
  const std::string long_code(4'097, 'c');
  const Case cases[] = {
      {"wrong state",
       [](const SignInPage& p) {
         // The added 0 makes the state one character too long, so a check that compared only the
         // beginning would wrongly let it through.
         return fmt::format("GET /openrouter/{}0?code=x HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", p.state, p.port);
       }},
      {"host by address",
       [](const SignInPage& p) {
         return fmt::format("GET /openrouter/{}?code=x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", p.state, p.port);
       }},
      {"two host headers",
       [](const SignInPage& p) {
         // Both headers carry the right value and differ only in the case of the name. Header
         // names ignore case, so they count as a repeated header.
         return fmt::format("GET /openrouter/{}?code=x HTTP/1.1\r\nHost: localhost:{}\r\nhOsT: localhost:{}\r\n\r\n",
                            p.state, p.port, p.port);
       }},
      {"no host header",
       [](const SignInPage& p) { return fmt::format("GET /openrouter/{}?code=x HTTP/1.1\r\n\r\n", p.state); }},
      {"second code",
       [](const SignInPage& p) {
         return fmt::format("GET /openrouter/{}?code=x&code=y HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", p.state, p.port);
       }},
      {"no code",
       [](const SignInPage& p) {
         return fmt::format("GET /openrouter/{}?other=x HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", p.state, p.port);
       }},
      {"POST",
       [](const SignInPage& p) {
         return fmt::format("POST /openrouter/{}?code=x HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", p.state, p.port);
       }},
      {"HTTP/2",
       [](const SignInPage& p) {
         return fmt::format("GET /openrouter/{}?code=x HTTP/2\r\nHost: localhost:{}\r\n\r\n", p.state, p.port);
       }},
      {"two spaces",
       [](const SignInPage& p) {
         return fmt::format("GET  /openrouter/{}?code=x HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", p.state, p.port);
       }},
      {"body after the blank line",
       [](const SignInPage& p) {
         return fmt::format("GET /openrouter/{}?code=x HTTP/1.1\r\nHost: localhost:{}\r\n\r\nbody", p.state, p.port);
       }},
      {"target //x",
       [](const SignInPage& p) { return fmt::format("GET //x HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", p.port); }},
      {"fragment",
       [](const SignInPage& p) {
         return fmt::format("GET /openrouter/{}?code=x#top HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", p.state, p.port);
       }},
      {"code of 4,097 bytes", [&](const SignInPage& p) { return callback_request(p, long_code); }},
      {"code with a space", [](const SignInPage& p) { return callback_request(p, "a%20b"); }},
      {"code with a plus read as space", [](const SignInPage& p) { return callback_request(p, "a+b"); }},
      {"invalid UTF-8",
       [](const SignInPage& p) {
         // C3 opens a two-byte UTF-8 sequence, but a carriage return follows instead of the second
         // byte.
         return fmt::format("GET /openrouter/{}?code=x HTTP/1.1\r\nHost: localhost:{}\r\nX: \xC3\r\n\r\n", p.state,
                            p.port);
       }},
      {"more than 8,192 bytes",
       [](const SignInPage& p) {
         std::string head =
             fmt::format("GET /openrouter/{}?code=x HTTP/1.1\r\nHost: localhost:{}\r\nX: ", p.state, p.port);
         // Fills the request up to 8,193 bytes, one over the limit: the 4 taken off are the two
         // line ends that close the head. With a head of 150 bytes the filler is 8,039 bytes long.
         return head + std::string(8'193 - head.size() - 4, 'x') + "\r\n\r\n";
       }},
      {"nothing within the window", nullptr},
  };
  // Each connection's window runs on the listener's own clock: on a starved machine a request
  // could otherwise arrive after its window had closed the connection.
  ManualClock manual = make_manual_clock();
  SignInOptions chosen = options();
  chosen.clock = manual;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    expect_browser();
    auto outcome = start(chosen);
    auto page = open_page();
    ASSERT_TRUE(page);
    if (item.request) {
      EXPECT_EQ(send_callback(page->port, item.request(*page)), kRejected400);
    } else {
      auto silent = platform::connect_tcp("127.0.0.1", page->port);
      ASSERT_TRUE(silent.has_value());
      (void)platform::set_socket_timeouts(*silent, testing::kThreadWaitBound, testing::kThreadWaitBound);
      // The clock may move only after the listener has opened this connection's window. Moved
      // earlier, the window would be counted from the later time and never run out.
      ASSERT_TRUE(listener_took(page->port, 1)) << "the listener did not take the silent connection";
      advance(manual, chosen.request_window);
      EXPECT_EQ(read_callback_answer(*silent), kRejected400);
    }
    // The rejected callback leaves the page valid, so its challenge and state serve for the good
    // one too.
    fake.register_challenge("good-code", page->challenge);
    EXPECT_EQ(send_callback(page->port, callback_request(*page, "good-code")), kAccepted200);
    auto view = outcome.get();
    ASSERT_TRUE(view.has_value()) << view.error().message;
    EXPECT_TRUE(view->connected);
  }
  // A code of exactly 4,096 visible bytes, percent-encoded bytes and extra pairs pass.
  for (const std::string& code : {std::string(4'096, 'k'), std::string("%41%7e!")}) {
    expect_browser();
    auto outcome = start(options());
    auto page = open_page();
    ASSERT_TRUE(page);
    const std::string decoded = code.starts_with('%') ? "A~!" : code;
    fake.register_challenge(decoded, page->challenge);
    // Shows what the listener tolerates: HTTP/1.0, a lower-case header name, spaces around the
    // host value, a pair before the code and a name without a value after it.
    const std::string request = fmt::format("GET /openrouter/{}?x=1&code={}&y HTTP/1.0\r\nhost:  localhost:{} \r\n\r\n",
                                            page->state, code, page->port);
    EXPECT_EQ(send_callback(page->port, request), kAccepted200);
    auto view = outcome.get();
    EXPECT_TRUE(view.has_value()) << view.error().message;
  }
}

TEST_F(SignInFixture, FailsWithTheTextOfEachStepAndSavesNothing) {
  struct Case {
    const char* what;
    // Runs before the sign-in starts, and sets up the opener. It may also change the options of
    // this attempt or script the fake's answer.
    std::function<void(SignInFixture&, SignInOptions&)> arrange;
    bool browser_returns;  // whether a callback with a registered code comes back
    std::string error;
  };
  const Case cases[] = {
      {"the opener exits 1", [](SignInFixture& f, SignInOptions&) { f.expect_browser(1); }, false,
       "Cannot open your browser for OpenRouter sign-in."},
      {"the opener is missing",
       [](SignInFixture& f, SignInOptions&) {
         f.opener.reset();
         // The recording opener is made first and its program then replaced by a path where
         // nothing exists, so the start itself fails instead of the exit status.
         f.opener.emplace(f.browser / "unused", 0);
         f.opener->in_place.emplace(f.browser / "no-such-opener");
       },
       false, "Cannot open your browser for OpenRouter sign-in."},
      {"a sign-in page on another host",
       [](SignInFixture& f, SignInOptions& o) {
         f.expect_browser();
         o.settings.web_origin = "https://elsewhere.test";
       },
       false, "The OpenRouter sign-in address is invalid."},
      {"a sign-in page on another path",
       [](SignInFixture& f, SignInOptions& o) {
         f.expect_browser();
         o.settings.sign_in_path = "/auth/x";
       },
       false, "The OpenRouter sign-in address is invalid."},
      {"a relay page that does not parse",
       [](SignInFixture& f, SignInOptions& o) {
         f.expect_browser();
         o.settings.maker_origin = "not an address";
       },
       false, "Cannot prepare OpenRouter sign-in."},
      {"an empty key",
       [](SignInFixture& f, SignInOptions&) {
         f.expect_browser();
         f.fake.answer_with(testing::json_response(200, R"({"key":""})"));
       },
       true, kInvalidKeyMessage},
      {"a key that is a number",
       [](SignInFixture& f, SignInOptions&) {
         f.expect_browser();
         f.fake.answer_with(testing::json_response(200, R"({"key":12345})"));
       },
       true, kInvalidKeyMessage},
      {"a key with a control character",
       [](SignInFixture& f, SignInOptions&) {
         f.expect_browser();
         // In the raw string the escape reaches the JSON parser unchanged, which turns it into the
         // control character U+0007 inside the key.
         f.fake.answer_with(testing::json_response(200, R"({"key":"sk-or\u0007x"})"));
       },
       true, kInvalidKeyMessage},
      {"an answer that is an array",
       [](SignInFixture& f, SignInOptions&) {
         f.expect_browser();
         f.fake.answer_with(testing::json_response(200, R"(["sk-or"])"));
       },
       true, kInvalidKeyMessage},
      {"the exchange refused",
       [](SignInFixture& f, SignInOptions&) {
         f.expect_browser();
         f.fake.answer_with(testing::json_response(403, R"({"error":{"message":"no"}})"));
       },
       true, "OpenRouter did not accept the connection. Connect again or check your account permissions."},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    // A scripted answer would otherwise carry over from one case to the next.
    fake.answer.reset();
    SignInOptions chosen = options();
    item.arrange(*this, chosen);
    auto outcome = start(chosen);
    if (item.browser_returns) {
      auto page = open_page();
      ASSERT_TRUE(page);
      fake.register_challenge("good-code", page->challenge);
      // The browser gets the 200 page even in the cases where the exchange then fails: the page
      // says only that the sign-in was received, and the failure shows in the result.
      EXPECT_EQ(send_callback(page->port, callback_request(*page, "good-code")), kAccepted200);
    }
    auto view = outcome.get();
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().message, item.error);
    // No case here ever connects and the keychain is shared by them all, so an item left by one
    // case would also show in those after it.
    EXPECT_EQ(keychain.item_count(), 0u);
    EXPECT_FALSE(fs::exists(data / kOpenRouterKeyFileName));
  }
}

TEST_F(SignInFixture, EndsAtTheDeadlineAndServesNoCodeAfterIt) {
  // The deadline passes while the listener waits.
  ManualClock manual = make_manual_clock();
  SignInOptions chosen = options();
  chosen.clock = manual;
  expect_browser();
  auto outcome = start(chosen);
  auto page = open_page();
  ASSERT_TRUE(page);
  advance(manual, 179s);
  // A real wait, which gives the listener time to end wrongly at 179 seconds on its own clock. The
  // next second brings it to the limit of 180.
  EXPECT_EQ(outcome.wait_for(300ms), std::future_status::timeout) << "a second is left";
  advance(manual, 1s);
  auto view = outcome.get();
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().message, "OpenRouter sign-in timed out. Connect again when you are ready.");
  // The listener is gone: the callback that comes now is never served.
  fake.register_challenge("late-code", page->challenge);
  EXPECT_EQ(send_callback(page->port, callback_request(*page, "late-code")), "<no connection>");

  // A code in hand once the deadline has passed is not exchanged.
  std::atomic<bool> cancel{false};
  // Calls the step after the callback directly, with the clock's present time as the deadline.
  // Reaching the deadline already counts as too late, and the empty record shows that the code was
  // not sent.
  auto late = complete_sign_in(store, cancel, "late-code", "verifier", now(manual), chosen);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "OpenRouter sign-in timed out. Connect again.");
  EXPECT_TRUE(fake.recorded_exchanges().empty());
  EXPECT_EQ(keychain.item_count(), 0u);
}

TEST_F(SignInFixture, SlowLocalConnectionsHoldTheListenerOnlyForTheirWindow) {
  ManualClock manual = make_manual_clock();
  SignInOptions chosen = options();
  chosen.clock = manual;
  expect_browser();
  auto outcome = start(chosen);
  auto page = open_page();
  ASSERT_TRUE(page);
  // Three connections that never finish their request, all waiting at once.
  std::vector<std::future<std::string>> slow;
  for (int i = 0; i < 3; ++i) {
    // Each thread sends an unfinished request line and then blocks reading the answer. The port is
    // copied into the thread, so it does not depend on the page object.
    slow.push_back(
        std::async(std::launch::async, [port = page->port] { return send_callback(port, "GET /openrouter/"); }));
  }
  // All three windows must be open before the clock moves, since a connection accepted afterwards
  // would start its window at the later time.
  ASSERT_TRUE(listener_took(page->port, 3)) << "the listener did not take the three connections";
  // One window on the listener's clock ends all three: they are read side by side, not one
  // after another.
  advance(manual, chosen.request_window);
  for (auto& answer : slow) {
    ASSERT_EQ(answer.wait_for(testing::kThreadWaitBound), std::future_status::ready)
        << "a slow connection outlived its window";
    EXPECT_EQ(answer.get(), kRejected400);
  }
  fake.register_challenge("good-code", page->challenge);
  EXPECT_EQ(send_callback(page->port, callback_request(*page, "good-code")), kAccepted200);
  auto view = outcome.get();
  ASSERT_TRUE(view.has_value()) << view.error().message;
}

TEST_F(SignInFixture, AnswersTheBrowserBehindAHundredSilentConnections) {
  expect_browser();
  SignInOptions chosen = options();
  // Each connection keeps the program's own window: one after another, a hundred of them would
  // outlast the whole sign-in.
  chosen.request_window = SignInOptions{}.request_window;
  auto outcome = start(chosen);
  auto page = open_page();
  ASSERT_TRUE(page);
  std::vector<platform::UniqueFd> silent;
  for (int i = 0; i < 100; ++i) {
    auto connection = platform::connect_tcp("127.0.0.1", page->port);
    ASSERT_TRUE(connection.has_value()) << "silent connection " << i;
    // Held open until the test ends. Closing a connection would give the listener an end of input
    // instead of silence, and free it from waiting.
    silent.push_back(std::move(*connection));
  }
  fake.register_challenge("good-code", page->challenge);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(send_callback(page->port, callback_request(*page, "good-code")), kAccepted200);
  // Reported, not asserted: how long the browser waited behind the silent connections.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  fmt::print("The callback was answered {} ms after it was sent behind 100 silent connections.\n", waited.count());
  auto view = outcome.get();
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_TRUE(view->connected);
  EXPECT_EQ(stored_key(), kCommandKey);
}

// Runs the public command instead of the inner sign-in call. That command takes only the store, so
// the fake server's settings reach it through the settings slot.
struct CommandFixture : SignInFixture {
  std::optional<ScopedSlotValue<OpenRouterSettings>> settings_in_place;
  void SetUp() override { settings_in_place.emplace(openrouter_settings_slot(), fake.settings); }
  // This path does not store sign_in_thread, so listener_took cannot be used with it.
  std::future<Result<AiSettingsView>> connect() {
    return std::async(std::launch::async, [this] { return connect_openrouter(store); });
  }
};

TEST_F(CommandFixture, RefusesASecondSignInAndEndsOnCancel) {
  expect_browser();
  auto first = connect();
  auto page = open_page();
  ASSERT_TRUE(page);

  // A second sign-in is refused at once and leaves the first alone.
  auto second = connect_openrouter(store);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, kAlreadyRunning);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  fake.register_challenge("good-code", page->challenge);
  EXPECT_EQ(send_callback(page->port, callback_request(*page, "good-code")), kAccepted200);
  auto view = first.get();
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_TRUE(view->connected);

  // A cancel while the listener waits ends the sign-in at its next accept pause, with the cancel's
  // own answer: a sign-in that ran on to its time-out would answer otherwise.
  expect_browser();
  auto cancelled = connect();
  // Waiting for the page makes sure that the sign-in already holds the slot. A cancel sent earlier
  // could find nothing to cancel.
  ASSERT_TRUE(open_page());
  cancel_running_ai_operation(sign_in_cancel_slot());
  ASSERT_EQ(cancelled.wait_for(testing::kThreadWaitBound), std::future_status::ready)
      << "the cancelled sign-in did not end before its own time-out";
  auto outcome = cancelled.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, kCancelled);
  EXPECT_EQ(stored_key(), kCommandKey) << "the earlier connection stays";

  // The slot is empty again: a new sign-in starts.
  expect_browser();
  auto again = connect();
  ASSERT_TRUE(open_page());
  cancel_running_ai_operation(sign_in_cancel_slot());
  EXPECT_EQ(again.get().error().message, kCancelled);
}

// The exchange succeeds and the fault comes while the key is being saved. It must come back as an
// ordinary error: an exception that escaped the command would be rethrown by the future's get.
TEST_F(CommandFixture, AnAttemptThatThrowsIsInterruptedAndFreesTheSlot) {
  platform::KeychainBackend throwing = keychain.backend();
  // Only the add operation is replaced in this copy; the others stay those of the fake keychain.
  throwing.add = [](const platform::KeychainQuery&, std::string_view) -> platform::KeychainStatus {
    throw std::runtime_error("keychain fault");
  };
  ScopedSlotValue<platform::KeychainBackend> in_place(platform::keychain_backend_slot(), throwing);
  expect_browser();
  auto attempt = connect();
  auto page = open_page();
  ASSERT_TRUE(page);
  fake.register_challenge("good-code", page->challenge);
  EXPECT_EQ(send_callback(page->port, callback_request(*page, "good-code")), kAccepted200);
  auto outcome = attempt.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "OpenRouter sign-in was interrupted.");
  // Taking the slot succeeds only if the failed attempt gave it up despite the exception.
  auto next = begin_exclusive_ai_operation(sign_in_cancel_slot());
  ASSERT_TRUE(next.has_value()) << next.error().message;
  release_ai_operation(std::move(*next));
}

TEST(SignInValues, MakesFreshVerifiersStatesAndStandardChallenges) {
  // The same port twice, so a difference between the two results can come only from the random
  // part.
  auto one = make_sign_in_secrets(0x0abc);
  auto two = make_sign_in_secrets(0x0abc);
  ASSERT_TRUE(one && two);
  // The verifier is two UUIDs without dashes, 32 hexadecimal digits each. The version digit stands
  // at index 12 of a UUID, hence at 12 and at 32 + 12 = 44 in the text.
  EXPECT_EQ(one->code_verifier.size(), 64u);
  EXPECT_EQ(one->state.size(), 68u);
  EXPECT_EQ(one->state.substr(0, 4), "0abc");
  EXPECT_NE(one->code_verifier, two->code_verifier);
  EXPECT_NE(one->state, two->state);
  EXPECT_EQ(one->code_verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The version nibble of each UUID.
  EXPECT_EQ(one->code_verifier[12], '4');
  EXPECT_EQ(one->code_verifier[44], '4');
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(pkce_challenge(one->code_verifier), s256(one->code_verifier));
}

TEST(SignInValues, TellsLoopbackPeersFromOthers) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.9.9.9", true},         {"::1", true},  {"10.0.0.5", false},
      {"128.0.0.1", false}, {"::ffff:127.0.0.1", false}, {"::2", false},
  };
  for (const Case& item : cases) {
    sockaddr_storage storage{};
    // A colon occurs only in the IPv6 addresses of the table, so it decides which socket address
    // layout is filled in.
    if (std::string_view(item.address).find(':') == std::string_view::npos) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, item.address, &v4.sin_addr), 1);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      v6.sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, item.address, &v6.sin6_addr), 1);
    }
    EXPECT_EQ(platform::is_loopback_peer(storage), item.loopback) << item.address;
  }
}

}  // namespace
}  // namespace murmlet
