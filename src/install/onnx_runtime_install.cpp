/*
 * Downloads, unpacks and activates ONNX Runtime and the speech detector model, each checked
 * against its pin. install_shared_onnx_runtime works in a staging folder that its caller supplies,
 * while install_speech_detector makes its own, hands it to download_speech_detector_files and
 * cleans up afterwards. Both unpack through extract_onnx_runtime and finish with
 * activate_staged_folder, so the final folder changes only after the checks have passed.
 * Cancellation is looked at between the steps and for each archive entry, but no longer once
 * activation has begun.
 */
#include "install/onnx_runtime_install.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <string>

#include "install/install_state.h"
#include "install/model_staging.h"
#include "install/tar_archive.h"
#include "models/model_pins.h"
#include "models/model_verification.h"
#include "models/shared_onnx_runtime.h"
#include "models/speech_model_tables.h"
#include "platform/files.h"
#include "store/store.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// The version appears in this path, in the folder prefix of both members and in the library's file
// name, so these constants have to change together, along with the pins.
constexpr std::string_view kOnnxArchivePath =
    "/microsoft/onnxruntime/releases/download/v1.28.2/onnxruntime-osx-arm64-1.28.2.tgz";
// Serves twice: as the exact path looked for in the archive and as the key of the file's pin.
constexpr std::string_view kLibraryMember = "onnxruntime-osx-arm64-1.28.2/lib/libonnxruntime.1.28.2.dylib";
constexpr std::string_view kLicenceMember = "onnxruntime-osx-arm64-1.28.2/LICENSE";
constexpr std::string_view kSileroPath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx";
constexpr std::string_view kSileroName = "silero_vad.onnx";

// The path must begin with a slash, since none is added between host and path.
std::string code_host_url(const ModelPins& pins, std::string_view path) {
  return fmt::format("https://{}{}", pins.hosts.code_host, path);
}

// A key without a pin yields a default FilePin rather than an error, so the functions building
// file descriptions need no failure path.
FilePin onnx_pin_or_empty(const ModelPins& pins, std::string_view key) {
  return find_file_pin(pins, key).value_or(FilePin{});
}

PinnedFile silero_file(const fs::path& destination) {
  auto pins = current_model_pins();
  FilePin pin = onnx_pin_or_empty(*pins, kSileroPin);
  return PinnedFile{.url = code_host_url(*pins, kSileroPath),
                    .destination = destination,
                    .size_bytes = pin.size_bytes,
                    .sha256 = pin.sha256,
                    .label = std::string(kSpeechDetectorItemLabel)};
}

// Done = min(total - 1, offset + received) of `total`, so a step never shows as complete
// before it is.
DownloadProgressSink step_progress(const InstallProgressSink& progress, std::uint64_t offset_bytes,
                                   std::uint64_t total_bytes) {
  // Captures the sink by reference, so the sink must outlive the returned function; the callers
  // here pass it straight to a download that ends before they return. The offset shifts a later
  // file behind the earlier ones: with offset 90, total 100 and 5 bytes received, it reports 95 of
  // 100.
  return [&progress, offset_bytes, total_bytes](std::uint64_t received, std::uint64_t) {
    if (!progress) return;
    // The addition is tested before it is made, so a sum that would wrap round to a small number
    // becomes the largest value instead.
    const std::uint64_t sum = received > UINT64_MAX - offset_bytes ? UINT64_MAX : offset_bytes + received;
    // With 90 + 10 of 100 this reports 99, leaving the last unit to report_install_progress after
    // activation. A total of zero is handled apart because total - 1 would wrap.
    progress(total_bytes == 0 ? 0 : std::min(total_bytes - 1, sum), total_bytes);
  };
}

void report_install_progress(const InstallProgressSink& progress, std::uint64_t done, std::uint64_t total) {
  if (progress) progress(done, total);
}

}  // namespace

PinnedFile onnx_runtime_archive_file(const fs::path& destination) {
  auto pins = current_model_pins();
  FilePin pin = onnx_pin_or_empty(*pins, kOnnxRuntimeArchivePin);
  return PinnedFile{.url = code_host_url(*pins, kOnnxArchivePath),
                    .destination = destination,
                    .size_bytes = pin.size_bytes,
                    .sha256 = pin.sha256,
                    .label = "ONNX Runtime"};
}

// Pairs each path inside the archive with the plain file name it gets on disk, plus the size and
// checksum from its pin. Extraction and the later receipts both read this list, so they agree on
// what belongs to the runtime.
std::vector<RuntimeArchiveMember> onnx_runtime_archive_members() {
  auto pins = current_model_pins();
  std::vector<RuntimeArchiveMember> members;
  for (auto [member, name] :
       {std::pair{kLibraryMember, kOnnxRuntimeLibraryName}, std::pair{kLicenceMember, kOnnxRuntimeLicenceName}}) {
    FilePin pin = onnx_pin_or_empty(*pins, member);
    members.push_back(RuntimeArchiveMember{
        .member = std::string(member), .name = std::string(name), .sha256 = pin.sha256, .size_bytes = pin.size_bytes});
  }
  return members;
}

