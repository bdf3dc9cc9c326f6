/*
 * Checks and writes out a package archive entry by entry. The stored name is first split into
 * vetted components, and the destination is built from these alone, never from the raw name. Each
 * entry passes its name, link, method and size checks before its own data is written, but earlier
 * entries are already on disk by then. A failure therefore leaves a partly filled staging folder,
 * which the caller has to discard. Permissions are set last, once a file is complete.
 */
#include "media_support/package_unpack.h"

#include <fcntl.h>

#include <array>
#include <span>

#include "base/text_utf8.h"
#include "install/zip_archive.h"
#include "platform/files.h"

namespace murmlet {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUnpackPieceBytes = 8 * 1024;

constexpr std::string_view kMediaUnexpectedFilesMessage = "The media package contains unexpected files.";
constexpr std::string_view kMediaLinksMessage = "The media package contains links, which are not installed.";
constexpr std::string_view kMediaMethodMessage = "The media package uses an unsupported compression method.";
constexpr std::string_view kMediaTooManyFilesMessage = "The media package contains more files than expected.";
constexpr std::string_view kMediaSizeOverflowMessage = "The media package is too large.";
constexpr std::string_view kMediaTooLargeMessage = "The media package is larger than expected.";
constexpr std::string_view kMediaUnpackedIncompletelyMessage = "The media package could not be unpacked completely.";

bool is_reserved_device_name(std::string_view component) {
  std::size_t last_dot = component.rfind('.');
  // The ending is cut off before comparing, so "COM1.txt" becomes "com1" and is refused, while
  // "com10" has five characters and passes.
  std::string stem = ascii_lowercase(last_dot == std::string_view::npos ? component : component.substr(0, last_dot));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

bool is_safe_component(std::string_view component) {
  if (!is_valid_utf8(component)) return false;
  for (char c : component) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and every name
    // with non-ASCII letters would be refused as having control characters.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    // The colon in this set is also what rejects a drive prefix such as "C:".
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
  }
  if (component.ends_with(' ') || component.ends_with('.')) return false;
  return !is_reserved_device_name(component);
}

std::string unpack_error_text(const platform::SystemError& error) { return platform::error_text(error); }

Result<void> unpack_file(ZipArchiveHandle& archive, std::uint64_t index, const ZipEntryInfo& entry,
                         const fs::path& destination) {
  // An archive need not list a folder before the files in it, so the parents are made here as
  // well.
  if (auto folders = platform::create_folders(destination.parent_path(), 0777); !folders) {
    return fail("Cannot unpack the media package: " + unpack_error_text(folders.error()));
  }
  // If two entries have the same path, the later one replaces the earlier one's content.
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  auto created = platform::open_path(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!created) return fail("Cannot unpack the media package: " + unpack_error_text(created.error()));
  auto reader = open_zip_entry(archive, index);
  if (!reader) return fail("The media package could not be unpacked: " + reader.error());

  std::array<char, kUnpackPieceBytes> piece{};
  std::uint64_t copied = 0;
  for (;;) {
    auto got = read_zip_entry_data(**reader, piece);
    if (!got) return fail("The media package could not be unpacked: " + got.error());
    // Zero bytes mark the end of the entry's data.
    if (*got == 0) break;
    if (auto written = platform::write_all(*created, std::string_view(piece.data(), *got)); !written) {
      return fail("The media package could not be unpacked: " + unpack_error_text(written.error()));
    }
    copied += *got;
  }
  // Closed explicitly so that a late write error fails the unpacking instead of being lost.
  if (auto closed = platform::close_file(*created); !closed) {
    return fail("The media package could not be unpacked: " + unpack_error_text(closed.error()));
  }
  // Catches data that ended before the size the archive declares without the reader reporting an
  // error.
  if (copied < entry.size_bytes) return fail(std::string(kMediaUnpackedIncompletelyMessage));
  return ok();
}

bool is_converter_path(const std::vector<std::string>& components, std::string_view package_name) {
  // Compares whole components and letter case: a "bin/ffmpeg" deeper in the package does not count
  // and gets the ordinary permissions.
  return components.size() == 3 && components[0] == package_name && components[1] == "bin" && components[2] == "ffmpeg";
}

}  // namespace

