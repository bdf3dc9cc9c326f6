#include "ai/openrouter_client.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

#include "platform/files.h"
#include "platform/loopback_http.h"
#include "shell/external_links.h"
#include "store/recognition_diagnostics.h"
#include "support/child_routines.h"
#include "support/eventually.h"
#include "support/https_server.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::ScriptedResponse;

// Serves both as the default path of an exchange and as the route the tests register, so client
// and server agree on it by construction.
constexpr std::string_view kChat = "/api/v1/chat/completions";

// The fake OpenRouter on 127.0.0.1 and settings that point at it.
struct FakeOpenRouter {
  // The members are initialised in the order of their declaration: the folder exists before the
  // certificates are written to it, and the certificates before the server loads them. The port is
  // known only once the server stands, which is why the address is set in the body.
  explicit FakeOpenRouter(testing::TlsHandshake handshake = testing::TlsHandshake::completed)
      : certificates(testing::make_test_certificates(temp.path(), {"localhost"})), server(certificates, handshake) {
    settings.api_base = fmt::format("https://127.0.0.1:{}", server.port());
    // A name under .invalid never resolves, so this origin can only turn up as a header value.
    settings.maker_origin = "https://maker.example.invalid";
    // The client has to be told of the test authority. The untrusted-certificate case below swaps
    // in another one and gets no further than the handshake.
    settings.certificate_authority_file = certificates.authority_file.string();
  }
  // Declared first and so destroyed last, after the server that uses the certificates in it.
  testing::TempDir temp;
  testing::TestCertificates certificates;
  HttpsTestServer server;
  OpenRouterSettings settings;
};

// The defaults describe an ordinary chat call, so a case names only what it varies. Designated
// initialisers must follow the order of these fields, so moving a field breaks the calls that name
// it.
struct Exchange {
  platform::HttpMethod method = platform::HttpMethod::post;
  std::string_view path = kChat;
  std::size_t cap_bytes = 524'288;
  // Long enough that a slow machine does not turn an ordinary case into a time-out. Cases that
  // wait for the time-out set a short one.
  std::chrono::milliseconds timeout = 120s;
  // An empty optional leaves the key off the request altogether, which differs from sending an
  // empty key. The body below works the same way.
  std::optional<std::string> key = "sk-or-test-key";
  std::optional<std::string> body = R"({"model":"m"})";
  OpenRouterAttribution attribution = OpenRouterAttribution::included;
  std::chrono::milliseconds wake_period = kOpenRouterWakePeriod;
};

// Failures arrive by two ways and leave by one. What the send reports is kept in the captured
// answer, with its HTTP status, while the lambda still returns ok. What the runner itself reports,
// such as a cancel, comes back in ran and carries only a message.
std::expected<json::Value, OpenRouterFailure> exchange(const OpenRouterSettings& settings, const Exchange& what,
                                                       const std::atomic<bool>& cancel) {
  // The placeholder text would show in a failing test if the runner reported success without
  // calling the lambda.
  std::expected<json::Value, OpenRouterFailure> answer = std::unexpected(OpenRouterFailure{"not run", std::nullopt});
  auto ran = run_openrouter_operation<void>(
      cancel,
      [&](OpenRouterRun& run) -> Result<void> {
        auto client = MURMLET_TRY(build_openrouter_client(settings, what.timeout));
        std::string address = what.path.starts_with("https://") || what.path.starts_with("http://")
                                  ? std::string(what.path)
                                  : openrouter_api_address(settings, what.path);
        OpenRouterRequest request = new_openrouter_request(client, what.method, address, what.attribution);
        if (what.key) add_openrouter_key(request, *what.key);
        if (what.body) set_json_body(request, *what.body);
        // Stored rather than returned as the lambda's error, because only the message of that
        // error is read below and the status would be lost.
        answer = send_openrouter_request(run, request, what.cap_bytes);
        return ok();
      },
      what.wake_period);
  // The runner's failure replaces whatever the answer held, even a finished one, so a cancelled
  // operation reports the cancel.
  if (!ran) answer = std::unexpected(OpenRouterFailure{ran.error().message, std::nullopt});
  return answer;
}