// Streams through the archive once and writes only the listed members, flat into the destination.
// On failure, files already written stay there, which is why callers pass a staging folder and not
// a final one.
Result<void> extract_onnx_runtime(const fs::path& archive_path, const fs::path& destination,
                                  const std::atomic<bool>& cancel) {
  auto opened = open_tar_gz_archive(archive_path);
  if (!opened) return fail("Cannot open the ONNX Runtime archive: " + opened.error().message);
  TarArchive& archive = **opened;
  const std::vector<RuntimeArchiveMember> members = onnx_runtime_archive_members();
  // The members seen, by name: a bare count would let one member twice stand in for the other.
  std::set<std::string> seen;
  for (;;) {
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    auto next = read_next_archive_entry(archive);
    if (!next) return fail("Cannot read the ONNX Runtime archive: " + next.error().message);
    // An entry without a value marks the end of the archive, as opposed to the read error handled
    // just above.
    if (!*next) break;
    std::string path = (*next)->path;
    // Lets a member match even when the archive separates folders with backslashes.
    std::ranges::replace(path, '\\', '/');
    // Only an exact path match is unpacked; everything else is skipped.
    auto row = std::ranges::find(members, path, &RuntimeArchiveMember::member);
    if (row == members.end()) continue;
    // A link or folder bearing an expected name is refused before anything is written, as is a
    // file whose declared size differs from the pin.
    if ((*next)->kind != ArchiveEntryKind::Regular || (*next)->size_bytes != row->size_bytes) {
      return fail(fmt::format("The ONNX Runtime archive has an unexpected {}.", row->name));
    }
    if (!seen.insert(row->name).second) return fail("The ONNX Runtime archive is missing its library.");

    // Built from the fixed name in our list, never from the archive's path, so an entry cannot
    // choose where it is written.
    const fs::path target = destination / row->name;
    auto copied = copy_archive_entry_to_file(archive, target, row->size_bytes, 0666);
    if (!copied) {
      if (copied.error().failure == CopyFailure::TooLarge) {
        return fail(fmt::format("The ONNX Runtime archive has an unexpected {}.", row->name));
      }
      return fail(fmt::format("Cannot unpack {}: {}", row->name, copied.error().description));
    }
    // Two different outcomes: an error while checking is passed on as it is, whereas false means
    // the file was read but does not match its pin.
    bool proven = MURMLET_TRY(verify_pinned_model_file(target, row->size_bytes, row->sha256));
    if (!proven) {
      return fail(fmt::format("The unpacked {} did not match its pinned checksum. Nothing was installed.", row->name));
    }
  }
  // The set holds only names from the member list, each once, so equal sizes mean that both files
  // were found.
  if (seen.size() != members.size()) return fail("The ONNX Runtime archive is missing its library.");
  // Members were written with mode 0666, which has no execute bits; only the library gets them,
  // not the licence.
  if (auto made = platform::set_permissions(destination / kOnnxRuntimeLibraryName, 0755); !made) {
    return fail("Cannot prepare the ONNX Runtime library: " + platform::error_text(made.error()));
  }
  return ok();
}

// Expects the staging folder to exist already and leaves it to the caller when a step fails.
// Activation is confined to base_folder, while the receipts are made relative to models_root.
Result<void> install_shared_onnx_runtime(const fs::path& staging_folder, std::uint64_t archive_size_bytes,
                                         const std::atomic<bool>& cancel, const InstallProgressSink& progress,
                                         const fs::path& base_folder, const fs::path& final_folder,
                                         const fs::path& models_root, const DownloadEnvironment& environment) {
  PinnedFile archive = onnx_runtime_archive_file(staging_folder / kOnnxRuntimeArchiveName);
  // The caller's size replaces the pinned one, so the download and the progress total use the same
  // number.
  archive.size_bytes = archive_size_bytes;
  MURMLET_TRY_VOID(download_pinned_file(archive, DownloadOrigin::code_host, cancel,
                                        step_progress(progress, 0, archive_size_bytes), environment));
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  MURMLET_TRY_VOID(extract_onnx_runtime(archive.destination, staging_folder, cancel));
  // The staging folder itself becomes the final folder, so an archive left in it would be
  // installed too.
  if (auto removed = platform::remove_file(archive.destination); !removed) {
    return fail("Cannot remove the runtime archive: " + platform::error_text(removed.error()));
  }
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  MURMLET_TRY_VOID(activate_staged_folder(base_folder, staging_folder, final_folder, "shared ONNX Runtime"));
  // Receipts for the installed copies, so the next look at them needs no hashing.
  for (const RuntimeArchiveMember& member : onnx_runtime_archive_members()) {
    (void)verify_model_file(WaitForDigest::Yes, models_root, final_folder / member.name, member.size_bytes,
                            member.sha256);
  }
  report_install_progress(progress, archive_size_bytes, archive_size_bytes);
  return ok();
}

