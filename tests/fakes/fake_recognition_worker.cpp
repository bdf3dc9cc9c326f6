// A stand-in for the recognition worker that connects to its owner and then misbehaves on
// command, for the faults a real worker cannot be made to show on cue. Started as the worker
// (first argument --recognition-worker), it follows FAKE_RECOGNITION_PLANS: plans for successive
// starts separated by "|" (the start is counted in the file FAKE_RECOGNITION_STARTS), each a
// comma-separated list of actions, the first of which may change the handshake:
//   exit:N           exit with status N before connecting
//   wrong-token      send 32 bytes that are not the token, then end once the owner closes the
//                    connection, as a worker does
//   partial-token    send 20 bytes of the token, create FAKE_RECOGNITION_MARKER, then wait
// FAKE_RECOGNITION_LOG, when set, names a file to which every request read appends a line: its
// operation, session and, for Audio, the sample count, the first and the last sample and the rate.
// FAKE_RECOGNITION_INFO, when set, names a file to which each start appends its process id and
// the port it was given. Then one action per request, in turn:
//   reply            the answer a worker gives (Loaded with the model asked for, Ack, an empty
//                    Text, Finished with the text "finished"); also what follows the plan
//   error            Error
//   loaded-other     Loaded with another model id
//   ack              Ack whatever was asked
//   stale            the right answer for the request before this one
//   text:T           Text with raw text T
//   hang             answer nothing, read nothing more
//   exit:N           exit with status N without answering
//
// The same program serves as the tests' small driver, with a first argument of:
//   --locate OUT                 write what locate_worker_executable answers
//   --descriptors OUT            write the numbers of the open descriptors
//   --load DIAGNOSTICS ROOT MODEL OUT [CANCEL_MS]   load_recognizer with the log in DIAGNOSTICS
//                                and the cancel flag set CANCEL_MS after the worker has started
//                                (its line in FAKE_RECOGNITION_INFO), then drop it
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/loopback_tcp.h"
#include "platform/unix_socket.h"
#include "recognition/recognizer.h"
#include "recognition/worker_protocol.h"
#include "store/recognition_diagnostics.h"
#include "workers/worker_executable.h"

