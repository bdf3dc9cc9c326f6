#pragma once
// Qwen3-ASR in GGUF form through llama.cpp's server: the server started on 127.0.0.1 with the
// speech model and its audio projector under a small /bin/sh supervisor that kills the server's
// whole process group when its lifetime pipe closes, and the one request that turns 16 kHz mono
// samples into the model's raw output.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/loopback_http.h"
#include "recognition/engines/speech_completion.h"

namespace murmlet {

// The runtime kind of a Qwen3-ASR GGUF model; its text is the server's backend.
enum class SpeechBackend : std::uint8_t { Cuda, Cpu, Metal };
std::string_view speech_backend_text(SpeechBackend backend);

struct SpeechServerThreads;
struct SpeechServerThreadsDeleter {
  void operator()(SpeechServerThreads* threads) const;
};

// One running server. The supervisor's id is also its process group's id, which holds the server.
// Dropped without stop_local_speech_server, the lifetime pipe still closes and the group dies.
struct LocalSpeechServer {
  platform::ChildProcess supervisor;
  std::uint32_t server_pid = 0;
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string api_key;
  std::shared_ptr<platform::LoopbackClient> http_client;  // 60 seconds per request
  std::string backend;                                    // "metal", "cpu" or "cuda"
  // The most layers the server's log reported as offloaded to the GPU; 0 until a report arrives.
  std::shared_ptr<std::atomic<std::uint32_t>> offloaded_layers;
  // The log readers and the owner watch, joined when the server stops.
  std::unique_ptr<SpeechServerThreads, SpeechServerThreadsDeleter> threads;
  // This handle's end of the owner-watch pipe, when the owner watch runs: closing it ends the
  // watch, which closes the lifetime pipe.
  platform::UniqueFd owner_watch_end;
};

// Starts the server for Qwen3-ASR GGUF model `model_id` installed under `models_root` and waits
// until it is ready (at most 120 seconds).
Result<LocalSpeechServer> start_local_speech_server(const std::filesystem::path& models_root,
                                                    std::string_view model_id);

// What start_local_speech_server has resolved once the model and its runtime check out.
struct SpeechServerLaunch {
  std::filesystem::path models_root;
  std::string model_id;
  SpeechBackend backend = SpeechBackend::Cpu;
  std::filesystem::path executable;      // canonical
  std::filesystem::path model_file;      // canonical
  std::filesystem::path projector_file;  // canonical
  // The server's threads for generation and for batches; llama.cpp picks its own count when
  // absent, which is every core of the machine, whatever this process may use.
  std::optional<std::uint32_t> cpu_threads;
  std::chrono::milliseconds load_limit{120'000};
  // The clock the load limit runs on: the steady clock, or a manual one in tests, which decides
  // then when the limit has passed however slowly the server starts.
  Clock clock = system_clock();
};

// Steps from the port onwards: port, key, client, owner watch, supervisor, PID line, log readers,
// readiness, and that the server itself holds its port.
Result<LocalSpeechServer> launch_local_speech_server(const SpeechServerLaunch& launch);

// Kills the supervisor's process group, reaps the supervisor, closes its pipes and ends the threads.
void stop_local_speech_server(LocalSpeechServer server);

// N of a "offloaded N/M layers to GPU" log line when 1 <= N <= M.
std::optional<std::uint32_t> parse_gpu_offload_log_line(std::string_view line);

// The owner watch: the process descriptor of the owner, the socket end it waits on, and the end
// that the server's handle keeps.
struct SpeechOwnerWatch {
  platform::UniqueFd owner;
  platform::UniqueFd watched_end;
  platform::UniqueFd handle_end;
};
Result<SpeechOwnerWatch> watch_speech_owner(pid_t owner);

// Starts the "speech-owner-watch" thread: once the owner exits or the handle's end closes, it
// closes `lifetime` and ends. On failure the watch (with the handle's end) is closed.
Result<std::thread> start_speech_owner_watch(SpeechOwnerWatch& watch, platform::UniqueFd lifetime);

// The server's id from the supervisor's first output line: above 1 and not the supervisor's own.
Result<std::uint32_t> read_speech_server_pid(platform::ChildProcess& supervisor);

// The max_tokens of a request for `sample_count` samples: ceil(n / 2,000), at most 480, plus 32.
std::uint32_t speech_request_max_tokens(std::size_t sample_count);

// The 16 kHz mono 16-bit PCM WAV file of the samples, built in memory.
Result<std::string> encode_speech_wav(std::span<const float> samples);

// One chat completion with the samples (16 kHz mono, in [-1, 1], never empty) as WAV audio.
Result<SpeechCompletion> request_local_speech_completion(const LocalSpeechServer& server,
                                                         std::span<const float> samples);

// The completion record of a reply body.
Result<SpeechCompletion> parse_local_speech_completion(std::string_view body);

}  // namespace murmlet
