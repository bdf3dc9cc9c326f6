#pragma once
// Small model files made by a test, with pins the test computes, and the hooks of the model
// verifier put in place for the length of a test.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "models/model_pins.h"
#include "models/model_verification.h"

namespace murmlet::testing {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits, computed here, apart from the code
// under test.
std::string sha256_hex(std::string_view bytes);

// `size` bytes that differ from file to file with `seed`.
std::string model_bytes(std::size_t size, unsigned seed);

// Writes `bytes` at `path` (creating folders) and returns its pin.
FilePin write_model_file(const std::filesystem::path& path, std::string_view bytes);

// The files by which a Moonshine speech model and its runtime count as installed in
// `models_root`, with stand-in contents: enough for a start that checks the model is there, not
// for a worker that loads it.
void place_moonshine_model(const std::filesystem::path& models_root, std::string_view id);

// Pins in force while the object lives.
struct ScopedModelPins {
  explicit ScopedModelPins(ModelPins pins);
  ~ScopedModelPins();
  ScopedModelPins(const ScopedModelPins&) = delete;
  ScopedModelPins& operator=(const ScopedModelPins&) = delete;
  std::shared_ptr<const ModelPins> previous;
};

// A hasher that counts its calls (and can run a hook first) and then hashes for real. The
// verifier's worker is drained before the previous hasher returns.
struct CountingHasher {
  CountingHasher();
  ~CountingHasher();
  CountingHasher(const CountingHasher&) = delete;
  CountingHasher& operator=(const CountingHasher&) = delete;

  int calls() const { return count->load(); }

  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::function<void(const std::filesystem::path&)>> before_hash =
      std::make_shared<std::function<void(const std::filesystem::path&)>>();
  ModelFileHasher previous;
};

// Hosts for URLs in tests.
DownloadHosts fixture_download_hosts();

}  // namespace murmlet::testing
