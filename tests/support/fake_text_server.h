#pragma once
// A models folder with local text model files that verify against pins made for the test, and,
// with install_runtime, our stand-in (tests/fakes/fake_llama_server.cpp) in place of the
// installation's own llama.cpp runtime. Without install_runtime the installation's real
// llama-server runs. The slot-erase folders go to a temporary folder of the test's own.
//
//   FakeTextServerInstall install;
//   install.install_runtime();
//   install.install_model("qwen3-4b-instruct-2507");
//   install.activate();                                  // the pins come into force
//   install.write_script(install.runtime_dir(), {{"never_ready", true}});

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "models/model_pins.h"
#include "platform/native_runtimes.h"
#include "support/fresh_resource_state.h"
#include "support/model_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

struct FakeTextServerInstall {
  TempDir models;
  TempDir stand_in_runtime;  // made before TMPDIR points into `temp`
  std::shared_ptr<const platform::NativeRuntimes> replaced_runtimes;
  TempDir temp;
  ScopedEnv tmpdir{"TMPDIR", temp.path().c_str()};
  ScopedEnv forced_cpu{"MURMLET_CLEANUP_CPU", nullptr};
  FreshResourceState resources;
  ModelPins pins = built_in_model_pins();
  std::optional<ScopedModelPins> scoped_pins;

  FakeTextServerInstall();
  ~FakeTextServerInstall();

  // The folder of the runtime the installation carries, with the stand-in as its llama-server
  // once install_runtime put it there.
  std::filesystem::path runtime_dir() const;
  void install_runtime();
  // The stand-in as the PrismML server of ternary-bonsai-2-27b.
  std::filesystem::path bonsai_dir() const;
  void install_bonsai_server();
  // A small model file at the model's place, pinned.
  void install_model(std::string_view id);
  // The file `model` at the model's place, pinned (a generated GGUF for the real server).
  void install_model_file(std::string_view id, const std::filesystem::path& model);
  // Pins the stand-in at `path` under `key`, as a server from the models folder must be.
  void pin_stand_in(const std::filesystem::path& path, std::string_view key);
  void activate();

  // What the stand-in in `folder` reads before every answer.
  void write_script(const std::filesystem::path& folder, const json::Value& script) const;
  // What it saw: its command line, and its requests in order (method, target, authorization,
  // connection, content_type, body).
  json::Value arguments(const std::filesystem::path& folder) const;
  std::vector<json::Value> requests(const std::filesystem::path& folder) const;
  void forget_requests(const std::filesystem::path& folder) const;
  // Waits until a request for `target` has arrived, within the bound of a child process's answer
  // (the server is one, and a starved machine starts it slowly).
  bool wait_for_request(const std::filesystem::path& folder, std::string_view target) const;
};

// Whether the process is gone (reaped, or never was).
bool process_gone(int pid);

// While one lives, orphans of this process's descendants are handed to this process instead of
// init (which may never reap them here), so that a test can reap them and see a group empty.
struct ScopedSubreaper {
  ScopedSubreaper();
  ~ScopedSubreaper();
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
};

// True once no process of group `group` is left (kill(-group, 0) fails with ESRCH), reaping the
// members handed to this process; false once a child process's bound has passed.
bool process_group_gone(int group);

}  // namespace murmlet::testing
