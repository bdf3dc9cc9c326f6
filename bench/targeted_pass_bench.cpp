// The targeted pass over a 10,000-word transcript against the same requests sent bare: the pass
// (run_targeted_cleanup_pass) runs against the tests' stand-in server, which answers every scope
// at once with an empty list of edits, and the bare path sends the very chat bodies the pass
// sent, read back from the stand-in's log, through run_local_chat_completion one after the
// other. Both paths talk to the same server in the same run, turn about, so the ratio is what
// the pass adds of its own: planning, the message and schema of every scope, its two token
// counts, the reading of the replies and the slot erase. Processor times of the calling thread
// are printed too, since on a busy machine wall-clock times mostly measure the scheduling of
// the server's threads.
//
// Usage: targeted_pass_bench [rounds=10]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/targeted_pass.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
#include "models/text_models.h"
#include "platform/native_runtimes.h"
#include "text_runtime/local_text_generation.h"
#include "text_runtime/text_runtime.h"

// The stand-in is one of the tests' programs: a build without the tests has none.
#ifndef FAKE_LLAMA_SERVER_BINARY
#define FAKE_LLAMA_SERVER_BINARY ""
#endif

namespace {

namespace fs = std::filesystem;
using namespace murmlet;
using namespace murmlet::cleanup;

constexpr std::string_view kModelId = "qwen3-4b-instruct-2507";
constexpr std::size_t kWords = 10'000;

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// Sentences of seven to thirteen plain words with a number now and then, none of them a
// filler, a repeat or a spoken correction.
std::string transcript_of(std::size_t words) {
  static constexpr std::string_view kWordList[] = {
      "we",     "moved", "the",  "launch", "to",     "friday", "after",  "checking", "seven",  "open",
      "issues", "with",  "anna", "and",    "her",    "team",   "before", "lunch",    "twelve", "people",
      "joined", "the",   "call", "from",   "berlin", "while",  "notes",  "were",     "taken",  "slowly"};
  std::string text;
  std::size_t in_sentence = 0;
  for (std::size_t k = 0; k < words; ++k) {
    if (!text.empty()) text += ' ';
    text += kWordList[(k * 11 + k / 30) % std::size(kWordList)];
    if (++in_sentence == 7 + k % 7) {
      text += '.';
      in_sentence = 0;
    }
  }
  if (text.back() != '.') text += '.';
  return text;
}

struct Logged {
  std::vector<json::Record> chat_bodies;
  std::size_t tokenize_requests = 0;
};

Logged logged_requests(const fs::path& runtime) {
  Logged logged;
  std::ifstream in(runtime / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto request = json::parse_document(line, json::DuplicateKeys::KeepLast);
    if (!request) continue;
    if ((*request)["target"] == "/tokenize") ++logged.tokenize_requests;
    if ((*request)["target"] != "/v1/chat/completions") continue;
    logged.chat_bodies.push_back(json::Record::parse((*request)["body"].get<std::string>()));
  }
  return logged;
}

struct Round {
  double wall_ms = 0;
  double cpu_ms = 0;
};

template <class Work>
Round timed(Work&& work) {
  const double cpu_start = thread_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          thread_cpu_ms() - cpu_start};
}