// For tests that cancel nothing: the flag stays false and lives until the inner call has returned.
std::expected<json::Value, OpenRouterFailure> exchange(const OpenRouterSettings& settings, const Exchange& what = {}) {
  std::atomic<bool> cancel{false};
  return exchange(settings, what, cancel);
}

// The two quotes count towards the size, so 10 bytes means 8 letters. The size must be at least 2,
// as the unsigned subtraction would wrap below that.
std::string json_string_of_size(std::size_t bytes) { return '"' + std::string(bytes - 2, 'a') + '"'; }

// A string built at start-up and not a constexpr view like its neighbours, because the address
// comes from a function call.
const std::string kPrivacyText =
    "OpenRouter account privacy settings block this training-tier model. Choose another model or review " +
    openrouter_privacy_address() + ".";
constexpr std::string_view kNoDataCollectionText =
    "This model has no provider route under Murmlet's no-data-collection request. Choose another model or check "
    "your OpenRouter provider settings.";
// The fallback for a 404 whose body gives no better reason. A 400 in the same position gets
// kRejectedText.
constexpr std::string_view kNoRouteText =
    "No provider route matched this model with the current request settings. Choose another model or check your "
    "OpenRouter provider preferences.";
constexpr std::string_view kRejectedText =
    "The request was rejected. Check the selected model and your OpenRouter provider preferences.";
// For statuses without a text of their own; the table below has 302, 405, 500 and 502.
constexpr std::string_view kGenericText =
    "OpenRouter could not complete the request. Check the selected model and try again.";
constexpr std::string_view kTooMuchText = "OpenRouter returned more data than this operation can accept.";
// Means that the head of the answer came but its body did not arrive whole. With no head at all,
// the same time-out gives kTimedOutText.
constexpr std::string_view kInterruptedText = "The OpenRouter response was interrupted.";
constexpr std::string_view kInvalidText = "OpenRouter returned an invalid response.";
constexpr std::string_view kTimedOutText = "OpenRouter timed out. Try again.";
constexpr std::string_view kCannotReachText = "Cannot reach OpenRouter. Check your connection.";

