// A stand-in for llama.cpp's llama-server, for the faults of the local text server that the real
// server cannot be made to show (an exit while loading, a load that never ends, a slow or
// malformed answer, a server that does not hold its port). It takes the real server's command
// line, listens on 127.0.0.1 at --port, checks the bearer token against LLAMA_API_KEY of its
// environment and answers /health, /tokenize, /v1/chat/completions, /slots and
// /slots/<id>?action=erase.
//
// Its working folder holds what the test asks of it and what it saw:
//   fake-llama-server.json  read at start and again before every answer (missing: defaults)
//     "log": [lines]            written to standard error at start
//     "exit_code": n            exit right after the log, before listening
//     "never_ready": true       /health answers 503 for ever
//     "health_503_ms": n        /health answers 503 until n ms after the start
//     "health_delay_ms": n      /health waits n ms before it answers
//     "foreign_listener": true  a process of its own (not this one) listens and answers
//     "completion": {"status", "body", "delay_ms"}  the chat completion's answer
//     "slots": {"status", "body", "hold_until"}     the answer of GET /slots, held until the file
//        "hold_until" names exists in the working folder
//     "erase": {"status", "body"}                   the answer of every erase ("{id}" is replaced)
//     "tokenize": {"status", "body", "delay_ms", "counts", "reply_bytes"}  the answer of /tokenize:
//        "body" verbatim; else {"tokens":[…]} with counts[content] tokens (default: one per
//        white-space-separated word), padded to "reply_bytes" bytes when that is given
//     "classification": {"status", "body"}  the answer of a chat completion that asks for
//        logprobs (a layout classification), in place of "completion"
//     "chat": {"replies": {owned: reply}, "otherwise": reply}  chat answers chosen by the owned
//        span of the request's user message (the text between "<owned>" and "</owned>", else the
//        whole message), so that a multi-chunk pass does not depend on the order of its requests.
//        A reply is a text, or {"content": text | "echo": true, "status", "hold_until": file}:
//        "echo" answers the owned span itself (also the default), a status other than 200 answers
//        an error, "hold_until" waits until the file exists in the working folder. Takes
//        precedence over "completion".
//     "targeted": {"replies": {scope_id: reply}, "otherwise": reply}  answers of the targeted pass,
//        chosen by the scope id in the request's user message (JSON); a reply as in "chat", where
//        "{revision}" in its content is replaced by the source revision of the request, and the
//        default is {"source_revision": that revision, "edits": []}. Takes precedence over "chat".
//   arguments.json   the command line after the program, as a JSON array
//   api_key.txt      the key it found in LLAMA_API_KEY
//   requests.jsonl   one line per request: method, target, authorization, connection, body
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

std::mutex log_mutex;
std::string api_key;
const auto started_at = std::chrono::steady_clock::now();