int run(const fs::path& root, int rounds) {
  if (std::string_view(FAKE_LLAMA_SERVER_BINARY).empty()) {
    std::fprintf(stderr, "This benchmark runs the tests' stand-in server: configure with BUILD_TESTING on.\n");
    return 1;
  }
  // The stand-in as this installation's llama-server, answering every scope with no edits.
  const fs::path runtime = root / "runtime";
  fs::create_directories(runtime);
  for (std::string_view name : platform::kLlamaRuntimeFileNames) {
    if (name != "llama-server") std::ofstream(runtime / name) << "x";
  }
  fs::copy_file(FAKE_LLAMA_SERVER_BINARY, runtime / "llama-server");
  std::ofstream(runtime / "fake-llama-server.json") << R"({"targeted":{}})";
  platform::NativeRuntimes runtimes = *platform::installed_native_runtimes();
  runtimes.llama_dir = runtime;
  auto previous_runtimes = platform::replace_installed_native_runtimes(std::move(runtimes));

  const fs::path models = root / "models";
  const auto descriptor = find_text_model_descriptor(kModelId).value();
  const fs::path model = *local_text_model_path(models, kModelId);
  fs::create_directories(model.parent_path());
  std::ofstream(model) << std::string(4096, 'm');
  ModelPins pins = built_in_model_pins();
  pins.files[descriptor.repository_key + "/" + descriptor.file_name] =
      FilePin{fs::file_size(model), hash_model_file(model, fs::file_size(model), HashPriority::Priority).value()};
  auto previous_pins = model_pins_slot().replace(std::make_shared<const ModelPins>(std::move(pins)));
  if (check_local_text_model_file(models, kModelId, WaitForDigest::Yes) != InstallCheck::Installed) {
    std::fprintf(stderr, "The stand-in model does not verify.\n");
    return 1;
  }

  const std::string text = transcript_of(kWords);
  auto pass = [&] {
    return run_targeted_cleanup_pass(models, kModelId, new_cleanup_document(text, "punctuation_rules"), {}, {});
  };
  // The first pass starts the server; its requests are the bodies the bare path sends.
  fs::remove(runtime / "requests.jsonl");
  const CleanupDocument first = pass();
  const Logged logged = logged_requests(runtime);
  if (first.outcome != "local_model_noop" || logged.chat_bodies.empty()) {
    std::fprintf(stderr, "The warm-up pass ended with %s after %zu requests.\n", first.outcome.c_str(),
                 logged.chat_bodies.size());
    return 1;
  }
  std::string base_url, api_key;
  {
    auto slot = lock_text_runtime();
    base_url = (**slot)->base_url;
    api_key = (**slot)->api_key;
  }

  std::vector<double> pass_wall, pass_cpu, bare_wall, bare_cpu;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    auto through_pass = [&] {
      const Round r = timed([&] { failures += pass().outcome == "local_model_noop" ? 0 : 1; });
      pass_wall.push_back(r.wall_ms);
      pass_cpu.push_back(r.cpu_ms);
    };
    auto bare = [&] {
      const Round r = timed([&] {
        for (const json::Record& body : logged.chat_bodies) {
          LocalJobControl control;
          failures += run_local_chat_completion(base_url, api_key, body, control) ? 0 : 1;
        }
      });
      bare_wall.push_back(r.wall_ms);
      bare_cpu.push_back(r.cpu_ms);
    };
    if (round % 2 == 0) {
      through_pass();
      bare();
    } else {
      bare();
      through_pass();
    }
  }

  {
    auto slot = lock_text_runtime();
    if (slot && **slot) {
      stop_text_runtime_process(std::move(***slot));
      (*slot)->reset();
    }
  }
  model_pins_slot().replace(std::move(previous_pins));
  platform::restore_installed_native_runtimes(std::move(previous_runtimes));

  std::printf(
      "targeted pass over %zu words (%zu bytes, %zu scopes, %zu token counts, stand-in answering no edits), "
      "%d rounds, %d failed:\n",
      kWords, text.size(), logged.chat_bodies.size(), logged.tokenize_requests, rounds, failures);
  std::printf("  the pass:                                median %.3f ms, processor %.3f ms\n", median(pass_wall),
              median(pass_cpu));
  std::printf("  the same bodies through the bare client: median %.3f ms, processor %.3f ms\n", median(bare_wall),
              median(bare_cpu));
  std::printf("  ratio (pass / bare requests): %.3f wall, %.3f processor\n", median(pass_wall) / median(bare_wall),
              median(pass_cpu) / median(bare_cpu));
  std::printf("  the pass's own cost: %.3f ms wall, %.3f ms processor\n", median(pass_wall) - median(bare_wall),
              median(pass_cpu) - median(bare_cpu));
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::string pattern = (fs::temp_directory_path() / "targeted-pass-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const int status = run(root, rounds);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return status;
}