// Checks which part of an error answer decides the text. 429 and 503 keep their own text even with
// a body that would pick another one at 400 or 404. At those two statuses the account marker comes
// first, then a message about data collection, then the fallback of the status.
TEST(OpenRouterClient, ErrorStatusAndBodyGiveTheirText) {
  // The marker starts 9,018 bytes in (8 of opening, 9,000 of padding, 10 up to the value), with a
  // million more behind it. The plain 404 text expected for it shows that a marker so far into a
  // body has no effect.
  const std::string marker_far_out = R"({"pad":")" + std::string(9000, 'x') +
                                     R"(","code":"paid-model-training-violation-by-account","rest":")" +
                                     std::string(1'000'000, 'y') + R"("})";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string text;
  };
  // The marker counts wherever it stands: as a value, a key, in an array or inside a longer
  // string. A message counts only from error.message or, without one, from the top level. In the
  // case where error.message is 5, the matching top-level message is not used in its place, so the
  // result is the rejected text.
  const Case cases[] = {
      {"401", 401, "{}", "OpenRouter did not accept the connection. Connect again or check your account permissions."},
      {"403", 403, "{}", "OpenRouter did not accept the connection. Connect again or check your account permissions."},
      {"402", 402, "{}", "OpenRouter needs more account credit before this model can run."},
      {"429 whatever the body", 429,
       R"({"error":{"message":"data policy","code":"paid-model-training-violation-by-account"}})",
       "OpenRouter is rate limiting this account. Try again later."},
      {"503 whatever the body", 503, R"({"error":{"message":"No data collection"}})",
       "The model's providers are temporarily unavailable. Try again later."},
      {"500", 500, "{}", std::string(kGenericText)},
      {"502", 502, "not json", std::string(kGenericText)},
      {"405", 405, "{}", std::string(kGenericText)},
      {"302 not followed", 302, "", std::string(kGenericText)},
      {"400 data policy", 400, R"({"error":{"message":"No endpoints found matching your data policy"}})",
       std::string(kNoDataCollectionText)},
      {"404 data policy", 404, R"({"error":{"message":"No endpoints found matching your data policy"}})",
       std::string(kNoDataCollectionText)},
      {"400 Data Collection in capitals", 400, R"({"error":{"message":"Data Collection is off"}})",
       std::string(kNoDataCollectionText)},
      {"400 top-level message", 400, R"({"message":"needs data_collection allow"})",
       std::string(kNoDataCollectionText)},
      {"400 error message a number", 400, R"({"error":{"message":5},"message":"data collection"})",
       std::string(kRejectedText)},
      {"404 marker nested beside a data-collection message", 404,
       R"({"error":{"message":"data collection","metadata":{"raw":{"code":"paid-model-training-violation-by-account"}}}})",
       kPrivacyText},
      {"400 marker as a key", 400, R"({"error":{"paid-model-training-violation-by-account":true}})", kPrivacyText},
      {"400 marker in an array", 400, R"({"errors":["x paid-model-training-violation-by-account"]})", kPrivacyText},
      {"400 other message", 400, R"({"error":{"message":"bad model"}})", std::string(kRejectedText)},
      {"404 other message", 404, R"({"error":{"message":"bad model"}})", std::string(kNoRouteText)},
      {"400 not JSON", 400, "<html>oops</html>", std::string(kRejectedText)},
      {"404 not JSON", 404, "<html>oops</html>", std::string(kNoRouteText)},
      {"404 marker beyond the kept bytes", 404, marker_far_out, std::string(kNoRouteText)},
  };
  FakeOpenRouter fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A redirect needs a target, so the 302 case gets its own kind of response and leaves its body
    // field unused.
    ScriptedResponse response =
        c.status == 302 ? testing::redirect_response(302, "/api/v1/models") : testing::json_response(c.status, c.body);
    fake.server.route("POST", std::string(kChat), response);
    // Gives the redirect somewhere to lead. A client that followed it would get a 200 here and
    // fail the test, instead of running into a missing route.
    fake.server.route("GET", "/api/v1/models", testing::json_response(200, "{}"));
    // The server is shared by all the cases and its log keeps growing, so each case counts from
    // where the last one stopped.
    const std::size_t before = fake.server.requests().size();
    auto answer = exchange(fake.settings);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, c.text);
    EXPECT_EQ(answer.error().status, c.status);
    EXPECT_EQ(fake.server.requests().size(), before + 1) << "one request, no redirect followed, no retry";
  }
}

// The cap is inclusive, and going over it is reported apart from a body that is not JSON. The
// failures here carry no status, since the server answered 200 and only the body was unusable.
TEST(OpenRouterClient, SuccessAnswersAreCappedAndParsed) {
  constexpr std::size_t cap = 524'288;
  struct Case {
    const char* what;
    ScriptedResponse response;
    std::optional<std::string> text;  // nothing: accepted
  };
  // Two bytes announced as 524,289, one above the cap, so the announcement alone has to be enough
  // to refuse the answer.
  ScriptedResponse announced_too_much = testing::file_response("{}", std::to_string(cap + 1));
  // A chunked body announces no length, so the excess can be found only by counting. In pieces of
  // 4,096 bytes the first 128 make exactly the cap, and the last 10 bytes go over it.
  ScriptedResponse chunked_too_much = testing::chunked_response(json_string_of_size(cap + 10));
  chunked_too_much.piece_bytes = 4096;
  const Case cases[] = {
      {"exactly the cap", testing::json_response(200, json_string_of_size(cap)), std::nullopt},
      {"one byte more", testing::json_response(200, json_string_of_size(cap + 1)), std::string(kTooMuchText)},
      // The body is two bytes short of its announced length: reading it would wait forever.
      {"announced above the cap", announced_too_much, std::string(kTooMuchText)},
      {"chunked over the cap", chunked_too_much, std::string(kTooMuchText)},
      {"chunked within the cap", testing::chunked_response(R"({"ok":true})"), std::nullopt},
      {"empty body", testing::json_response(200, ""), std::string(kInvalidText)},
      {"not JSON", testing::json_response(200, "{\"a\":"), std::string(kInvalidText)},
  };
  FakeOpenRouter fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.server.route("POST", std::string(kChat), c.response);
    // Twenty seconds bound the case whose body never completes. A client that read on would fail
    // there with another text than the one expected.
    auto answer = exchange(fake.settings, {.cap_bytes = cap, .timeout = 20s});
    if (c.text) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().text, *c.text);
      EXPECT_EQ(answer.error().status, std::nullopt);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().text;
    }
  }
  // Runs the exact-cap answer once more with the default cap, this time to look at the content and
  // not only at its acceptance.
  fake.server.route("POST", std::string(kChat), testing::json_response(200, json_string_of_size(cap)));
  auto exact = exchange(fake.settings);
  ASSERT_TRUE(exact.has_value());
  // The parsed string has lost its two quotes, so 524,286 letters mean that nothing was cut off.
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), cap - 2);
}