// Total for the progress display. Supposing an archive of 40 bytes and a model of 2, it is 2 where
// the runtime is carried and 42 otherwise. The condition must stay the same as in
// download_speech_detector_files, whose offsets are measured against this total.
std::uint64_t speech_detector_download_bytes() {
  auto pins = current_model_pins();
  if (carried_onnx_runtime_state()) return pinned_size(*pins, kSileroPin);
  return pinned_size(*pins, kOnnxRuntimeArchivePin) + pinned_size(*pins, kSileroPin);
}

Result<void> install_speech_detector(const fs::path& models_root, const std::atomic<bool>& cancel,
                                     const InstallProgressSink& progress, const DownloadEnvironment& environment) {
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // An installed detector ends the call with success, without a download and without a progress
  // report.
  if (check_sherpa_runtime_files(models_root, WaitForDigest::Yes) == InstallCheck::Installed) return ok();
  const fs::path optional = models_root / "optional";
  if (auto made = platform::create_folders(optional, 0777); !made) {
    return fail("Cannot create speech runtime folder: " + platform::error_text(made.error()));
  }
  // Checked after creation and before staging, so that a link leading out of the models folder is
  // noticed before anything is downloaded through it.
  MURMLET_TRY_VOID(resolve_model_path(models_root, optional));
  const fs::path detector_folder = speech_vad_dir(models_root);
  MURMLET_TRY_VOID(resolve_model_path(models_root, detector_folder));
  const fs::path staging = staging_folder_beside(detector_folder, "speech-vad");
  if (auto made = platform::create_folder(staging, 0777); !made) {
    return fail("Cannot stage speech detector: " + platform::error_text(made.error()));
  }
  // The outcome is kept instead of returned at once, so that the staging folder is cleaned up on
  // failure and cancellation too. After success it has been renamed away, and the ignored result
  // of the cleanup covers that case.
  Result<void> outcome = download_speech_detector_files(staging, cancel, progress, speech_detector_download_bytes(),
                                                        models_root, detector_folder, environment);
  (void)remove_model_folder(optional, staging);
  return outcome;
}

Result<void> download_speech_detector_files(const fs::path& staging_folder, const std::atomic<bool>& cancel,
                                            const InstallProgressSink& progress, std::uint64_t detector_total_bytes,
                                            const fs::path& models_root, const fs::path& detector_folder,
                                            const DownloadEnvironment& environment) {
  // Stays zero when no archive is fetched, so the model's progress then starts at zero. Otherwise
  // it becomes the archive's size and the model continues where the archive stopped.
  std::uint64_t runtime_bytes = 0;
  // Where the installation carries ONNX Runtime the detector loads that one: only the model comes.
  if (!carried_onnx_runtime_state()) {
    const PinnedFile archive = onnx_runtime_archive_file(staging_folder / kOnnxRuntimeArchiveName);
    MURMLET_TRY_VOID(download_pinned_file(archive, DownloadOrigin::code_host, cancel,
                                          step_progress(progress, 0, detector_total_bytes), environment));
    MURMLET_TRY_VOID(check_install_cancelled(cancel));
    MURMLET_TRY_VOID(extract_onnx_runtime(archive.destination, staging_folder, cancel));
    // As in the shared install, the archive must be gone before this folder is moved into place.
    if (auto removed = platform::remove_file(archive.destination); !removed) {
      return fail("Cannot remove staged runtime archive: " + platform::error_text(removed.error()));
    }
    runtime_bytes = archive.size_bytes;
  }
  const PinnedFile silero = silero_file(staging_folder / kSileroName);
  MURMLET_TRY_VOID(download_pinned_file(silero, DownloadOrigin::code_host, cancel,
                                        step_progress(progress, runtime_bytes, detector_total_bytes), environment));
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  // Goes over the detector's full expected list once more just before activation, so a file
  // missing from the staging folder or differing from its pin stops the install while the old
  // folder is still in place.
  for (const ExpectedFile& file : speech_vad_runtime_files()) {
    bool proven = MURMLET_TRY(verify_pinned_model_file(staging_folder / file.name, file.size_bytes, file.sha256));
    if (!proven) return fail(fmt::format("Speech detector {} failed checksum verification.", file.name));
  }
  MURMLET_TRY_VOID(check_install_cancelled(cancel));
  MURMLET_TRY_VOID(activate_staged_folder(models_root, staging_folder, detector_folder, "speech detector"));
  // The only report in which done equals total; it comes after activation, so a full bar means
  // that the detector is in place.
  report_install_progress(progress, detector_total_bytes, detector_total_bytes);
  return ok();
}

}  // namespace murmlet
