/*
 * Settles which FFmpeg executable is recorded in converter.json: a file the user points to, or the
 * one the pinned package installs. Both routes go through save_converter_config, which checks for
 * running work and writes the path under one hold of the capture session lock. The package route
 * passes its refusals first, then hands that function to the installer as a callback. The two
 * commands at the end drop the resulting path and answer with a checklist built afterwards.
 */
#include "features/setup/media_support_commands.h"

#include <array>

#include "app/runtime.h"
#include "base/text_utf8.h"
#include "features/models/consent_commands.h"
#include "features/setup/setup_readiness.h"
#include "json/json.h"
#include "media_support/converter_lookup.h"
#include "media_support/media_install.h"
#include "media_support/media_package.h"
#include "platform/files.h"
#include "resources/resource_state.h"
#include "setup/setup_gates.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// One install at a time in the whole process; a second one is refused, never queued.
PoisonableMutex<>& media_install_lock() {
  static PoisonableMutex<> lock;
  return lock;
}

// The installing flag, raised for exactly the life of the install.
struct InstallingFlag {
  InstallingFlag() { set_media_support_installing(true); }
  ~InstallingFlag() { set_media_support_installing(false); }
  InstallingFlag(const InstallingFlag&) = delete;
  InstallingFlag& operator=(const InstallingFlag&) = delete;
};

// Reads a new snapshot on each call, and a snapshot that cannot be built refuses as well.
Result<void> refuse_while_recording(Runtime& runtime) {
  AppState snapshot = MURMLET_TRY(build_app_snapshot(snapshot_sources(runtime)));
  return refuse_setup_while_recording(foreground_work(snapshot));
}

// converter.json as one compact JSON string; the caller holds the capture session lock and has
// checked that nothing records.
Result<void> write_converter_config(Runtime& runtime, const fs::path& executable) {
  // The path /opt/ffmpeg is stored with its quotes, as "/opt/ffmpeg".
  std::optional<std::string> text = json::write_compact(json::Value(executable.string()));
  if (!text) return fail("The converter path cannot be saved: it is not valid UTF-8.");
  return save_file_atomically(data_root(runtime.store) / kConverterConfigFileName, *text);
}

}  // namespace

Result<fs::path> save_converter_config(Runtime& runtime, const fs::path& executable) {
  // Locked before the check and held until the write returns; checking first would leave a gap in
  // which the answer could go stale.
  auto capture = MURMLET_TRY(lock_or_fail(runtime.capture_session));
  MURMLET_TRY_VOID(refuse_while_recording(runtime));
  MURMLET_TRY_VOID(write_converter_config(runtime, executable));
  return executable;
}

Result<fs::path> choose_converter_file(Runtime& runtime, const std::string& path) {
  MURMLET_TRY_VOID(refuse_while_recording(runtime));
  auto canonical = platform::canonical_path(path);
  if (!canonical) return fail("Cannot open the converter: " + platform::error_text(canonical.error()));
  // The name is tested after links are resolved: a link called conv that leads to /usr/bin/ffmpeg
  // passes, while a link called ffmpeg that leads to ffmpeg-7 is refused.
  if (!platform::is_regular_file_following_links(*canonical) ||
      !equals_ignoring_ascii_case(canonical->filename().string(), "ffmpeg")) {
    return fail(std::string(kChooseFfmpegMessage));
  }
  return save_converter_config(runtime, *canonical);
}

Result<fs::path> install_media_package(Runtime& runtime) {
  std::optional<MediaPackagePin> package = current_media_package();
  if (!package) return fail(std::string(kMediaSupportUnavailableMessage));
  // The request argument selects the other overload, not this function again. The callback keeps a
  // reference, so `runtime` must outlive the install.
  return install_media_package(MediaInstallRequest{
      .store = runtime.store,
      .package = std::move(*package),
      .environment = default_download_environment(),
      .save_converter_config =
          [&runtime](const fs::path& executable) { return save_converter_config(runtime, executable); },
  });
}

Result<fs::path> run_media_support_install(Runtime& runtime) {
  // Nothing to acknowledge or wait for when this build has no package to install.
  if (!current_media_package()) return fail(std::string(kMediaSupportUnavailableMessage));
  const std::array<std::string, 1> groups = {std::string(kMediaDownloadGroup)};
  MURMLET_TRY_VOID(ensure_download_licences_acknowledged(runtime, groups));
  BusyToken busy = MURMLET_TRY(begin_busy_work(BusyKind::MediaSupport));
  auto install = try_lock(media_install_lock());
  if (!install) return fail(std::string(kMediaInstallBusyMessage));
  MURMLET_TRY_VOID(refuse_while_recording(runtime));
  // Raised after the last refusal, so a refused second call cannot clear the flag of a running
  // install. Locals end in reverse order: the flag drops, then the lock, then the busy token.
  InstallingFlag installing;
  return install_media_package(runtime);
}

Result<SetupReadiness> locate_converter(Runtime& runtime, const std::string& path) {
  MURMLET_TRY_VOID(choose_converter_file(runtime, path));
  return build_setup_checklist(runtime);
}

Result<SetupReadiness> install_media_support(Runtime& runtime) {
  MURMLET_TRY_VOID(run_media_support_install(runtime));
  return build_setup_checklist(runtime);
}

}  // namespace murmlet
