/*
 * Signs the user in to OpenRouter through the browser and saves the key it gets; it also puts
 * exception barriers around the model list and model check operations. A sign-in listens on a
 * loopback port, opens an address carrying that port, a state and a hashed verifier, and waits for
 * the callback bearing the code. It then exchanges code and verifier for a key. The listener must
 * exist before the address is built, because the port is part of both the state and the callback.
 * One deadline and one cancel flag span the callback wait and the exchange, and the sign-in slot
 * is held until everything has unwound.
 */
#include "ai/ai_commands.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <thread>
#include <utility>
#include <vector>

#include "ai/openrouter_key.h"
#include "base/base64.h"
#include "base/sha256_hex.h"
#include "base/text_utf8.h"
#include "base/uuid.h"
#include "platform/loopback_tcp.h"
#include "platform/url_opener.h"
#include "platform/url_parts.h"

namespace murmlet {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCannotPrepareSignInText = "Cannot prepare OpenRouter sign-in.";
// This one ends the wait for the browser; the next is for a code that did arrive, but with no time
// left to exchange it.
constexpr std::string_view kWaitTimedOutText = "OpenRouter sign-in timed out. Connect again when you are ready.";
constexpr std::string_view kCodeTooLateText = "OpenRouter sign-in timed out. Connect again.";

constexpr std::size_t kCallbackReadBytes = 1'024;
// Checked twice: gathering stops once it is passed, and read_sign_in_callback refuses anything
// longer. Gathering can overshoot by one read, to 8,192 + 1,024 = 9,216 bytes at most.
constexpr std::size_t kCallbackMaxBytes = 8'192;
constexpr std::size_t kCodeMaxBytes = 4'096;
constexpr auto kAcceptPause = 50ms;
constexpr auto kCallbackReadTimeout = 100ms;
constexpr auto kCallbackWriteTimeout = 200ms;
// The most connections read at once; when one more comes, the oldest is answered on what it has
// sent so far.
constexpr std::size_t kMaxPendingCallbacks = 128;

// Says only "received", since the code has still to be exchanged and the key saved when the
// browser shows this page.
constexpr std::string_view kAcceptedBody =
    "<!doctype html><title>Murmlet</title><p>Sign-in received. Return to Murmlet to finish connecting.</p>";
constexpr std::string_view kRejectedBody =
    "<!doctype html><title>Murmlet</title><p>This sign-in callback is invalid. Return to Murmlet and try again.</p>";

// The address of this page holds the state and the code, so no-store and no-referrer keep it out
// of caches and Referer headers. Content-Length counts the body's bytes, so the browser knows
// where the page ends.
std::string callback_answer(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: {}\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
      "Connection: close\r\n"
      "\r\n"
      "{}",
      status, body.size(), body);
}

