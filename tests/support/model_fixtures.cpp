/*
 * Makes small model files with matching pins, and swaps the process-wide pins and hasher for the
 * length of a test. Both scoped types keep what replace() hands back and put it in place again
 * when destroyed, so nested objects of one type have to end in reverse order of their creation.
 */
#include "support/model_fixtures.h"

#include <array>
#include <openssl/evp.h>
#include <stdexcept>

#include "models/installed_models.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

std::string sha256_hex(std::string_view bytes) {
  // The buffer fits the largest digest OpenSSL knows; size then reports the 32 bytes SHA-256
  // really fills, which become 64 digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first, so 0xA3 becomes "a3".
    text.push_back(digits[digest[i] >> 4]);
    text.push_back(digits[digest[i] & 0x0F]);
  }
  return text;
}

std::string model_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The sequence depends on the seed alone, so the same size and seed give the same bytes on each
  // run. The unsigned arithmetic wraps at 32 bits by design of the language.
  std::uint32_t state = 2166136261u ^ seed;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly: the lowest
    // one merely alternates between 0 and 1.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

FilePin write_model_file(const std::filesystem::path& path, std::string_view bytes) {
  write_file(path, bytes);
  return FilePin{bytes.size(), sha256_hex(bytes)};
}

void place_moonshine_model(const std::filesystem::path& models_root, std::string_view id) {
  write_file(moonshine_runtime_paths(models_root).library, "library");
  const std::filesystem::path model = moonshine_model_dir(models_root, id);
  for (const char* name : {"encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "streaming_config.json",
                           "tokenizer.bin", "frontend.ort"}) {
    write_file(model / name, "model");
  }
}

ScopedModelPins::ScopedModelPins(ModelPins pins)
    : previous(model_pins_slot().replace(std::make_shared<const ModelPins>(std::move(pins)))) {}

ScopedModelPins::~ScopedModelPins() { model_pins_slot().replace(previous); }

CountingHasher::CountingHasher() {
  // The shared pointers are captured by value, not `this`, so the hasher's state stays valid for
  // as long as a copy of the function exists. A test may still assign *before_hash later, since
  // both sides point to the same function object.
  previous = model_file_hasher_slot().replace([count = count, before = before_hash](const std::filesystem::path& path,
                                                                                    std::uint64_t size,
                                                                                    HashPriority priority) {
    // The count rises before the hook runs, so a call held up inside the hook is already counted.
    count->fetch_add(1);
    if (*before) (*before)(path);
    return hash_model_file(path, size, priority);
  });
}

CountingHasher::~CountingHasher() {
  wait_for_model_verification_idle();
  model_file_hasher_slot().replace(previous);
}

// The .test domain is reserved for testing, so these names belong to no real host on the public
// internet.
DownloadHosts fixture_download_hosts() {
  return DownloadHosts{
      .hub = "hub.test",
      .hub_domain = "hub.test",
      .hub_short_domain = "hb.test",
      .code_host = "code.test",
      .code_user_content_domain = "codecontent.test",
      .code_raw_content_host = "raw.codecontent.test",
      .moonshine_download = "moonshine.test",
  };
}

}  // namespace murmlet::testing
