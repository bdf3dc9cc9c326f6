#include "bin/murmlet_cli/mcp.h"

#include <cstdio>
#include <fmt/format.h>
#include <optional>

#include "base/text_utf8.h"
#include "bin/murmlet_cli/guide.h"
#include "json/json.h"
#include "platform/process.h"

namespace murmlet::cli {

namespace {

constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
constexpr int kMethodNotFound = -32601;

// Both texts are built once per run; every reply carries one of them.
struct PointerTexts {
  std::string pointer;
  std::string guide;
};

json::Value initialize_result(const json::Value& request, const PointerTexts& texts) {
  json::Value protocol_version = std::string(kDefaultProtocolVersion);
  auto params = request.find("params");
  if (params != request.end() && params->is_object()) {
    auto offered = params->find("protocolVersion");
    if (offered != params->end() && offered->is_string()) protocol_version = *offered;
  }
  return {{"protocolVersion", protocol_version},
          {"capabilities", {{"tools", json::Value::object()}}},
          {"serverInfo", {{"name", "murmlet"}, {"version", MURMLET_VERSION}}},
          {"instructions", texts.pointer}};
}

// The result of `method`, or nothing for a method this server does not offer.
std::optional<json::Value> method_result(std::string_view method, const json::Value& request,
                                         const PointerTexts& texts) {
  if (method == "initialize") return initialize_result(request, texts);
  if (method == "tools/list") {
    json::Value tool = {{"name", "murmlet_use_cli"},
                        {"description", texts.pointer},
                        {"inputSchema", {{"type", "object"}, {"properties", json::Value::object()}}}};
    return json::Value{{"tools", json::Value::array({tool})}};
  }
  // Whatever tool and arguments the call names, the answer is the guide.
  if (method == "tools/call") {
    json::Value content = {{"type", "text"}, {"text", texts.guide}};
    return json::Value{{"content", json::Value::array({content})}, {"isError", false}};
  }
  if (method == "resources/list") return json::Value{{"resources", json::Value::array()}};
  if (method == "prompts/list") return json::Value{{"prompts", json::Value::array()}};
  if (method == "ping") return json::Value::object();
  return std::nullopt;
}

// The reply to one input line, without its newline; nothing for a line that gets none.
std::optional<std::string> reply_to(std::string_view line, const PointerTexts& texts) {
  auto request = json::parse_document(line, json::DuplicateKeys::KeepLast);
  if (!request || !request->is_object()) return std::nullopt;
  auto id = request->find("id");
  // A request without an id is a notification, which is never answered.
  if (id == request->end()) return std::nullopt;

  std::string method;
  if (auto found = request->find("method"); found != request->end() && found->is_string()) {
    method = found->get<std::string>();
  }
  json::Value reply = {{"id", *id}, {"jsonrpc", "2.0"}};
  if (auto result = method_result(method, *request, texts)) {
    reply["result"] = std::move(*result);
  } else {
    reply["error"] = {{"code", kMethodNotFound}, {"message", texts.pointer}};
  }
  // The line was valid UTF-8 and so are both texts, so the writer always has an answer.
  return json::write_compact(reply);
}

enum class LineRead { Line, End };

// The next line of standard input without its newline and a carriage return before it; End at
// the end of input or a read error. The last line may lack its newline.
LineRead read_line(std::string& line) {
  line.clear();
  for (;;) {
    int c = std::getc(stdin);
    if (c == EOF) break;
    if (c == '\n') {
      if (line.ends_with('\r')) line.pop_back();
      return LineRead::Line;
    }
    line.push_back(static_cast<char>(c));
  }
  // A read error ends the server like the end of input, even after a partial line: what was
  // read may be cut short.
  if (std::ferror(stdin) || line.empty()) return LineRead::End;
  return LineRead::Line;
}

bool write_reply(const std::string& reply) {
  if (std::fwrite(reply.data(), 1, reply.size(), stdout) != reply.size()) return false;
  if (std::fputc('\n', stdout) == EOF) return false;
  return std::fflush(stdout) == 0;
}

}  // namespace

std::string pointer_text_for(std::string_view path_text) {
  return fmt::format(
      "Murmlet is controlled through its command-line tool, not MCP. Run `\"{}\" guide` for the full reference; "
      "every GUI action is available, for example `meetings list`, `meetings transcribe <id>` and "
      "`invoke <command> <json>`.",
      path_text);
}

void run_mcp_pointer_server() {
  // A client that closes its end makes the next write fail, which ends the server quietly.
  platform::ignore_broken_pipe_signal();
  const std::string path_text = cli_path_text();
  const PointerTexts texts{pointer_text_for(path_text), guide_text_for(path_text)};

  std::string line;
  while (read_line(line) == LineRead::Line) {
    if (!is_valid_utf8(line)) return;
    auto reply = reply_to(line, texts);
    if (reply && !write_reply(*reply)) return;
  }
}

}  // namespace murmlet::cli