namespace {

using namespace murmlet;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Which start of the worker this is, from 0.
std::size_t start_index() {
  std::string counter = environment("FAKE_RECOGNITION_STARTS");
  if (counter.empty()) return 0;
  int file = ::open(counter.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) return 0;
  (void)::write(file, "x", 1);
  off_t size = ::lseek(file, 0, SEEK_END);
  ::close(file);
  return size > 0 ? static_cast<std::size_t>(size - 1) : 0;
}

void log_request(const RecognitionRequest& request) {
  std::string log = environment("FAKE_RECOGNITION_LOG");
  if (log.empty()) return;
  std::ostringstream line;
  const char* names[] = {"Load", "Begin", "Audio", "Finish", "Abort", "Shutdown"};
  line << names[request.op.index()] << " " << request.session;
  if (const auto* audio = std::get_if<AudioOperation>(&request.op)) {
    const bool any = !audio->samples.empty();
    line << " " << audio->samples.size() << " " << (any ? audio->samples.front() : 0.0f) << " "
         << (any ? audio->samples.back() : 0.0f) << " " << audio->rate;
  }
  std::ofstream(log, std::ios::app) << line.str() << "\n";
}

RecognitionReply usual_reply(const RecognitionOperation& operation) {
  if (const auto* load = std::get_if<LoadOperation>(&operation)) return LoadedReply{.model = load->model};
  if (std::holds_alternative<AudioOperation>(operation)) return TextReply{};
  if (std::holds_alternative<FinishOperation>(operation)) {
    return FinishedReply{.result = RecognitionResult{.text = "finished"}, .details = nullptr};
  }
  return AckReply{};
}

int serve(const std::string& endpoint) {
  std::vector<std::string> plans = split(environment("FAKE_RECOGNITION_PLANS"), '|');
  std::size_t start = start_index();
  std::vector<std::string> actions = start < plans.size() ? split(plans[start], ',') : std::vector<std::string>{};
  std::size_t next = 0;
  auto take = [&]() -> std::string { return next < actions.size() ? actions[next++] : "reply"; };

  auto colon = endpoint.rfind(':');
  if (std::string info = environment("FAKE_RECOGNITION_INFO"); !info.empty()) {
    std::ofstream(info, std::ios::app) << ::getpid() << " " << endpoint.substr(colon + 1) << "\n";
  }
  if (!actions.empty() && actions[0].starts_with("exit:")) return std::stoi(actions[0].substr(5));
  const std::string token = environment("MURMLET_RECOGNITION_TOKEN");
  auto socket = platform::connect_tcp(endpoint.substr(0, colon),
                                      static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
  if (!socket) return 70;
  std::string handshake = token;
  if (!actions.empty() && actions[0] == "wrong-token") {
    (void)platform::send_all(socket->fd, std::string(32, 'x'));
    char byte = 0;
    for (;;) {
      auto got = platform::receive_once(*socket, &byte, 1);
      if (!got || *got == 0) return 0;
    }
  }
  if (!actions.empty() && actions[0] == "partial-token") {
    (void)platform::send_all(socket->fd, token.substr(0, 20));
    write_text(environment("FAKE_RECOGNITION_MARKER"), "sent");
    wait_forever();
  }
  if (!platform::send_all(socket->fd, token)) return 70;

  for (;;) {
    auto request = read_request_frame(*socket);
    if (!request) return 70;
    log_request(*request);
    std::string action = take();
    RecognitionReply reply = usual_reply(request->op);
    std::uint64_t answered = request->request;
    if (action == "hang") wait_forever();
    // Ends at once, the connection closing with the process as a crashing worker's does: a return
    // would close it first and then run the exit handlers (a sanitized build's leak check takes
    // seconds there), which the client would see as a worker that never ended.
    if (action.starts_with("exit:")) ::_exit(std::stoi(action.substr(5)));
    if (action == "error") reply = ErrorReply{};
    if (action == "loaded-other") reply = LoadedReply{.model = "another-model"};
    if (action == "ack") reply = AckReply{};
    if (action == "stale") answered = request->request - 1;
    if (action.starts_with("text:")) reply = TextReply{.raw = action.substr(5)};
    if (!write_response_frame(*socket, answered, request->session, reply)) return 70;
    if (std::holds_alternative<ShutdownOperation>(request->op)) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "--recognition-worker") return serve(args.size() > 2 ? args[2] : "");
  if (args.size() == 3 && args[1] == "--locate") {
    auto located = locate_worker_executable();
    write_text(args[2], located ? located->native() : located.error().message);
    return 0;
  }
  if (args.size() == 3 && args[1] == "--descriptors") {
    std::string numbers;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      numbers += entry.path().filename().native() + "\n";
    }
    write_text(args[2], numbers);
    return 0;
  }
  if ((args.size() == 6 || args.size() == 7) && args[1] == "--load") {
    install_recognition_diagnostics(args[2]);
    std::atomic<bool> cancel{false};
    std::jthread canceller;
    if (args.size() == 7) {
      // Timed from the worker's start, not from here: a slow start (a loaded machine, an
      // instrumented build) must not turn the cancel during the load into one before the worker.
      canceller = std::jthread([&cancel, ms = std::stoi(args[6]), info = environment("FAKE_RECOGNITION_INFO")] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto started = [&info] {
          std::error_code error;
          const auto size = std::filesystem::file_size(info, error);
          return !error && size > 0;
        };
        while (!started() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        cancel.store(true, std::memory_order_release);
      });
    }
    auto recognizer = load_recognizer(args[3], args[4], cancel);
    write_text(args[5],
               recognizer ? "loaded " + std::string(recognizer_model_id(*recognizer)) : recognizer.error().message);
    if (recognizer) drop_recognizer(*recognizer);
    return 0;
  }
  return 2;
}
