/*
 * Builds a small model package on disk whose files match the pins recorded for them, and can point
 * the current process at it. Each file is written and its pin stored in one step, and the pins
 * document is written only when all of them are in. Installing for the process also writes the
 * fake library's script and sets environment variables, which child processes inherit and which
 * are not restored afterwards.
 */
#include "support/granite_package.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "models/test_pins_override.h"
#include "recognition/granite_worker.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet::testing {

namespace fs = std::filesystem;

GranitePackageFixture make_granite_package(const fs::path& folder, const fs::path& transcribe_library) {
  GranitePackageFixture fixture;
  fixture.models = folder / "models";
  fixture.package = fixture.models / "optional" / "granite-speech-4.1-2b-nar-q8";
  // Starting from the built-in pins keeps the entries of files that are not replaced below.
  fixture.pins = built_in_model_pins();
  // Goes up with each generated file, so no two share a seed: 40 for the model, then 41 to 48 for
  // the eight members in the table.
  unsigned seed = 40;
  auto add = [&](std::string_view pin_key, const fs::path& name, std::string bytes) {
    fixture.pins.files[std::string(pin_key)] = write_model_file(fixture.package / name, bytes);
  };
  add("granite-speech-4.1-2b-nar-gguf/granite-speech-4.1-2b-nar-Q8_0.gguf", "granite-speech-4.1-2b-nar-Q8_0.gguf",
      model_bytes(4096, seed++));
  add("granite-speech-4.1-2b-nar-gguf/README.md", "MODEL-CARD.md", "card");
  add("ibm-granite/granite-speech-4.1-2b-nar/README.md", "IBM-MODEL-CARD.md", "ibm card");
  add("ibm-granite/granite-speech/LICENSE", "MODEL-LICENSE.txt", "licence");
  // On the left the member's name in the pin key, on the right its file name on disk. The keys
  // keep .dylib while the files end in .so, so the two must not be merged into one name.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"contract.json", "contract.json"},
      {"libggml-base.dylib", "libggml-base.so"},
      {"libggml-cpu.dylib", "libggml-cpu.so"},
      {"libggml-metal.dylib", "libggml-metal.so"},
      {"libggml.dylib", "libggml.so"},
      {"licenses/LICENSE", "licenses/LICENSE"},
      {"licenses/ggml/LICENSE", "licenses/ggml/LICENSE"},
      {"licenses/src/third_party/miniz/LICENSE", "licenses/src/third_party/miniz/LICENSE"},
  };
  for (const auto& [member, name] : members) {
    add("transcribe-native-macos-arm64-metal/" + std::string(member), fs::path("runtime") / name,
        model_bytes(64, seed++));
  }
  // The pin is computed from the library as it is now, so rebuilding the fake needs no change
  // here.
  add("transcribe-native-macos-arm64-metal/libtranscribe.dylib", "runtime/libtranscribe.so",
      read_file(transcribe_library));
  fixture.pins_document = folder / "granite-pins.json";
  write_file(fixture.pins_document, test_model_pins_document(fixture.pins));
  return fixture;
}

GranitePackageFixture install_granite_package_for_this_process(const fs::path& folder,
                                                               const fs::path& transcribe_library,
                                                               const std::string& script_lines) {
  GranitePackageFixture fixture = make_granite_package(folder, transcribe_library);
  // The commit line is made from the runtime's own constant, so it follows when that constant
  // changes.
  write_file(folder / "script.txt", "commit=" + std::string(kGraniteRuntimeCommit) + "\n" + script_lines);
  ::setenv(std::string(kTestModelPinsVariable).c_str(), fixture.pins_document.c_str(), 1);
  ::setenv("FAKE_TRANSCRIBE_SCRIPT", (folder / "script.txt").c_str(), 1);
  ::setenv("HOME", (folder / "home").c_str(), 1);
  ::setenv("MURMLET_DATA_DIR", (folder / "data").c_str(), 1);
  return fixture;
}

}  // namespace murmlet::testing
