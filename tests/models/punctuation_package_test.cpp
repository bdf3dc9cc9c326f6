/*
 * These tests cover punctuation packages from manifest text to the chosen model folder. They parse
 * manifests, write packages with matching digests into temporary folders, and check which folder
 * select_punctuation_model names. A selection also carries file stamps, and comparing two
 * selections tells whether the files behind them changed. Order matters in several tests: a check
 * that waits for digests runs before the selection that relies on its result. Pins, working folder
 * and carried runtimes are replaced through scoped objects that must outlive the calls they
 * affect.
 */
#include "models/punctuation_package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

#include "models/model_pins.h"
#include "models/speech_model_tables.h"
#include "platform/native_runtimes.h"
#include "support/carried_runtimes.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace murmlet {
namespace {

namespace fs = std::filesystem;
using testing::model_bytes;
using testing::ScopedModelPins;
using testing::TempDir;
using testing::write_file;
using testing::write_model_file;

const std::string kDigest(64, 'a');

// The size is passed as text and written without quotes, so a case can give any number literal,
// including the largest 64-bit one. The defaults make a record that is accepted, which lets each
// case spoil a single field.
std::string record(std::string_view name, std::string_view bytes = "10", std::string_view sha256 = kDigest) {
  return fmt::format(R"({{"name":"{}","bytes":{},"sha256":"{}"}})", name, bytes, sha256);
}

// The schema is inserted as raw JSON, while the id is put in quotes. The caller joins the file
// records with commas.
std::string manifest(std::string_view files, std::string_view id = "murmlet-punct-v2", std::string_view schema = "1") {
  return fmt::format(R"({{"schema":{},"id":"{}","files":[{}]}})", schema, id, files);
}

TEST(PunctuationPackage, ManifestRules) {
  const std::string three =
      record("model.int8.onnx") + "," + record("tokenizer.json") + "," + record("punct-config.json");
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // The first case sets the limits of what is allowed: any file order, and upper-case hexadecimal
  // digits. The refused cases each break one rule. In the overflow case 18446744073709551615 fits
  // an unsigned 64-bit integer by itself, but adding the next file's 10 bytes would wrap the sum
  // round to 9. The digest of 64 'g' characters has the right length, so it fails on its alphabet
  // alone.
  const Case cases[] = {
      {"three files in any order",
       manifest(record("punct-config.json") + "," + record("model.int8.onnx") + "," +
                record("tokenizer.json", "10", std::string(64, 'F'))),
       true},
      {"schema 2", manifest(three, "murmlet-punct-v2", "2"), false},
      {"another id", manifest(three, "murmlet-punct-v3"), false},
      {"id in another case", manifest(three, "Murmlet-punct-v2"), false},
      {"two files", manifest(record("model.int8.onnx") + "," + record("tokenizer.json")), false},
      {"a name twice",
       manifest(record("model.int8.onnx") + "," + record("model.int8.onnx") + "," + record("tokenizer.json")), false},
      {"an unknown name",
       manifest(record("model.onnx") + "," + record("tokenizer.json") + "," + record("punct-config.json")), false},
      {"zero bytes",
       manifest(record("model.int8.onnx", "0") + "," + record("tokenizer.json") + "," + record("punct-config.json")),
       false},
      {"a short digest",
       manifest(record("model.int8.onnx", "10", std::string(63, 'a')) + "," + record("tokenizer.json") + "," +
                record("punct-config.json")),
       false},
      {"a digest that is not hexadecimal",
       manifest(record("model.int8.onnx", "10", std::string(64, 'g')) + "," + record("tokenizer.json") + "," +
                record("punct-config.json")),
       false},
      {"sizes whose sum overflows",
       manifest(record("model.int8.onnx", "18446744073709551615") + "," + record("tokenizer.json") + "," +
                record("punct-config.json")),
       false},
      {"an unknown key", R"({"schema":1,"id":"murmlet-punct-v2","extra":0,"files":[)" + three + "]}", false},
      {"a repeated key", R"({"schema":1,"schema":1,"id":"murmlet-punct-v2","files":[)" + three + "]}", false},
      {"an unknown key in a file record",
       manifest(R"({"name":"model.int8.onnx","bytes":10,"sha256":")" + kDigest + R"(","note":1},)" +
                record("tokenizer.json") + "," + record("punct-config.json")),
       false},
      {"not JSON", "{", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(parse_punctuation_manifest(test.text).has_value(), test.accepted);
  }
  EXPECT_EQ(parse_punctuation_model_id("murmlet-punct-v1"), PunctuationModelId::V1);
  // The id must match exactly; a trailing space is not trimmed.
  EXPECT_FALSE(parse_punctuation_model_id("murmlet-punct-v1 ").has_value());
}

TEST(PunctuationPackage, InstalledManifestMustNameItsOwnPackageAndStaySmall) {
  TempDir dir;
  const fs::path models = dir / "models";
  const std::string files =
      record("model.int8.onnx") + "," + record("tokenizer.json") + "," + record("punct-config.json");
  // The manifest is valid in itself, but it names V2 while lying in V1's folder. The read must
  // therefore compare the id inside with the package that was asked for.
  write_file(models / "punctuation/murmlet-punct-v1/manifest.json", manifest(files, "murmlet-punct-v2"));
  EXPECT_FALSE(read_punctuation_manifest(models, PunctuationModelId::V1).has_value());

  write_file(models / "punctuation/murmlet-punct-v2/manifest.json", manifest(files, "murmlet-punct-v2"));
  EXPECT_TRUE(read_punctuation_manifest(models, PunctuationModelId::V2).has_value());
  // Padding a valid manifest past 16,384 bytes makes it unreadable.
  write_file(models / "punctuation/murmlet-punct-v2/manifest.json",
             manifest(files, "murmlet-punct-v2") + std::string(kPunctuationManifestMaxBytes, ' '));
  // Trailing spaces are legal JSON whitespace, so the text would still parse; the size limit alone
  // refuses it.
  EXPECT_FALSE(read_punctuation_manifest(models, PunctuationModelId::V2).has_value());
  // An unreadable manifest counts as a package that is not there, not as an error of its own.
  EXPECT_EQ(check_punctuation_package(PunctuationModelId::V2, models, WaitForDigest::Yes), InstallCheck::Missing);
}

// An installed package: its three files with small contents and a manifest of their digests,
// computed here.
void install_package(const fs::path& models, PunctuationModelId id, unsigned seed) {
  const fs::path folder = punctuation_model_dir(id, models);
  std::string files;
  for (std::string_view name : {"model.int8.onnx", "tokenizer.json", "punct-config.json"}) {
    // The seed rises with each file, so seed 1 passes 65, 66 and 67 as the first argument and 1, 2
    // and 3 as the second. The returned pin describes what was written, which keeps the manifest
    // in step with the files.
    FilePin pin = write_model_file(folder / name, model_bytes(64 + seed, seed));
    ++seed;
    if (!files.empty()) files += ",";
    files += record(name, std::to_string(pin.size_bytes), pin.sha256);
  }
  // The manifest comes last because it needs the size and digest of all three files.
  write_file(folder / "manifest.json", manifest(files, punctuation_model_id_text(id)));
}

// The working folder for the length of a test.
struct ScopedCurrentPath {
  // The old folder is saved in the initialiser, before the body changes it.
  explicit ScopedCurrentPath(const fs::path& folder) : previous(fs::current_path()) { fs::current_path(folder); }
  ~ScopedCurrentPath() { fs::current_path(previous); }
  fs::path previous;
};

TEST(PunctuationSelection, UsesTheNewestVerifiedPackageAndOtherwiseNamesV1) {
  // The installation's own ONNX Runtime serves: the models folder holds no runtime at all.
  const fs::path carried = platform::installed_native_runtimes()->onnx_runtime_library;
  ASSERT_FALSE(carried.empty());
  struct Case {
    const char* what;
    bool v1;
    bool v2;
    std::optional<PunctuationModelId> state;
  };
  // V2 wins whenever it is installed, with or without V1 beside it. An empty state means that no
  // package is usable.
  const Case cases[] = {
      {"both", true, true, PunctuationModelId::V2},
      {"only V1", true, false, PunctuationModelId::V1},
      {"only V2", false, true, PunctuationModelId::V2},
      {"none", false, false, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir dir;
    const fs::path models = dir / "models";
    fs::create_directories(models);
    if (test.v1) install_package(models, PunctuationModelId::V1, 1);
    if (test.v2) install_package(models, PunctuationModelId::V2, 10);
    // This call waits for the digests, so the selection below can rely on files that are already
    // verified. Without it the selection might still find them pending and name V1.
    EXPECT_EQ(punctuation_package_state(models, WaitForDigest::Yes), test.state);

    PunctuationSelection selection = select_punctuation_model(models, std::nullopt);
    // A selection has to name some folder even when nothing is usable, and V1 is that fallback.
    const PunctuationModelId named = test.state.value_or(PunctuationModelId::V1);
    EXPECT_EQ(selection.root, models);
    EXPECT_EQ(selection.directory, punctuation_model_dir(named, models));
    EXPECT_FALSE(selection.overridden);
    // Four stamps belong to the package's own files, in the order of names below, and the fifth to
    // the runtime library.
    ASSERT_EQ(selection.stamps.size(), 5u);
    const char* names[] = {"model.int8.onnx", "tokenizer.json", "punct-config.json", "manifest.json"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(selection.stamps[i], read_punctuation_file_stamp(selection.directory / names[i])) << names[i];
      // In the case without packages the V1 folder does not exist, so all four of these stamps are
      // empty. In the other cases the named folder is complete.
      EXPECT_EQ(selection.stamps[i].has_value(), test.state.has_value()) << names[i];
    }
    // The runtime's stamp does not depend on the packages: it is present even when none is
    // installed.
    EXPECT_EQ(selection.stamps[4], read_punctuation_file_stamp(carried));
    ASSERT_TRUE(selection.stamps[4].has_value());
    EXPECT_EQ(selection.stamps[4]->bytes, fs::file_size(carried));
  }
}

TEST(PunctuationSelection, APendingRuntimeMakesNoPackageUsableUntilItIsVerified) {
  // The macOS values: the runtime lives in the models folder and is held to its pins.
  testing::ScopedCarriedRuntimes macos_values;
  TempDir dir;
  const fs::path models = dir / "models";
  install_package(models, PunctuationModelId::V2, 1);
  ModelPins pins = built_in_model_pins();
  const fs::path library = sherpa_runtime_dir(models) / "libonnxruntime.1.28.2.dylib";
  pins.files["onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib"] = write_model_file(library, "library");
  pins.files["onnxruntime-osx-arm64-1.28.2/LICENSE"] =
      write_model_file(sherpa_runtime_dir(models) / "ONNXRUNTIME-LICENSE", "licence");
  ScopedModelPins scoped(pins);
  // This check covers the package alone, so it reports Installed although the runtime is still
  // unverified. It also finishes the package's digests, leaving the runtime as the one thing the
  // first selection has to wait for.
  ASSERT_EQ(check_punctuation_package(PunctuationModelId::V2, models, WaitForDigest::Yes), InstallCheck::Installed);

  // The package is verified, the runtime not yet: nothing is usable, and V1's folder is named.
  // The runtime's own stamp waits for its check, so the next selection finds it verified.
  PunctuationSelection first = select_punctuation_model(models, std::nullopt);
  EXPECT_EQ(first.directory, punctuation_model_dir(PunctuationModelId::V1, models));
  // V1 was never installed here, so the named folder has no model file to stamp.
  EXPECT_EQ(first.stamps.front(), std::nullopt);
  EXPECT_EQ(first.stamps.back(), read_punctuation_file_stamp(library));
  PunctuationSelection second = select_punctuation_model(models, std::nullopt);
  EXPECT_EQ(second.directory, punctuation_model_dir(PunctuationModelId::V2, models));
  // The runtime's stamp is the same in both selections, so the move from V1 to V2 comes from the
  // finished check and not from a changed file.
  EXPECT_EQ(second.stamps.back(), first.stamps.back());

  // Without any runtime every package is unusable, however its own files look.
  testing::TempDir empty;
  install_package(empty.path(), PunctuationModelId::V1, 1);
  EXPECT_EQ(punctuation_package_state(empty.path(), WaitForDigest::Yes), std::nullopt);
  PunctuationSelection none = select_punctuation_model(empty.path(), std::nullopt);
  EXPECT_EQ(none.directory, punctuation_model_dir(PunctuationModelId::V1, empty.path()));
  // The runtime keeps its place in the list even when it is absent: the fifth stamp is empty
  // rather than left out.
  EXPECT_EQ(none.stamps.size(), 5u);
  EXPECT_EQ(none.stamps.back(), std::nullopt);
}

TEST(PunctuationSelection, AnOverrideIsTheFolderItselfWithFourStamps) {
  TempDir dir;
  const fs::path models = dir / "models";
  // A complete V2 package is present, so the cases below also show that an override takes
  // precedence over it.
  install_package(models, PunctuationModelId::V2, 1);
  write_file(dir / "own/model.int8.onnx", "model");
  // Declared after dir and so destroyed before it: the process has left the temporary folder by
  // the time dir's destructor runs.
  ScopedCurrentPath inside(dir.path());
  struct Case {
    const char* what;
    fs::path override;
    fs::path directory;
  };
  // Relative paths are resolved against the working folder, so an empty override means that folder
  // itself. Existing paths lose their dot-dot parts. A missing relative path is still made
  // absolute, while a missing absolute one is kept as written, dot-dot included.
  const Case cases[] = {
      {"relative", "own", dir / "own"},
      {"relative through a dot-dot", "own/../own", dir / "own"},
      {"empty", "", dir.path()},
      {"absolute", dir / "own", dir / "own"},
      {"relative and missing", "gone/here", dir / "gone/here"},
      {"absolute and missing", "/nowhere/../x", "/nowhere/../x"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // The root as given relative is resolved the same way.
    PunctuationSelection selection = select_punctuation_model("models", test.override);
    EXPECT_TRUE(selection.overridden);
    EXPECT_EQ(selection.root, models);
    EXPECT_EQ(selection.directory, test.directory);
    // An override has stamps for the four package files and none for a runtime, unlike the five of
    // an ordinary selection.
    ASSERT_EQ(selection.stamps.size(), 4u);
    // For the missing folders both sides are empty; for the others this is the stamp of the one
    // file written in "own".
    EXPECT_EQ(selection.stamps[0], read_punctuation_file_stamp(test.directory / "model.int8.onnx"));
    // No tokenizer was written in any of these folders. The override is still selected, so an
    // incomplete folder is not refused at this point.
    EXPECT_EQ(selection.stamps[1], std::nullopt);
  }
  EXPECT_EQ(canonical_or_absolute_path(""), dir.path());
}

TEST(PunctuationFileStamp, StampsWhatALinkPointsAtAndChangesWhenTheFileIsTouched) {
  TempDir dir;
  write_file(dir / "file", "twelve bytes");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "nothing", dir / "dangling");
  fs::create_directories(dir / "folder");
  // A FIFO has a directory entry but no fixed content. A plain blocking open for reading would
  // hang here, since nothing writes to it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto stamp = read_punctuation_file_stamp(dir / "file");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->bytes, 12u);
  ASSERT_TRUE(stamp->modified.has_value());
  // The nanoseconds are the part below one second, held apart from the seconds.
  EXPECT_LT(stamp->modified->nanoseconds, 1'000'000'000u);
  EXPECT_EQ(read_punctuation_file_stamp(dir / "link"), stamp);
  // Each of these yields no stamp: a link without a target, a folder, a FIFO and a name that does
  // not exist.
  for (const char* name : {"dangling", "folder", "fifo", "missing"}) {
    EXPECT_EQ(read_punctuation_file_stamp(dir / name), std::nullopt) << name;
  }

  // Touching the file moves its modification time, and so the selection of the folder.
  const PunctuationSelection before = select_punctuation_model(dir.path(), dir.path());
  fs::rename(dir / "file", dir / "model.int8.onnx");
  const PunctuationSelection renamed = select_punctuation_model(dir.path(), dir.path());
  EXPECT_FALSE(same_punctuation_selection(before, renamed));
  // Renaming keeps size and modification time, so the stamp equals the one read under the old
  // name. The selections differ because an empty first stamp has become a filled one.
  EXPECT_EQ(renamed.stamps[0], stamp);
  // The size stays at 12 bytes, so the moved modification time is what must make the selections
  // differ.
  fs::last_write_time(dir / "model.int8.onnx", fs::last_write_time(dir / "model.int8.onnx") + std::chrono::seconds(5));
  const PunctuationSelection touched = select_punctuation_model(dir.path(), dir.path());
  EXPECT_FALSE(same_punctuation_selection(renamed, touched));
  EXPECT_FALSE(same_punctuation_stamps(renamed.stamps, touched.stamps));
  EXPECT_EQ(touched.stamps[0]->modified->seconds, renamed.stamps[0]->modified->seconds + 5);
  // Selecting again without touching anything gives an equal selection, so a difference really
  // points to a change.
  EXPECT_TRUE(same_punctuation_selection(touched, select_punctuation_model(dir.path(), dir.path())));
}

TEST(PunctuationSelection, SameSelectionComparesPathsByComponentAndEveryStamp) {
  // The birth time is left unset here, so that a case below can add it as the one difference.
  const PunctuationFileStamp stamp{.bytes = 3, .modified = PunctuationFileTime{5, 6}};
  const PunctuationSelection base{.root = "/m", .directory = "/m/p", .stamps = {stamp, std::nullopt}};
  struct Case {
    const char* what;
    PunctuationSelection other;
    bool same;
  };
  // Each case starts from a fresh copy of base and changes one thing, so a failure points to a
  // single field.
  auto with = [&](auto change) {
    PunctuationSelection other = base;
    change(other);
    return other;
  };
  // Paths are compared by component, which makes "/m//p" equal to "/m/p". Stamps are compared in
  // number and in content: a third, empty stamp counts as a difference, as do 4 bytes instead of 3
  // or 7 nanoseconds instead of 6.
  const Case cases[] = {
      {"itself", base, true},
      {"a doubled separator", with([](auto& s) { s.directory = "/m//p"; }), true},
      {"overridden", with([](auto& s) { s.overridden = true; }), false},
      {"another root", with([](auto& s) { s.root = "/n"; }), false},
      {"a stamp gone", with([](auto& s) { s.stamps[0] = std::nullopt; }), false},
      {"a stamp more", with([](auto& s) { s.stamps.push_back(std::nullopt); }), false},
      {"another size", with([](auto& s) { s.stamps[0]->bytes = 4; }), false},
      {"another nanosecond", with([](auto& s) { s.stamps[0]->modified->nanoseconds = 7; }), false},
      {"a birth time", with([](auto& s) {
         // The value repeats the modification time on purpose: having a birth time at all differs
         // from having none.
         s.stamps[0]->created = PunctuationFileTime{5, 6};
       }),
       false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(same_punctuation_selection(base, test.other), test.same) << test.what;
  }
}

}  // namespace
}  // namespace murmlet
