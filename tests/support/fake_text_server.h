#pragma once
// A models folder with llama.cpp's runtime in place, whose llama-server is our stand-in
// (tests/fakes/fake_llama_server.cpp), and local text model files that verify against pins made
// for the test. The slot-erase folders go to a temporary folder of the test's own.
//
//   FakeTextServerInstall install;
//   install.install_runtime();
//   install.install_model("qwen3-4b-instruct-2507");
//   install.activate();                                  // the pins come into force
//   install.write_script(install.runtime_dir(), {{"never_ready", true}});

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "models/model_pins.h"
#include "support/fresh_resource_state.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

struct FakeTextServerInstall {
  TempDir models;
  TempDir temp;
  ScopedEnv tmpdir{"TMPDIR", temp.path().c_str()};
  ScopedEnv forced_cpu{"MURMLET_CLEANUP_CPU", nullptr};
  FreshResourceState resources;
  ModelPins pins = built_in_model_pins();
  std::optional<ScopedModelPins> scoped_pins;

  FakeTextServerInstall();
  ~FakeTextServerInstall();

  // The release runtime folder, with the stand-in as its llama-server.
  std::filesystem::path runtime_dir() const;
  void install_runtime();
  // The stand-in as the PrismML server of ternary-bonsai-2-27b.
  std::filesystem::path bonsai_dir() const;
  void install_bonsai_server();
  // A small model file at the model's place, pinned.
  void install_model(std::string_view id);
  void activate();

  // What the stand-in in `folder` reads before every answer.
  void write_script(const std::filesystem::path& folder, const json::Value& script) const;
  // What it saw: its command line, and its requests in order (method, target, authorization,
  // connection, content_type, body).
  json::Value arguments(const std::filesystem::path& folder) const;
  std::vector<json::Value> requests(const std::filesystem::path& folder) const;
  void forget_requests(const std::filesystem::path& folder) const;
  // Waits (up to 5 s) until a request for `target` has arrived.
  bool wait_for_request(const std::filesystem::path& folder, std::string_view target) const;
};

// Whether the process is gone (reaped, or never was).
bool process_gone(int pid);

}  // namespace murmlet::testing