// Turns standard base64 into the URL alphabet that a PKCE challenge needs. The bytes FB FF encode
// as "+/8=" and come out as "-_8".
std::string base64url_without_padding(std::string_view bytes) {
  std::string text = encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Printable ASCII without the space, as codes and keys are.
bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  // An empty text passes too, which is why read_sign_in_callback tests for emptiness separately.
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Errors that mean "nothing now, try later" rather than a broken connection.
bool is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Every byte, or as many as the write time-out lets through: a browser that stopped reading
// loses its page, not the sign-in.
void write_answer(const platform::UniqueFd& connection, std::string_view answer) {
  while (!answer.empty()) {
    auto sent = platform::send_some(connection, answer);
    if (!sent) {
      if (sent.error().code == EINTR) continue;
      // Any other error, an expired write time-out included, gives up on the page; the code has
      // already been read by then.
      return;
    }
    // A send may take only part of the answer, so the rest goes round again.
    answer.remove_prefix(*sent);
  }
}

// A callback connection whose request is still coming.
struct PendingCallback {
  platform::UniqueFd socket;
  // The raw request bytes so far, kept across turns of the wait loop because a request may come in
  // pieces.
  std::string gathered;
  // When the request is judged on what has come: the request window after it was accepted, but
  // never later than the deadline of the whole sign-in.
  Instant read_deadline;
};

// Takes what the connection has sent so far without waiting: true once its request is complete,
// too long, or its stream has ended (then it is judged on what came).
bool gather_callback_request(PendingCallback& pending) {
  char buffer[kCallbackReadBytes];
  for (;;) {
    auto got = platform::receive_once(pending.socket, buffer, sizeof buffer);
    if (!got) {
      if (got.error().code == EINTR) continue;
      // With nothing to read yet the connection stays pending; a real error finishes it, like an
      // ended stream.
      return !is_would_block(got.error().code);
    }
    if (*got == 0) return true;
    pending.gathered.append(buffer, *got);
    // Searches all the gathered bytes, not just the last read, since the blank line may be split
    // between two reads.
    if (pending.gathered.find("\r\n\r\n") != std::string::npos || pending.gathered.size() > kCallbackMaxBytes) {
      return true;
    }
  }
}

// Answers the request and closes the connection; the code when the request passed its checks.
std::optional<std::string> answer_callback(PendingCallback pending, std::uint16_t port, std::string_view state) {
  // The verdict is reached before anything is written, so a failed write cannot lose a good code.
  // The connection is taken by value and closes when this function returns.
  std::optional<std::string> code = read_sign_in_callback(pending.gathered, port, state);
  // The answer is small enough for the socket's buffer; the time-out only stops a peer that
  // reads nothing from holding the wait.
  if (platform::set_socket_nonblocking(pending.socket, false) &&
      platform::set_socket_timeouts(pending.socket, kCallbackReadTimeout, kCallbackWriteTimeout)) {
    write_answer(pending.socket, code ? sign_in_accepted_answer() : sign_in_rejected_answer());
  }
  return code;
}

// Holds the sign-in slot until the attempt ends, also when it ends by an exception.
struct SlotRelease {
  // Optional only so that the destructor can move the guard out; copying is deleted so that the
  // slot is released once.
  std::optional<AiOperationGuard> guard;
  explicit SlotRelease(AiOperationGuard held) : guard(std::move(held)) {}
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  ~SlotRelease() {
    if (guard) release_ai_operation(std::move(*guard));
  }
};

}  // namespace

// Draws four random UUIDs, two for the verifier and two for the state. The state starts with the
// port as four hex digits: 54321 gives "d431" and 80 gives "0050". Four digits suffice, as the
// highest port, 65535, is "ffff". If one UUID fails, there are no secrets at all.
Result<SignInSecrets> make_sign_in_secrets(std::uint16_t port) {
  std::string parts[4];
  for (std::string& part : parts) {
    auto uuid = platform::random_uuid_v4();
    if (!uuid) return fail(std::string(kCannotPrepareSignInText));
    part = uuid_hex(*uuid);
  }
  return SignInSecrets{
      .code_verifier = parts[0] + parts[1],
      .state = fmt::format("{:04x}", port) + parts[2] + parts[3],
  };
}