json read_script() {
  std::ifstream in("fake-llama-server.json");
  if (!in) return json::object();
  json script = json::parse(in, nullptr, false);
  return script.is_object() ? script : json::object();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void answer(int fd, int status, const std::string& body) {
  std::ostringstream head;
  head << "HTTP/1.1 " << status << " Fake\r\nContent-Type: application/json\r\nContent-Length: " << body.size()
       << "\r\nConnection: close\r\n\r\n";
  send_all(fd, head.str() + body);
}

std::string default_completion() {
  return R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
         R"("model":"fake","usage":{"prompt_tokens":3,"completion_tokens":1}})";
}

// One token per word unless the script names the count of this very text.
void answer_tokenize(int fd, const json& scripted, const std::string& request_body) {
  const int delay = scripted.value("delay_ms", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  const int status = scripted.value("status", 200);
  if (scripted.contains("body")) {
    answer(fd, status, scripted["body"].get<std::string>());
    return;
  }
  json request = json::parse(request_body, nullptr, false);
  const std::string content =
      request.is_object() && request.contains("content") && request["content"].is_string() ? request["content"] : "";
  std::size_t count = 0;
  const json counts = scripted.value("counts", json::object());
  if (counts.contains(content)) {
    count = counts[content].get<std::size_t>();
  } else {
    std::istringstream words(content);
    for (std::string word; words >> word;) ++count;
  }
  json tokens = json::array();
  for (std::size_t k = 0; k < count; ++k) tokens.push_back(100 + k);
  std::string reply = json{{"tokens", tokens}}.dump();
  const std::size_t wanted = scripted.value("reply_bytes", std::size_t{0});
  if (wanted > reply.size() + 10) {
    reply.pop_back();
    reply += ",\"pad\":\"";
    reply += std::string(wanted - reply.size() - 2, 'p');
    reply += "\"}";
  }
  answer(fd, status, reply);
}

// A chat completion that asks for log-probabilities classifies; a script may answer it apart from
// the completion that follows it.
bool asks_for_logprobs(const std::string& request_body) {
  json request = json::parse(request_body, nullptr, false);
  return request.is_object() && request.value("logprobs", false) == true;
}

void answer_classification(int fd, const json& scripted) {
  answer(fd, scripted.value("status", 200), scripted.value("body", default_completion()));
}

// The owned span of a context pass's user message, or the whole message of a bare chunk.
std::string owned_span_of(const std::string& request_body) {
  json request = json::parse(request_body, nullptr, false);
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return "";
  std::string user;
  for (const auto& message : request["messages"]) {
    if (message.is_object() && message.value("role", "") == "user" && message.contains("content") &&
        message["content"].is_string()) {
      user = message["content"].get<std::string>();
    }
  }
  const std::string open = "<owned>\n";
  const std::string close = "\n</owned>";
  const auto begin = user.find(open);
  const auto end = begin == std::string::npos ? std::string::npos : user.find(close, begin + open.size());
  if (end == std::string::npos) return user;
  return user.substr(begin + open.size(), end - begin - open.size());
}

void answer_scripted_chat(int fd, const json& chat, const std::string& request_body) {
  const std::string owned = owned_span_of(request_body);
  const json replies = chat.value("replies", json::object());
  json reply = replies.contains(owned) ? replies[owned] : chat.value("otherwise", json{{"echo", true}});
  if (reply.is_string()) reply = json{{"content", reply}};
  if (reply.contains("hold_until")) {
    const std::string file = reply["hold_until"].get<std::string>();
    while (!std::ifstream(file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int status = reply.value("status", 200);
  if (status != 200) {
    answer(fd, status, R"({"error":{"code":)" + std::to_string(status) + R"(,"message":"Scripted failure"}})");
    return;
  }
  const std::string content = reply.value("echo", false) ? owned : reply.value("content", owned);
  const json completion = {
      {"choices",
       json::array(
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
      {"model", "fake"},
      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}}}};
  answer(fd, 200, completion.dump());
}

// The scope id and source revision of a targeted pass's user message, which is itself JSON.
std::pair<std::string, std::string> targeted_scope_of(const std::string& request_body) {
  json request = json::parse(request_body, nullptr, false);
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return {};
  for (const auto& message : request["messages"]) {
    if (!message.is_object() || message.value("role", "") != "user" || !message.contains("content") ||
        !message["content"].is_string()) {
      continue;
    }
    json user = json::parse(message["content"].get<std::string>(), nullptr, false);
    if (!user.is_object() || !user.contains("scope") || !user["scope"].is_object()) return {};
    return {user["scope"].value("scope_id", ""), user.value("source_revision", "")};
  }
  return {};
}

void answer_targeted(int fd, const json& targeted, const std::string& request_body) {
  const auto [scope_id, revision] = targeted_scope_of(request_body);
  const json replies = targeted.value("replies", json::object());
  json reply = replies.contains(scope_id) ? replies[scope_id] : targeted.value("otherwise", json::object());
  if (reply.is_string()) reply = json{{"content", reply}};
  if (reply.contains("hold_until")) {
    const std::string file = reply["hold_until"].get<std::string>();
    while (!std::ifstream(file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int status = reply.value("status", 200);
  if (status != 200) {
    answer(fd, status, R"({"error":{"code":)" + std::to_string(status) + R"(,"message":"Scripted failure"}})");
    return;
  }
  std::string content = reply.value("content", json{{"source_revision", revision}, {"edits", json::array()}}.dump());
  for (std::size_t at; (at = content.find("{revision}")) != std::string::npos;) content.replace(at, 10, revision);
  const json completion = {
      {"choices",
       json::array(
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
      {"model", "fake"},
      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}}}};
  answer(fd, 200, completion.dump());
}

void serve(int fd) {
  std::string data;
  char buffer[65536];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream head(data.substr(0, head_end));
  std::string method, target, version;
  head >> method >> target >> version;
  std::string line;
  std::getline(head, line);
  json headers = json::object();
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    headers[lower(line.substr(0, colon))] = value;
  }
  std::size_t length =
      headers.contains("content-length") ? std::stoul(headers["content-length"].get<std::string>()) : 0;
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(log_mutex);
    std::ofstream out("requests.jsonl", std::ios::app);
    out << json{{"method", method},
                {"target", target},
                {"authorization", headers.value("authorization", "")},
                {"connection", headers.value("connection", "")},
                {"content_type", headers.value("content-type", "")},
                {"body", body}}
               .dump()
        << "\n";
  }

  json script = read_script();
  if (headers.value("authorization", "") != "Bearer " + api_key) {
    answer(fd, 401, R"({"error":{"code":401,"message":"Invalid API Key"}})");
  } else if (target == "/health") {
    const int delay = script.value("health_delay_ms", 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const auto loading = std::chrono::milliseconds(script.value("health_503_ms", 0));
    if (script.value("never_ready", false) || std::chrono::steady_clock::now() - started_at < loading) {
      answer(fd, 503, R"({"error":{"code":503,"message":"Loading model"}})");
    } else {
      answer(fd, 200, R"({"status":"ok"})");
    }
  } else if (target == "/v1/chat/completions" && method == "POST" && script.contains("classification") &&
             asks_for_logprobs(body)) {
    answer_classification(fd, script["classification"]);
  } else if (target == "/v1/chat/completions" && method == "POST" && script.contains("targeted")) {
    answer_targeted(fd, script["targeted"], body);
  } else if (target == "/v1/chat/completions" && method == "POST" && script.contains("chat")) {
    answer_scripted_chat(fd, script["chat"], body);
  } else if (target == "/v1/chat/completions" && method == "POST") {
    json completion = script.value("completion", json::object());
    int delay = completion.value("delay_ms", 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    answer(fd, completion.value("status", 200), completion.value("body", default_completion()));
  } else if (target == "/tokenize" && method == "POST") {
    answer_tokenize(fd, script.value("tokenize", json::object()), body);
  } else if (target == "/slots" && method == "GET") {
    json slots = script.value("slots", json::object());
    if (slots.contains("hold_until")) {
      const std::string file = slots["hold_until"].get<std::string>();
      while (!std::ifstream(file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    answer(fd, slots.value("status", 200), slots.value("body", std::string(R"([{"id":0,"n_ctx":4096}])")));
  } else if (target.starts_with("/slots/") && target.ends_with("?action=erase") && method == "POST") {
    std::string id = target.substr(7, target.size() - 7 - 13);
    json erase = script.value("erase", json::object());
    std::string reply = erase.value("body", std::string(R"({"id_slot":{id},"n_erased":12})"));
    for (std::size_t at; (at = reply.find("{id}")) != std::string::npos;) reply.replace(at, 4, id);
    answer(fd, erase.value("status", 200), reply);
  } else {
    answer(fd, 404, R"({"error":{"code":404,"message":"File Not Found"}})");
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  json arguments = json::array();
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    arguments.push_back(argv[i]);
    std::string argument = argv[i];
    if (argument == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  if (const char* key = std::getenv("LLAMA_API_KEY")) api_key = key;
  std::ofstream("arguments.json") << arguments.dump();
  std::ofstream("api_key.txt") << api_key;

  json script = read_script();
  for (const auto& line : script.value("log", json::array())) std::cerr << line.get<std::string>() << "\n";
  std::cerr.flush();
  if (script.contains("exit_code")) return script["exit_code"].get<int>();

  // The port taken by another process: a child of ours listens and answers, this one only waits
  // (and the child ends with it).
  if (script.value("foreign_listener", false)) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child > 0) {
      for (;;) ::pause();
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 0;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    std::perror("fake llama-server: listen");
    return 1;
  }
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