Result<std::vector<std::string>> package_entry_components(std::string_view stored_name) {
  // A NUL byte would end the path early in system calls, so the name checked and the name opened
  // could differ.
  if (stored_name.empty() || stored_name.find('\0') != std::string_view::npos) {
    return fail(std::string(kMediaUnsafePathMessage));
  }
  std::string name(stored_name);
  for (char& c : name) {
    // Converted before any other path rule, so that "\x" is caught as rooted and "a\..\b" is split
    // and refused for its "..".
    if (c == '\\') c = '/';
  }
  if (name.starts_with('/')) return fail(std::string(kMediaUnsafePathMessage));
  std::vector<std::string> components;
  std::string_view rest(name);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Doubled slashes and "." vanish: "pkg//./bin/ffmpeg" gives "pkg", "bin", "ffmpeg". A trailing
    // slash leaves no component either.
    if (component.empty() || component == ".") continue;
    if (component == ".." || !is_safe_component(component)) return fail(std::string(kMediaUnsafePathMessage));
    components.emplace_back(component);
  }
  // A name such as "./" passes the loop but yields nothing. Refusing it guarantees at least one
  // component, and unpacking relies on that when it takes the first.
  if (components.empty()) return fail(std::string(kMediaUnsafePathMessage));
  return components;
}

Result<void> unpack_media_package(const fs::path& archive_path, const fs::path& staging,
                                  std::string_view package_name) {
  auto file = platform::open_path(archive_path, O_RDONLY);
  if (!file) return fail("The downloaded package could not be opened: " + unpack_error_text(file.error()));
  auto archive = open_zip_archive(std::move(*file));
  if (!archive) return fail("The downloaded package is not a readable archive: " + archive.error());
  const std::uint64_t count = zip_entry_count(**archive);
  // Refused before the first entry is read, so nothing has been written yet.
  if (count > kMediaPackageMaxEntries) return fail(std::string(kMediaTooManyFilesMessage));

  std::uint64_t unpacked_total = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    auto entry = read_zip_entry_info(**archive, index);
    if (!entry) return fail("The media package could not be read: " + entry.error());
    std::vector<std::string> components = MURMLET_TRY(package_entry_components(entry->name));
    if (components.front() != package_name) return fail(std::string(kMediaUnexpectedFilesMessage));
    // The mode is optional; an entry without one is not treated as a link.
    if (entry->unix_mode && zip_mode_is_symbolic_link(*entry->unix_mode)) return fail(std::string(kMediaLinksMessage));
    if (entry->compression_method != kZipMethodStored && entry->compression_method != kZipMethodDeflated) {
      return fail(std::string(kMediaMethodMessage));
    }
    // Compared by subtraction because the sum itself could wrap around to a small number and slip
    // under the cap below.
    if (entry->size_bytes > UINT64_MAX - unpacked_total) return fail(std::string(kMediaSizeOverflowMessage));
    unpacked_total += entry->size_bytes;
    // The total uses declared sizes and is checked before the entry is written. After 500,000,000
    // bytes, an entry of 40,000,000 makes 540,000,000 and is refused; a total exactly at the cap
    // passes.
    if (unpacked_total > kMediaPackageMaxUnpackedBytes) return fail(std::string(kMediaTooLargeMessage));

    fs::path destination = staging;
    for (const std::string& component : components) destination /= component;
    // The stored name has to be asked, since the components no longer show a trailing slash. Both
    // kinds of slash count, as in the splitting.
    if (entry->name.ends_with('/') || entry->name.ends_with('\\')) {
      if (auto made = platform::create_folders(destination, 0777); !made) {
        return fail("Cannot unpack the media package: " + unpack_error_text(made.error()));
      }
      // Folders have no data to copy and get no fixed permission bits.
      continue;
    }
    MURMLET_TRY_VOID(unpack_file(**archive, index, *entry, destination));
    const mode_t bits = is_converter_path(components, package_name) ? 0755 : 0644;
    // Set explicitly because the mode given at creation is narrowed by the process's umask and has
    // no execute bit, without which the converter could not be run.
    if (auto set = platform::set_permissions(destination, bits); !set) {
      return fail("Cannot set converter permissions: " + unpack_error_text(set.error()));
    }
  }
  return ok();
}

}  // namespace murmlet