std::string pkce_challenge(std::string_view code_verifier) {
  // The hash is encoded from its raw bytes, not from hex text, as the S256 method demands: 32
  // bytes make 43 characters without padding. Only this hash goes into the browser's address; the
  // verifier itself is first sent in the exchange.
  auto digest = sha256_digest(code_verifier);
  return base64url_without_padding(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> build_sign_in_address(const OpenRouterSettings& settings, std::uint16_t port,
                                          std::string_view state, std::string_view challenge) {
  auto relay = platform::append_query_pairs(maker_sign_in_relay_address(settings),
                                            {{"port", std::to_string(port)}, {"state", std::string(state)}});
  if (!relay) return fail(std::string(kCannotPrepareSignInText));
  // The whole relay address, with its own port and state query, becomes the single value
  // callback_url, so it must be finished before this outer address is built.
  auto address = platform::append_query_pairs(
      openrouter_sign_in_page_address(settings),
      {{"callback_url", *relay}, {"code_challenge", std::string(challenge)}, {"code_challenge_method", "S256"}});
  if (!address) return fail(std::string(kCannotPrepareSignInText));
  return std::move(*address);
}

// The last check before the browser opens: https, the path "/auth" and the same host as the
// configured API base. If either address cannot be parsed, the answer is no.
bool is_valid_sign_in_address(std::string_view address, const OpenRouterSettings& settings) {
  auto parts = platform::parse_url_components(std::string(address));
  auto api = platform::parse_url_components(settings.api_base);
  return parts && api && parts->scheme == "https" && parts->host == api->host && parts->path == "/auth";
}

// Accepts only the exact request expected from the browser and returns its code; any deviation
// gives nothing, and the caller keeps waiting. The checks cover size and encoding, then the
// request line, the path with the state, the Host header and last the code.
std::optional<std::string> read_sign_in_callback(std::string_view request, std::uint16_t port, std::string_view state) {
  if (request.size() > kCallbackMaxBytes || !is_valid_utf8(request)) return std::nullopt;
  // The blank line must be the very end, so a request cut short is refused, and so is one with a
  // body after its headers.
  if (request.size() < 4 || !request.ends_with("\r\n\r\n")) return std::nullopt;

  std::vector<std::string_view> lines = split_line_views(request);
  std::vector<std::string_view> words;
  // Splits at every single space, so a doubled space yields an empty word and the count of three
  // below fails.
  for (std::string_view rest = lines.front();;) {
    std::size_t space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (words.size() != 3 || words[0] != "GET" || (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0")) {
    return std::nullopt;
  }
  std::string_view target = words[1];
  if (!target.starts_with('/') || (target != "/" && target.starts_with("//"))) return std::nullopt;

  // The target is only a path and query, so it is put behind the local origin to make a full
  // address the URL parser can take. The same text is what the Host header must equal.
  const std::string authority = fmt::format("localhost:{}", port);
  auto address = platform::parse_url_components("http://" + authority + std::string(target));
  if (!address) return std::nullopt;
  // The state in the path ties the callback to this attempt; one left over from an earlier attempt
  // carries another state and fails here.
  if (address->path != "/openrouter/" + std::string(state) || address->fragment) return std::nullopt;

  std::size_t host_headers = 0;
  bool host_matches = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    // The colon must directly follow the four letters, in any case: "HOST:" counts, "Host :" does
    // not.
    if (colon == std::string_view::npos || colon != 4 || ascii_lowercase(lines[i].substr(0, 4)) != "host") continue;
    ++host_headers;
    host_matches = trim_white_space(lines[i].substr(colon + 1)) == authority;
  }
  if (host_headers != 1 || !host_matches) return std::nullopt;

  std::optional<std::string> code;
  std::size_t codes = 0;
  for (auto& [name, value] : platform::decode_form_query(address->query.value_or(""))) {
    if (name != "code") continue;
    ++codes;
    code = std::move(value);
  }
  // The count is tested first: with no code the optional is empty and must not be read, and with
  // two it is unclear which one is meant. Other query names are ignored.
  if (codes != 1 || code->empty() || code->size() > kCodeMaxBytes || !is_visible_ascii(*code)) return std::nullopt;
  return code;
}

std::string sign_in_accepted_answer() { return callback_answer("200 OK", kAcceptedBody); }
std::string sign_in_rejected_answer() { return callback_answer("400 Bad Request", kRejectedBody); }

// Loops through accepting, reading and a short pause until a callback yields a code, the deadline
// passes, the attempt is cancelled or the listener fails. Everything runs on the calling thread,
// so no step may block for long.
Result<std::string> await_sign_in_callback(const platform::UniqueFd& listener, std::uint16_t port,
                                           std::string_view state, const std::atomic<bool>& cancel, Instant deadline,
                                           const SignInOptions& options) {
  if (!platform::socket_local_port(listener)) return fail("Cannot inspect the sign-in listener.");
  // Without this, the accept loop would block once no connection is left, and neither cancel nor
  // deadline would be noticed.
  if (!platform::set_socket_nonblocking(listener, true)) return fail("Cannot prepare the sign-in listener.");
  std::vector<PendingCallback> pending;
  std::vector<int> watched;
  for (;;) {
    if (now(options.clock) >= deadline) return fail(std::string(kWaitTimedOutText));
    MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
    // Every waiting connection is taken now and all are read side by side, each for its own
    // window: silent local peers neither hold the browser's request back nor fill the listener's
    // backlog ahead of it.
    for (;;) {
      auto accepted = platform::accept_tcp_connection(listener);
      if (!accepted) {
        if (accepted.error().code == EINTR) continue;
        return fail("The OpenRouter sign-in listener stopped.");
      }
      if (!*accepted) break;
      platform::AcceptedTcpConnection connection = std::move(**accepted);
      // Only this machine may answer: a stranger on the network is closed without a word.
      if (!connection.peer_is_loopback) continue;
      if (!platform::set_socket_nonblocking(connection.socket, true)) return fail("Cannot read the sign-in callback.");
      if (pending.size() == kMaxPendingCallbacks) {
        // The evicted connection may already hold a complete request, so its code, if it has one,
        // ends the wait like any other.
        std::optional<std::string> code = answer_callback(std::move(pending.front()), port, state);
        pending.erase(pending.begin());
        if (code) return std::move(*code);
      }
      pending.push_back(
          PendingCallback{.socket = std::move(connection.socket),
                          .gathered = {},
                          .read_deadline = std::min(now(options.clock) + options.request_window, deadline)});
    }

    // Read once after accepting, so all connections in this pass are measured against the same
    // moment.
    const Instant at = now(options.clock);
    for (auto waiting = pending.begin(); waiting != pending.end();) {
      // Gathering comes first, so a connection whose window has just run out still gets a last
      // read before it is judged.
      if (!gather_callback_request(*waiting) && at < waiting->read_deadline) {
        ++waiting;
        continue;
      }
      std::optional<std::string> code = answer_callback(std::move(*waiting), port, state);
      waiting = pending.erase(waiting);
      // A stray or hostile local request must not end the sign-in: it got its page, and the wait
      // goes on.
      if (code) return std::move(*code);
    }

    // Rebuilt on each turn, as connections come and go. The pause is at most about 50 ms, which
    // bounds how late a cancel or the deadline is noticed.
    watched.assign({listener.fd});
    for (const PendingCallback& waiting : pending) watched.push_back(waiting.socket.fd);
    // A wait that did not succeed may have returned at once; sleeping for the same pause keeps the
    // loop from spinning.
    if (!platform::wait_for_readable_sockets(watched, kAcceptPause)) std::this_thread::sleep_for(kAcceptPause);
  }
}

Result<json::Value> exchange_sign_in_code(const std::atomic<bool>& cancel, Duration remaining, std::string_view code,
                                          std::string_view code_verifier, const OpenRouterSettings& settings) {
  return run_openrouter_operation<json::Value>(cancel, [&](OpenRouterRun& run) -> Result<json::Value> {
    // Never longer than the time left to the sign-in, nor than the configured maximum. Rounding up
    // matters near the end: 0.4 ms left becomes 1 ms, not 0.
    auto timeout =
        std::min(std::chrono::ceil<std::chrono::milliseconds>(remaining), settings.sign_in_exchange_max_timeout);
    auto client = MURMLET_TRY(build_openrouter_client(settings, timeout));
    OpenRouterRequest request = new_openrouter_request(client, platform::HttpMethod::post,
                                                       openrouter_api_address(settings, kOpenRouterAuthKeysPath));
    // The method must match the one named in the sign-in address, and the verifier must be the
    // text whose hash was sent there.
    const json::Value body{
        {"code", std::string(code)}, {"code_challenge_method", "S256"}, {"code_verifier", std::string(code_verifier)}};
    set_json_body(request, json::write_compact(body).value_or("{}"));
    auto sent = send_openrouter_request(run, request, settings.sign_in_exchange_cap_bytes);
    if (!sent) return fail(sent.error().text);
    return std::move(*sent);
  });
}

Result<AiSettingsView> complete_sign_in(const DataStore& store, const std::atomic<bool>& cancel, std::string_view code,
                                        std::string_view code_verifier, Instant deadline,
                                        const SignInOptions& options) {
  // One clock reading serves both the test and the subtraction, so the remaining time handed to
  // the exchange is above zero.
  const Instant at = now(options.clock);
  if (at >= deadline) return fail(std::string(kCodeTooLateText));
  json::Value answer = MURMLET_TRY(exchange_sign_in_code(cancel, deadline - at, code, code_verifier, options.settings));
  // Points into `answer`, which must therefore outlive every use of the key below.
  const json::Value* key = nullptr;
  if (answer.is_object()) {
    auto found = answer.find("key");
    if (found != answer.end() && found->is_string()) key = &*found;
  }
  // A missing key, one that is not text and one of the wrong form all end in the same error, and
  // nothing is saved.
  if (key == nullptr || !is_valid_connection_key(key->get_ref<const std::string&>())) {
    return std::unexpected(invalid_connection_key_error());
  }
  MURMLET_TRY_VOID(save_openrouter_key(store, key->get_ref<const std::string&>(), cancel));
  return get_ai_settings(store);
}

Result<AiSettingsView> run_openrouter_sign_in(const DataStore& store, AiOperationGuard guard,
                                              const SignInOptions& options) {
  // Declared first so that it is destroyed last: the slot becomes free only after the listener and
  // the secrets of this attempt are gone.
  SlotRelease held(std::move(guard));
  // Borrowed from the guard inside `held`, which has to keep it until the function returns.
  const std::atomic<bool>& cancel = *held.guard->cancel_flag;
  MURMLET_TRY_VOID(ensure_not_cancelled(cancel));
  // Set once, before the browser opens, so time spent waiting for the user is taken from the time
  // left for the exchange.
  const Instant deadline = now(options.clock) + options.deadline_after;

  auto listener = platform::listen_on_loopback_tcp();
  if (!listener) return fail("Cannot open the local OpenRouter sign-in callback.");
  auto port = platform::socket_local_port(*listener);
  if (!port) return fail("Cannot inspect the sign-in callback.");

  SignInSecrets secrets = MURMLET_TRY(make_sign_in_secrets(*port));
  std::string address =
      MURMLET_TRY(build_sign_in_address(options.settings, *port, secrets.state, pkce_challenge(secrets.code_verifier)));
  if (!is_valid_sign_in_address(address, options.settings)) return fail("The OpenRouter sign-in address is invalid.");

  // Runs only once the listener is open, so a quick callback finds the port ready. A non-zero exit
  // status of the opener counts as failure, just as not starting it does.
  auto opened = platform::run_url_opener(address);
  if (!opened || *opened != 0) return fail("Cannot open your browser for OpenRouter sign-in.");

  std::string code = MURMLET_TRY(await_sign_in_callback(*listener, *port, secrets.state, cancel, deadline, options));
  // The port is free again before the exchange, which may take a while.
  { platform::UniqueFd closing = std::move(*listener); }
  return complete_sign_in(store, cancel, code, secrets.code_verifier, deadline, options);
}

Result<AiSettingsView> connect_openrouter(const DataStore& store) {
  // Taken outside the try block, so failing to get the slot returns its own error instead of the
  // "interrupted" text.
  AiOperationGuard guard = MURMLET_TRY(begin_exclusive_ai_operation(sign_in_cancel_slot()));
  try {
    return run_openrouter_sign_in(store, std::move(guard), SignInOptions{.settings = openrouter_settings_slot().get()});
  } catch (...) {
    // The slot was released while the attempt unwound.
    return fail(std::string(kSignInInterruptedText));
  }
}

// Ordinary errors pass through unchanged; only an exception is replaced by the fixed text, so none
// reaches the caller. The two functions below work the same way.
Result<std::vector<AiModelRecord>> list_ai_catalog(const DataStore& store) {
  try {
    return run_list_ai_catalog(store, openrouter_settings_slot().get());
  } catch (...) {
    return fail(std::string(kCatalogInterruptedText));
  }
}

Result<std::vector<AiModelRecord>> list_ai_models(const DataStore& store) {
  try {
    return run_list_ai_models(store, openrouter_settings_slot().get());
  } catch (...) {
    return fail(std::string(kModelListInterruptedText));
  }
}

Result<ModelCheck> check_ai_model(std::string_view model) {
  try {
    return run_model_check(model, openrouter_settings_slot().get());
  } catch (...) {
    return fail(std::string(kModelCheckInterruptedText));
  }
}

}  // namespace murmlet
