/*
 * Carries an update from download to restart in separate steps that the caller joins. The download
 * follows redirects itself, one request at a time, and returns the bytes only after their
 * signature has been verified; the install step checks no signature, so it must be given those
 * bytes. Installing unpacks into a sibling folder and swaps folders by renames, after the new
 * folder has been filled and checked. A restart is only noted in a process-wide slot when
 * requested, and acted on later by the code that runs after the final exit.
 */
#include "setup/update_package.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <utility>

#include "install/tar_archive.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "setup/minisign.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

// What the package's first answer may reserve ahead on the strength of its announced length; a
// larger package grows its buffer as its bytes arrive, so a false length costs no memory.
constexpr std::uint64_t kMaxReservedPackageBytes = 512ull * 1024 * 1024;

// Other 3xx answers, such as 304, are not followed and end as a failed status.
bool is_package_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The announced length when the header is decimal digits and nothing else.
std::optional<std::uint64_t> announced_length(const platform::HttpResponseHead& head) {
  const std::string* length = platform::find_header(head, "content-length");
  if (length == nullptr || length->empty()) return std::nullopt;
  if (!std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
  // Too many digits for 64 bits give an out-of-range error and count as no announced length, so
  // the download goes on without a total.
  if (error != std::errc() || end != length->data() + length->size()) return std::nullopt;
  return value;
}

// One request of the download's chain: a redirect to follow, or the body; or why it failed.
struct PackageAnswer {
  // At most one of the two is set. With neither, the body has been received; a failure never
  // leaves request_package_once in this form, because it is turned into an error there.
  std::optional<std::string> redirect;
  std::optional<std::string> failure;
};

Result<PackageAnswer> request_package_once(platform::HttpClient& client, const std::string& url, std::string& body,
                                           const UpdateChunkCallback& on_chunk) {
  PackageAnswer answer;
  std::optional<std::uint64_t> total;
  const platform::HttpGetHandlers handlers{
      .on_head =
          [&](const platform::HttpResponseHead& head) {
            if (is_package_redirect(head.status)) {
              const std::string* location = platform::find_header(head, "location");
              std::optional<std::string> target =
                  location ? platform::resolve_url_reference(url, *location) : std::nullopt;
              if (!target) {
                answer.failure = fmt::format("Download request failed with status: {}", head.status);
              } else {
                answer.redirect = std::move(*target);
              }
              return platform::HttpNext::stop;
            }
            if (head.status < 200 || head.status > 299) {
              answer.failure = fmt::format("Download request failed with status: {}", head.status);
              return platform::HttpNext::stop;
            }
            total = announced_length(head);
            if (total) body.reserve(static_cast<std::size_t>(std::min(*total, kMaxReservedPackageBytes)));
            return platform::HttpNext::read_on;
          },
      .on_body_piece =
          [&](std::string_view piece) {
            body.append(piece);
            if (on_chunk) on_chunk(piece.size(), total);
            return platform::HttpNext::read_on;
          },
  };
  auto end = platform::http_get(client, url, {"Accept: application/octet-stream"}, handlers);
  // Looked at before the transfer's own result, so a refused status keeps its sentence whatever
  // http_get returns for a request stopped by the handler.
  if (answer.failure) return fail(std::move(*answer.failure));
  if (!end) return fail("The update package could not be downloaded: " + end.error().text);
  return answer;
}

// Whether `path` lies inside the folder this program was built in, links resolved on the way.
bool lies_in_build_tree(const fs::path& path) {
  const std::string_view build_folder = MURMLET_BUILD_FOLDER;
  if (build_folder.empty()) return false;
  // Compares whole path components: against /src/build, /src/build/bin gives "bin" and the folder
  // itself ".", both inside, while /src/build2 gives "../build2" and is outside. An empty result
  // means the paths cannot be related, such as a relative one against an absolute one.
  auto inside = [](const fs::path& candidate, const fs::path& folder) {
    const fs::path relative = candidate.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
  };
  const fs::path folder(build_folder);
  if (inside(path, folder)) return true;
  // The paths as written did not match, but a link may still lead into the build folder. If the
  // path cannot be resolved, the answer is no; if only the folder cannot, it is compared as
  // written.
  auto real_path = platform::canonical_path(path);
  auto real_folder = platform::canonical_path(folder);
  return real_path && inside(*real_path, real_folder.value_or(folder));
}

// 32 hexadecimal digits from the entropy source, which keep two installs' folders apart.
Result<std::string> random_folder_suffix() {
  unsigned char bytes[16];
  if (auto filled = platform::fill_random(bytes, sizeof bytes); !filled) {
    return fail("No random name could be made: " + platform::error_text(filled.error()));
  }
  std::string hex;
  for (unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

bool is_executable_file_at_top(const fs::path& folder, std::string_view name) {
  auto status = platform::file_status(folder / name, platform::FollowLinks::No);
  // 0100 is the owner's execute bit: mode 0755 passes, 0644 does not. A link of that name fails
  // the kind test because links are not followed.
  return status && status->kind == platform::FileKind::Regular && (status->mode & 0100) != 0;
}

// Every entry of the package inside `folder`, then the two programs at its top.
Result<void> unpack_update_tree(std::string_view package, const fs::path& folder) {
  TarArchiveHandle archive = MURMLET_TRY(open_tar_gz_archive_in_memory(package));
  for (;;) {
    Result<std::optional<ArchiveEntry>> entry = read_next_archive_entry(*archive);
    if (!entry) return fail("The update package could not be read: " + entry.error().message);
    if (!*entry) break;
    // The archive rules would put "/x" at "x"; a package of ours never holds such a path.
    if ((*entry)->path.starts_with('/')) {
      return fail(fmt::format("The update package holds an absolute path: {}", (*entry)->path));
    }
    if (auto unpacked = unpack_archive_entry_inside(*archive, **entry, folder); !unpacked) {
      return fail("The update package could not be unpacked: " + unpacked.error().message);
    }
  }
  for (std::string_view name : {kApplicationExecutableName, kCommandLineToolName}) {
    if (!is_executable_file_at_top(folder, name)) {
      return fail(fmt::format("The update package holds no executable {} at its top.", name));
    }
  }
  return ok();
}

Result<void> replace_with_program(const fs::path& executable, const std::vector<std::string>& arguments) {
  // Text still in the stdio buffers would vanish with the old program image, so it is flushed
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  platform::SystemError error = platform::replace_process_program(executable, arguments);
  return fail(fmt::format("{} could not be started: {}", executable.string(), platform::error_text(error)));
}

}  // namespace

Result<std::string> download_update_package(const ReleaseFeedConfig& feed, const ReleaseHandle& release,
                                            const UpdateChunkCallback& on_chunk) {
  // The cast drops fractions, so a timeout of 500 microseconds would become 0; the minimum makes
  // it 1 ms.
  const auto timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(release.download_timeout),
                                std::chrono::milliseconds(1));
  platform::HttpClientOptions options{
      .user_agent = "Murmlet/" + feed.current_version,
      .connect_timeout = timeout,
      .request_timeout = timeout,
      .certificate_authority_file = feed.certificate_authority_file,
      .connect_overrides = feed.connect_overrides,
  };
  auto client = platform::make_http_client(options);
  if (!client) return fail("The update download could not be prepared: " + client.error());

  std::string url = release.download_url;
  for (int redirects = 0;; ++redirects) {
    std::optional<platform::UrlParts> parts = platform::parse_url(url);
    // Checked at the top of each pass, so it covers the first address and every redirect target
    // before a request goes out.
    if (!parts || parts->scheme != "https") return fail("The update package is downloaded only over https.");
    std::string body;
    PackageAnswer answer = MURMLET_TRY(request_package_once(*client, url, body, on_chunk));
    if (!answer.redirect) {
      MURMLET_TRY_VOID(verify_minisign_signature(body, release.signature, feed.public_key));
      return body;
    }
    // Counts the redirects already followed: with the limit at 5, the first five answers may
    // redirect and a redirect in the sixth fails.
    if (redirects == kMaxUpdateDownloadRedirects) return fail("The update download redirected too many times.");
    url = std::move(*answer.redirect);
  }
}

ProcessSlot<std::optional<fs::path>>& installed_executable_slot() {
  static ProcessSlot<std::optional<fs::path>> slot;
  return slot;
}

Result<fs::path> installed_application_folder() {
  fs::path executable;
  if (std::optional<fs::path> chosen = installed_executable_slot().get()) {
    executable = std::move(*chosen);
  } else {
    auto running = platform::current_executable_path();
    if (!running) return fail("The running program could not be found: " + platform::error_text(running.error()));
    executable = std::move(*running);
  }
  // Links are resolved before the parent is taken: when the program is started through a link
  // elsewhere, the folder wanted is the one the real file lies in, not the link's.
  auto real = platform::canonical_path(executable);
  if (!real) return fail("The running program could not be found: " + platform::error_text(real.error()));
  return real->parent_path();
}

Result<void> install_update_package(std::string_view package, const fs::path& install_folder) {
  if (lies_in_build_tree(install_folder)) {
    return fail("This program runs from the folder it was built in, which an update never replaces.");
  }
  const fs::path parent = install_folder.parent_path();
  const std::string name = install_folder.filename().string();
  // A path ending in a slash has an empty filename and a bare name such as "app" has an empty
  // parent; both are refused here.
  if (name.empty() || parent.empty()) return fail("The install folder has no parent to unpack the update beside.");
  auto installed = platform::file_status(install_folder, platform::FollowLinks::No);
  // A link to the folder is refused too, since the renames below would move the link and not the
  // folder behind it.
  if (!installed || installed->kind != platform::FileKind::Directory) {
    return fail("The install folder is not a folder.");
  }
  const std::string suffix = MURMLET_TRY(random_folder_suffix());
  // Both are siblings of the install folder, since a rename cannot cross file systems. For
  // /opt/Murmlet they lie in /opt and share one suffix.
  const fs::path staging = parent / (name + ".murmlet-update-" + suffix);
  const fs::path previous = parent / (name + ".murmlet-old-" + suffix);

  if (auto made = platform::create_folder(staging, 0700); !made) {
    return fail("The update could not be unpacked beside the install folder: " + platform::error_text(made.error()));
  }
  auto discard_staging = [&] { (void)platform::remove_tree_no_follow(staging); };
  if (auto unpacked = unpack_update_tree(package, staging); !unpacked) {
    discard_staging();
    return unpacked;
  }
  // The new folder takes the old one's permissions, which the person who installed it chose.
  if (auto mode = platform::set_permissions(staging, installed->mode & 07777); !mode) {
    discard_staging();
    return fail("The update's folder could not be given its permissions: " + platform::error_text(mode.error()));
  }
  // A rename cannot replace a folder that has entries, so the old one has to move away first.
  // Until the next rename nothing lies at install_folder, so slow work and steps that may fail
  // belong before this line.
  if (auto moved = platform::rename_path(install_folder, previous); !moved) {
    discard_staging();
    return fail("The installed application could not be moved aside: " + platform::error_text(moved.error()));
  }
  if (auto placed = platform::rename_path(staging, install_folder); !placed) {
    (void)platform::rename_path(previous, install_folder);
    discard_staging();
    return fail("The update could not be put in place: " + platform::error_text(placed.error()));
  }
  (void)platform::sync_folder(parent);
  // The new program is in place; an old folder that stays behind only takes space.
  (void)platform::remove_tree_no_follow(previous);
  return ok();
}

void request_update_restart(const shell::App& app, const fs::path& executable) {
  // Noted before the exit is requested, because restart_into_update_if_requested looks only at
  // this slot to decide whether to start anything.
  requested_update_restart_slot().replace(executable);
  shell::request_exit(app, kUpdateRestartExitCode);
}

ProcessSlot<std::optional<fs::path>>& requested_update_restart_slot() {
  static ProcessSlot<std::optional<fs::path>> slot;
  return slot;
}

ProcessSlot<ProgramReplacement>& program_replacement_slot() {
  static ProcessSlot<ProgramReplacement> slot{ProgramReplacement(replace_with_program)};
  return slot;
}

void restart_into_update_if_requested(const std::vector<std::string>& arguments) {
  std::optional<fs::path> executable = requested_update_restart_slot().get();
  if (!executable) return;
  ProgramReplacement replace = program_replacement_slot().get();
  Result<void> started = replace(*executable, arguments);
  // With the default replacement a success never gets here. A recorder that reports success falls
  // through silently, and control returns to the caller in both cases.
  if (!started)
    std::fprintf(stderr, "Murmlet could not restart into the update: %s\n", started.error().message.c_str());
}

}  // namespace murmlet
