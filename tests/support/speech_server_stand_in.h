#pragma once
// The local speech server on the stand-in llama-server (tests/fakes/fake_llama_server.cpp) under
// the real /bin/sh supervisor, its chat completion answer set by the test: for the answers the
// generated models cannot give (a language header, a token limit, a given text).

#include <chrono>
#include <string_view>

#include "json/json.h"
#include "recognition/engines/llama_asr.h"
#include "support/fake_text_server.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

struct SpeechServerStandIn : FakeTextServerInstall {
  TempDir files;
  ScopedSubreaper subreaper;

  SpeechServerStandIn() {
    install_runtime();
    write_file(files / "model.gguf", "model");
    write_file(files / "projector.gguf", "projector");
    activate();
  }

  Result<LocalSpeechServer> start() const {
    return launch_local_speech_server({.models_root = models.path(),
                                       .model_id = "test-model",
                                       .backend = SpeechBackend::Cpu,
                                       .executable = runtime_dir() / "llama-server",
                                       .model_file = files / "model.gguf",
                                       .projector_file = files / "projector.gguf",
                                       .load_limit = std::chrono::seconds(20)});
  }

  // Every chat completion from now on answers `content`.
  void answer(std::string_view content, std::string_view finish_reason, int completion_tokens) const {
    json::Value body = {{"choices",
                         {{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", content}}},
                           {"finish_reason", finish_reason}}}},
                        {"usage", {{"completion_tokens", completion_tokens}}}};
    write_script(runtime_dir(), {{"completion", {{"body", body.dump()}}}});
  }
};

}  // namespace murmlet::testing