TEST(OpenRouterClient, TransportFailuresGiveTheirText) {
  auto closed_port = platform::reserve_loopback_port();
  ASSERT_TRUE(closed_port.has_value());
  {
    SCOPED_TRACE("refused connection");
    // No certificate authority is set, as a refused connection ends before any certificate is
    // shown.
    OpenRouterSettings settings;
    settings.api_base = fmt::format("https://127.0.0.1:{}", closed_port->port);
    auto answer = exchange(settings, {.timeout = 5s});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, kCannotReachText);
  }
  {
    SCOPED_TRACE("untrusted certificate");
    FakeOpenRouter fake;
    fake.server.route("POST", std::string(kChat), testing::json_response(200, "{}"));
    // A second authority for the same host name, so the signer is the only thing wrong with the
    // server's certificate.
    testing::TempDir other;
    fake.settings.certificate_authority_file =
        testing::make_test_certificates(other.path(), {"localhost"}).authority_file.string();
    auto answer = exchange(fake.settings, {.timeout = 5s});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, kCannotReachText);
    // The failure comes before the request is written, so the key in its header has not left the
    // client either.
    EXPECT_TRUE(fake.server.requests().empty());
  }
  {
    SCOPED_TRACE("no TLS answer");
    // The server never finishes the handshake. The total time-out has to cover this stage too, and
    // the text is the one for a time-out, not for a server out of reach.
    FakeOpenRouter fake(testing::TlsHandshake::withheld);
    auto answer = exchange(fake.settings, {.timeout = 300ms});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, kTimedOutText);
  }

  // The leading spaces are valid JSON white space, so the whole body would parse and only the cut
  // can make it fail. At 16 bytes every 20 ms its 100,002 bytes take about 125 seconds.
  ScriptedResponse trickle = testing::file_response(std::string(100'000, ' ') + "{}");
  trickle.piece_bytes = 16;
  trickle.pause = 20ms;
  // Dropped about half-way, before the braces are sent.
  ScriptedResponse dropped = testing::file_response(std::string(10'000, ' ') + "{}");
  dropped.drop_after_bytes = 5'000;
  // Only the answers that never end are cut short by the total time-out. Where the head comes
  // (the trickle, and the body shorter than its Content-Length on a connection kept open), the
  // time-out leaves a starved machine time to get it, as the text tells a body cut short from an
  // answer that never began; it is still far below the two minutes the trickle's body takes. The
  // drop ends by itself and keeps the usual time-out, so that a slow machine cannot turn it into a
  // time-out.
  struct Case {
    const char* what;
    ScriptedResponse response;
    std::string_view text;
    std::chrono::milliseconds timeout;
  };
  // The lying length announces 100 bytes and delivers "{}". Those two bytes would parse as JSON,
  // so the case shows that a short body is refused even when what arrived looks complete.
  const Case cases[] = {
      {"a head that never comes", testing::hanging_response(), kTimedOutText, 400ms},
      {"a trickle past the total time-out", trickle, kInterruptedText, 5s},
      {"a drop mid-body", dropped, kInterruptedText, Exchange{}.timeout},
      {"a lying Content-Length", testing::file_response("{}", "100"), kInterruptedText, 5s},
  };
  FakeOpenRouter fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.server.route("POST", std::string(kChat), c.response);
    auto answer = exchange(fake.settings, {.timeout = c.timeout});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, c.text);
    // Empty even where a head with status 200 had come: a status is reported for an HTTP error,
    // not for a broken transfer.
    EXPECT_EQ(answer.error().status, std::nullopt);
  }
  {
    SCOPED_TRACE("a plain-http base");
    OpenRouterSettings settings = fake.settings;
    settings.api_base = fmt::format("http://127.0.0.1:{}", fake.server.port());
    // Earlier cases have already connected to this server, so only an unchanged count shows that
    // the plain-http address was refused before a connection was opened.
    const std::size_t accepted = fake.server.accepted_connections();
    auto answer = exchange(settings);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, kCannotReachText);
    EXPECT_EQ(fake.server.accepted_connections(), accepted);
  }
}

