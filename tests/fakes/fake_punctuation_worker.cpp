// A stand-in for the punctuation worker, started as the worker is (--punctuation-worker ADDRESS,
// the token in MURMLET_PUNCTUATION_TOKEN), that behaves as FAKE_PUNCT_BEHAVIOUR says:
//   good             the token, then the worker's exchange rules: Ready with this process's id,
//                    and for Predict one label per word (a period after the last, none before)
//   spans            as good, with an "O" tag for every word as well
//   wrong-token      32 bytes that are not the token, then wait
//   never-connects   wait without connecting
//   exit-early       exit with status 3 before connecting
//   labels-to-load   answer Load with Labels
//   pid-zero         Ready with process id 0
//   owner-pid        Ready with the owner's process id
//   extra-label      one label more than there are words
//   bad-spans        spans one shorter than the words
//   slow             wait FAKE_PUNCT_DELAY_MS before each Predict answer
//   close-mid-reply  answer the first Predict with half a frame, then exit
//   err:N            answer Predict with Err of kind index N
// FAKE_PUNCT_PIDS, when set, names a file to which every start appends its process id, and
// FAKE_PUNCT_ENDPOINTS one to which it appends the address it was given.
// FAKE_PUNCT_LOADS, when set, names a file to which every Load appends a line. FAKE_PUNCT_LOG,
// when set, names a file to which every Predict appends "begin" and "end" lines around its work.
// FAKE_PUNCT_HOLD, when set, names a file: while it exists, a Predict waits after its "begin".
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/loopback_tcp.h"
#include "punctuation/punctuation_protocol.h"
#include "punctuation/punctuation_serve.h"

namespace {

using namespace murmlet;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void append_line(const char* variable, std::string_view line) {
  const std::string path = environment(variable);
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << '\n';
}

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

bool send_all(const platform::UniqueFd& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    auto sent = platform::send_some(socket, bytes);
    if (!sent || *sent == 0) return false;
    bytes.remove_prefix(*sent);
  }
  return true;
}

bool read_exact(const platform::UniqueFd& socket, std::string& out, std::size_t size) {
  out.assign(size, '\0');
  for (std::size_t done = 0; done < size;) {
    auto got = platform::receive_once(socket, out.data() + done, size - done);
    if (!got || *got == 0) return false;
    done += *got;
  }
  return true;
}

std::optional<PunctuationRequest> read_request(const platform::UniqueFd& socket) {
  std::string length;
  if (!read_exact(socket, length, kPunctuationFrameLengthBytes)) return std::nullopt;
  std::array<char, kPunctuationFrameLengthBytes> bytes{};
  std::copy(length.begin(), length.end(), bytes.begin());
  std::string body;
  if (!read_exact(socket, body, frame_length_value(bytes))) return std::nullopt;
  auto request = parse_punctuation_request(body);
  if (!request) return std::nullopt;
  return *request;
}

std::string framed(const PunctuationResponse& response) {
  std::string body;
  write_punctuation_response_json(response, body);
  const auto length = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
  return std::string(length.data(), length.size()) + body;
}

std::size_t count_words(const std::string& text) {
  std::size_t words = 0;
  bool in_word = false;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c >= 0x80 || c == '\'') {
      if (!in_word) ++words;
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string behaviour = environment("FAKE_PUNCT_BEHAVIOUR");
  if (argc < 3) return 2;
  append_line("FAKE_PUNCT_PIDS", std::to_string(::getpid()));
  append_line("FAKE_PUNCT_ENDPOINTS", argv[2]);
  if (behaviour == "exit-early") return 3;
  if (behaviour == "never-connects") wait_forever();
  auto endpoint = platform::parse_tcp_endpoint(argv[2]);
  if (!endpoint) return 2;
  auto socket = platform::connect_tcp(endpoint->address, endpoint->port);
  if (!socket) return 2;
  // As the real worker does: the length and the body of a reply go out as two writes, which
  // would otherwise wait on the peer's delayed acknowledgement.
  if (!platform::set_tcp_no_delay(*socket)) return 2;
  std::string token = environment("MURMLET_PUNCTUATION_TOKEN");
  if (behaviour == "wrong-token") {
    send_all(*socket, std::string(32, 'f'));
    wait_forever();
  }
  if (!send_all(*socket, token)) return 2;

  if (behaviour == "labels-to-load" || behaviour == "close-mid-reply") {
    for (;;) {
      auto request = read_request(*socket);
      if (!request) return 1;
      PunctuationResponse response;
      response.request = request->request;
      const bool load = std::holds_alternative<PunctuationLoad>(request->operation);
      if (load) append_line("FAKE_PUNCT_LOADS", "load");
      if (load && behaviour == "labels-to-load") {
        response.result = PunctuationLabels{};
      } else if (load) {
        response.result = PunctuationReady{RuntimeEvidence{static_cast<std::uint32_t>(::getpid()), {}}};
      } else {
        const std::string reply = framed(PunctuationResponse{
            .request = request->request, .result = PunctuationLabels{{PunctuationLabel::Period}, std::nullopt}});
        send_all(*socket, std::string_view(reply).substr(0, reply.size() / 2));
        return 1;
      }
      if (!send_all(*socket, framed(response))) return 1;
    }
  }

  PunctuationWorkerOperations operations;
  operations.load = [&](const PunctuationSelection&) -> std::expected<RuntimeEvidence, PunctuationErrorKind> {
    append_line("FAKE_PUNCT_LOADS", "load");
    std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    if (behaviour == "pid-zero") pid = 0;
    if (behaviour == "owner-pid") pid = static_cast<std::uint32_t>(::getppid());
    return RuntimeEvidence{pid, {}};
  };
  operations.predict = [&](const PunctuationSelection&,
                           const std::string& text) -> std::expected<PunctuationLabels, PunctuationErrorKind> {
    append_line("FAKE_PUNCT_LOG", "begin");
    if (const std::string hold = environment("FAKE_PUNCT_HOLD"); !hold.empty()) {
      while (::access(hold.c_str(), F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (behaviour == "slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(environment("FAKE_PUNCT_DELAY_MS").c_str())));
    }
    if (behaviour.starts_with("err:")) {
      append_line("FAKE_PUNCT_LOG", "end");
      return std::unexpected(static_cast<PunctuationErrorKind>(std::atoi(behaviour.c_str() + 4)));
    }
    std::size_t words = count_words(text);
    PunctuationLabels labels;
    labels.labels.assign(words, PunctuationLabel::None);
    if (words > 0) labels.labels.back() = PunctuationLabel::Period;
    if (behaviour == "extra-label") labels.labels.push_back(PunctuationLabel::None);
    if (behaviour == "spans") labels.spans.emplace(words, WrittenFormOutside{});
    if (behaviour == "bad-spans") labels.spans.emplace(words == 0 ? 0 : words - 1, WrittenFormOutside{});
    append_line("FAKE_PUNCT_LOG", "end");
    return labels;
  };
  serve_punctuation_connection(std::move(*socket), operations);
  return 1;
}
