// A stand-in for the Granite worker process, for the faults of the application's side that the
// real worker does not show. FAKE_GRANITE_BEHAVIOUR chooses it:
//   exit-before-handshake   ends with status 3 before writing anything
//   bad-handshake           writes 8 other bytes, then waits for its input to close
//   ready:<backend>         answers Load with Ready and that backend, Transcribe with the payload's size
//   wrong-sequence          as ready:MTL0, but answers Transcribe with another sequence
//   hang-on-transcribe      as ready:MTL0, but never answers Transcribe (and creates the file that
//                           FAKE_GRANITE_HANGING names once it holds the request)
//   text-body:<n>           as ready:MTL0, but answers Transcribe with a Text reply body of n bytes
//   fourth-key              as ready:MTL0, but answers Transcribe with a fourth envelope key
//   ready-on-transcribe     as ready:MTL0, but answers Transcribe with Ready
// With FAKE_GRANITE_STARTED set it first creates that file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <thread>

#include "platform/pipe_io.h"
#include "recognition/granite_worker.h"

namespace {

using namespace murmlet;

bool read_frame(std::string& frame) {
  char length_bytes[4];
  if (!platform::read_exact(STDIN_FILENO, length_bytes, 4)) return false;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(length_bytes[i]);
  frame.assign(length, '\0');
  return static_cast<bool>(platform::read_exact(STDIN_FILENO, frame.data(), frame.size()));
}

void write_body(const std::string& body) {
  std::string reply(4, '\0');
  for (int i = 0; i < 4; ++i) reply[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
  reply += body;
  (void)platform::write_all_to_pipe(STDOUT_FILENO, reply);
}

void reply(std::uint64_t sequence, GraniteReply answer) {
  std::string body;
  write_granite_response_json({.sequence = sequence, .result = std::move(answer)}, body);
  write_body(body);
}

void wait_for_end_of_input() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {}
}

}  // namespace

int main() {
  // Shows a test that a launch refused before it started a process.
  if (const char* marker = std::getenv("FAKE_GRANITE_STARTED")) {
    if (FILE* file = std::fopen(marker, "w")) std::fclose(file);
  }
  const char* chosen = std::getenv("FAKE_GRANITE_BEHAVIOUR");
  const std::string behaviour = chosen ? chosen : "ready:MTL0";
  if (behaviour == "exit-before-handshake") return 3;
  if (behaviour == "bad-handshake") {
    (void)platform::write_all_to_pipe(STDOUT_FILENO, "NOTGRANI");
    wait_for_end_of_input();
    return 0;
  }
  (void)platform::write_all_to_pipe(STDOUT_FILENO, kGraniteHandshake);
  std::string backend = behaviour.starts_with("ready:") ? behaviour.substr(6) : "MTL0";
  std::string frame;
  while (read_frame(frame)) {
    auto header = read_granite_request_header(frame);
    if (!header) return 4;
    if (header->operation == static_cast<std::uint8_t>(GraniteOperation::Load)) {
      reply(header->sequence, GraniteReady{.backend = backend});
      continue;
    }
    if (behaviour == "wrong-sequence") {
      reply(header->sequence + 5, GraniteText{.text = "late"});
    } else if (behaviour == "hang-on-transcribe") {
      // Shows a test that the request has come and is not answered.
      if (const char* marker = std::getenv("FAKE_GRANITE_HANGING")) {
        if (FILE* file = std::fopen(marker, "w")) std::fclose(file);
      }
      wait_for_end_of_input();
      return 0;
    } else if (behaviour.starts_with("text-body:")) {
      const std::size_t size = std::strtoul(behaviour.c_str() + 10, nullptr, 10);
      std::string body;
      write_granite_response_json({.sequence = header->sequence, .result = GraniteText{}}, body);
      body.insert(body.size() - 4, std::string(size - body.size(), 'x'));
      write_body(body);
    } else if (behaviour == "ready-on-transcribe") {
      reply(header->sequence, GraniteReady{.backend = backend});
    } else if (behaviour == "fourth-key") {
      write_body(fmt::format(R"({{"version":1,"sequence":{},"result":{{"Ok":{{"kind":"Text","text":""}}}},"extra":0}})",
                             header->sequence));
    } else {
      reply(header->sequence, GraniteText{.text = std::to_string(header->payload.size())});
    }
  }
  return 0;
}