// Runs the four kinds of request and compares every header of interest, including those that must
// be absent.
TEST(OpenRouterClient, EachOperationKindSendsItsHeaders) {
  struct Case {
    const char* what;
    Exchange exchange;
    std::string path;
    // What the server should see, stated apart from the attribution in the exchange, so that the
    // two are compared and not copied.
    bool attribution;
  };
  // The empty braces are needed. They make an empty optional, while a field left out would take
  // the default of Exchange and send the test key and body. The key exchange sends a body but no
  // key, as it is the call that asks for one.
  const Case cases[] = {
      {"chat", {.method = platform::HttpMethod::post}, std::string(kChat), true},
      {"model list",
       {.method = platform::HttpMethod::get, .path = "/api/v1/models", .key = {}, .body = {}},
       "/api/v1/models",
       true},
      {"key exchange",
       {.method = platform::HttpMethod::post, .path = "/api/v1/auth/keys", .key = {}, .body = R"({"code":"c"})"},
       "/api/v1/auth/keys",
       true},
      {"recommendations feed",
       {.method = platform::HttpMethod::get,
        .path = "/recommendations.json",
        .key = {},
        .body = {},
        .attribution = OpenRouterAttribution::omitted},
       "/recommendations.json",
       false},
  };
  FakeOpenRouter fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* method = c.exchange.method == platform::HttpMethod::post ? "POST" : "GET";
    fake.server.route(method, c.path, testing::json_response(200, R"({"data":[]})"));
    const std::size_t before = fake.server.requests().size();
    auto answer = exchange(fake.settings, c.exchange);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    // Must stay in scope as long as seen, which refers to an element of it.
    auto requests = fake.server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const testing::RecordedRequest& seen = requests.back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.target, c.path);
    // Returns nothing for an absent header, which keeps it apart from one sent with an empty
    // value.
    auto header = [&](const std::string& name) -> std::optional<std::string> {
      auto found = seen.headers.find(name);
      if (found == seen.headers.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(header("user-agent"), "Murmlet");
    EXPECT_EQ(header("http-referer"),
              c.attribution ? std::optional<std::string>("https://maker.example.invalid") : std::nullopt);
    EXPECT_EQ(header("x-openrouter-title"), c.attribution ? std::optional<std::string>("Murmlet") : std::nullopt);
    EXPECT_EQ(header("authorization"),
              c.exchange.key ? std::optional<std::string>("Bearer " + *c.exchange.key) : std::nullopt);
    EXPECT_EQ(header("content-type"), c.exchange.body ? std::optional<std::string>("application/json") : std::nullopt);
    // The client does not offer to decode compressed answers, so it can expect the body as plain
    // JSON bytes.
    EXPECT_EQ(header("accept-encoding"), std::nullopt);
    EXPECT_EQ(seen.body, c.exchange.body.value_or(""));
  }
}

// Cancels from a second thread while the exchange blocks this one, both before the head of the
// answer and during its body.
TEST(OpenRouterClient, ACancelFlagEndsTheWaitAndClosesTheConnection) {
  // Well inside the answer cap, and at 16 bytes every 20 ms far longer than the test waits.
  ScriptedResponse trickle = testing::file_response(std::string(100'000, ' ') + "{}");
  trickle.piece_bytes = 16;
  trickle.pause = 20ms;
  struct Case {
    const char* what;
    ScriptedResponse response;
    std::chrono::milliseconds wake_period;
  };
  const Case cases[] = {
      {"no head, the operations' period", testing::hanging_response(), kOpenRouterWakePeriod},
      {"no head, the proofreader's period", testing::hanging_response(), kProofreaderWakePeriod},
      {"a trickling body", trickle, kOpenRouterWakePeriod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so that the count of ended connections at the end can be
    // compared with exactly 1.
    FakeOpenRouter fake;
    fake.server.route("POST", std::string(kChat), c.response);
    std::atomic<bool> cancel{false};
    // Holds the clock's raw count, from which the time point is rebuilt after the join.
    std::atomic<std::chrono::steady_clock::time_point::rep> set_at{0};
    std::thread canceller([&] {
      // Waiting for the request to arrive makes sure that the cancel interrupts a wait for the
      // answer, not the connecting.
      EXPECT_TRUE(testing::eventually([&] { return !fake.server.requests().empty(); }, testing::kProcessWaitBound))
          << "the request at the server";
      // Stored before the flag is set, so the measured wait includes the setting and cannot come
      // out negative.
      set_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
      cancel.store(true, std::memory_order_release);
    });
    auto answer = exchange(fake.settings, {.wake_period = c.wake_period}, cancel);
    const auto returned_at = std::chrono::steady_clock::now();
    // Must come before the first ASSERT, which returns from the test on failure: destroying a
    // thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, kAiCancelledText);
    const auto waited =
        returned_at - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(set_at.load()));
    // A wake period, not the two-minute total time-out: the margin is for a starved machine.
    EXPECT_LT(waited, c.wake_period + 30s);
    // The server notices the closed connection on its own time, possibly after the exchange has
    // returned, hence the polling.
    EXPECT_TRUE(testing::eventually([&] { return fake.server.ended_connections() == 1; }, testing::kThreadWaitBound))
        << "the server sees the connection close";
  }
}

// Checks the early exit twice: on the runner alone, whose operation must not be entered, and
// through the helper, where not even a connection may be opened.
TEST(OpenRouterClient, AFlagSetBeforeTheCallReachesNoServer) {
  FakeOpenRouter fake;
  fake.server.route("POST", std::string(kChat), testing::json_response(200, "{}"));
  std::atomic<bool> cancel{true};
  bool operation_ran = false;
  auto result = run_openrouter_operation<int>(cancel, [&](OpenRouterRun&) -> Result<int> {
    operation_ran = true;
    return 1;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kAiCancelledText);
  EXPECT_FALSE(operation_ran);
  auto answer = exchange(fake.settings, {}, cancel);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text, kAiCancelledText);
  EXPECT_EQ(fake.server.accepted_connections(), 0u);
}

TEST(OpenRouterClient, StopAndDeadlineAreCheckedInOrder) {
  // Nothing moves this clock during the test, so the deadlines are exact and the case 1 ms ahead
  // cannot expire on a slow machine.
  ManualClock manual = make_manual_clock();
  const Clock clock = manual;
  const Instant start = now(clock);
  struct Case {
    const char* what;
    bool cancel;
    bool stop;
    Duration deadline_from_now;
    std::optional<std::string> error;
  };
  // A cancel wins over a stop, and a stop over a passed deadline. The deadline itself already
  // counts as passed: 0 s from now fails and 1 ms from now does not.
  const Case cases[] = {
      {"both flags", true, true, 1s, std::string(kAiCancelledText)},
      {"cancel with a passed deadline", true, false, -1s, std::string(kAiCancelledText)},
      {"stop with a passed deadline", false, true, -1s, "stopped"},
      {"exactly at the deadline", false, false, 0s, "deadline_exceeded"},
      {"past the deadline", false, false, -1ms, "deadline_exceeded"},
      {"before the deadline", false, false, 1ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> cancel{c.cancel};
    std::atomic<bool> stop{c.stop};
    auto checked = check_stop_and_deadline(cancel, stop, start + c.deadline_from_now, clock);
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, *c.error);
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
  std::atomic<bool> unset{false};
  EXPECT_TRUE(ensure_not_cancelled(unset).has_value());
}

constexpr std::string_view kSecretKey = "sk-or-v1-never-written-anywhere-1234567890";

// With the diagnostics log of the data folder installed, as the application does, one chat
// request that succeeds and one that OpenRouter refuses. The diagnostics log is installed once
// per process, hence a child.
MURMLET_CHILD_ROUTINE(openrouter_chat_with_logging_on) {
  // The arguments start after the routine's name: data folder, API base, authority file, in the
  // order in which the parent passes them.
  std::filesystem::path data_folder = argv[0];
  std::filesystem::path diagnostics = data_folder / "diagnostics";
  // Each failing step has its own exit code, which the parent prints through its check of the exit
  // status.
  if (!platform::create_folders(diagnostics, 0700)) return 10;
  install_recognition_diagnostics(diagnostics);
  // Puts an entry in the log whatever the client records, so the parent can tell that logging was
  // on.
  record_recognition_event("test-logging-on", "", 1, 0, 0, 0);
  OpenRouterSettings settings;
  settings.api_base = argv[1];
  settings.certificate_authority_file = argv[2];
  // The first attempt must succeed and the second must fail, in step with the server, which
  // answers by counting its calls.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = exchange(settings, {.key = std::string(kSecretKey), .body = R"({"model":"m","messages":[]})"});
    if (attempt == 0 && !answer) return 11;
    if (attempt == 1 && answer) return 12;
  }
  return 0;
}

TEST(OpenRouterClient, TheKeyIsWrittenToNoLogAndNoFile) {
  FakeOpenRouter fake;
  int calls = 0;
  fake.server.route("POST", std::string(kChat), [&calls](const testing::RecordedRequest&) {
    return ++calls == 1 ? testing::json_response(200, R"({"choices":[]})")
                        : testing::json_response(401, R"({"error":{"message":"No auth credentials found"}})");
  });
  testing::TempDir data;
  auto run =
      testing::run_program(testing::test_binary_path(),
                           {testing::test_binary_path(), "--child=openrouter_chat_with_logging_on",
                            data.path().string(), fake.settings.api_base, fake.settings.certificate_authority_file});
  ASSERT_EQ(run.exit_status, 0) << run.standard_error;
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Proves that the key really was in use; without this the searches below could succeed for lack
  // of anything to find.
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + std::string(kSecretKey));
  EXPECT_EQ(run.standard_output.find(kSecretKey), std::string::npos);
  EXPECT_EQ(run.standard_error.find(kSecretKey), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(data / "diagnostics" / "recognition.jsonl")) << "the log was on";
  // Searches the whole folder and not just the log, so a file added later is covered as well.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::read_file(entry.path()).find(kSecretKey), std::string::npos) << entry.path();
  }
}

TEST(OpenRouterClient, AddressesComeFromTheSettings) {
  OpenRouterSettings settings;
  EXPECT_EQ(settings.api_base, "https://openrouter.ai");
  EXPECT_EQ(openrouter_api_address(settings, kOpenRouterModelsPath), "https://openrouter.ai/api/v1/models");
  EXPECT_EQ(settings.privacy_address, openrouter_privacy_address());
  EXPECT_EQ(openrouter_sign_in_page_address(settings), settings.web_origin + "/auth");
  // Only the maker's origin changes here, and the sign-in relay and the recommendations feed both
  // follow it.
  settings.maker_origin = "https://maker.test";
  EXPECT_EQ(maker_sign_in_relay_address(settings), "https://maker.test/connect/openrouter");
  EXPECT_EQ(model_recommendations_address(settings), "https://maker.test/recommendations.json");
}

}  // namespace
}  // namespace murmlet
