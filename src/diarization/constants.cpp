/*
 * Loads the numbers the diarization code depends on from constants.npz and refuses the archive if
 * a pinned one differs. The file is read under a size cap, read_archive_entries turns it into a
 * map from entry name to bytes, and take_entry removes each entry as it is used. parse_npy_array
 * checks an entry's header with HeaderCursor and returns a view of its data, which
 * read_little_endian turns into numbers. The map must end up empty, and the per-slot counts are
 * derived last because they need the checked values.
 */
#include "diarization/constants.h"

#include <zip.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "base/text_utf8.h"
#include "platform/file_reading.h"

namespace murmlet {
namespace {

constexpr std::size_t kMaxArchiveBytes = 65'536;
// Room enough for the largest expected entry: 512 floats take 2,048 bytes, and even the longest
// header allowed adds 12 + 4,096, which makes 6,156.
constexpr std::size_t kMaxEntryBytes = 8'192;
constexpr std::size_t kMaxNpyHeaderBytes = 4'096;
// Nine integer pins, five float pins and silence_embeds. A new constant needs both its pin and a
// higher count here, or the archive is refused.
constexpr std::size_t kConstantCount = 15;

constexpr std::string_view kNpyFailure = "Invalid or unsupported diarization .npy constant.";
constexpr std::string_view kEntryFailure = "Unexpected diarization constants ZIP entry.";

// The member pointer lets one loop check each value and store it in its own field.
struct IntegerPin {
  std::string_view name;
  std::int64_t DiarizationConstants::*field;
  std::int64_t value;
};

// pipeline.cpp repeats some of these as compile-time constants (8, 340 and 40, and the slot
// count), so a value changed here must be changed there as well.
constexpr IntegerPin kIntegerPins[] = {
    {"hidden_size", &DiarizationConstants::hidden_size, 512},
    {"subsampling_factor", &DiarizationConstants::subsampling_factor, 8},
    {"num_speakers", &DiarizationConstants::num_speakers, 8},
    {"chunk_length", &DiarizationConstants::chunk_length, 340},
    {"chunk_right_context", &DiarizationConstants::chunk_right_context, 40},
    {"fifo_length", &DiarizationConstants::fifo_length, 40},
    {"speaker_cache_update_period", &DiarizationConstants::speaker_cache_update_period, 300},
    {"speaker_cache_length", &DiarizationConstants::speaker_cache_length, 264},
    {"speaker_cache_silence_frames_per_speaker", &DiarizationConstants::speaker_cache_silence_frames_per_speaker, 1},
};

// Has no target field: two of the values are stored as floats and the other three serve only to
// derive counts.
struct FloatPin {
  std::string_view name;
  double value;
};

// The order matters: read_diarization_constants picks the values up by position, rates[0] to
// rates[4].
constexpr FloatPin kFloatPins[] = {
    {"prediction_score_threshold", 0.25}, {"latest_frames_score_boost", 0.05},
    {"strong_boost_rate", 0.75},          {"weak_boost_rate", 1.5},
    {"min_positive_scores_rate", 0.5},
};

// Assembles the value byte by byte, so the result does not depend on the host's byte order. The
// caller must have made sure that sizeof(T) bytes are there; T is an 8-byte or a 4-byte type. The
// bytes 00 02 followed by zeros give 512.
template <class T>
T read_little_endian(const char* bytes) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  Bits bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= Bits(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return std::bit_cast<T>(bits);
}

bool is_npy_header_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A cursor over the header text with the few steps of its grammar.
struct HeaderCursor {
  std::string_view text;
  std::size_t at = 0;

  // Stops at the end of the text without failing; the step that follows then finds nothing to
  // take.
  void skip_white() {
    while (at < text.size() && is_npy_header_white(text[at])) ++at;
  }
  // Moves the cursor only on a match, so a caller can try one character and then another.
  bool take(char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  // Accepts either quote mark, and the closing one must be the same. The view points into the
  // header text, and the cursor stays where it was on failure.
  std::optional<std::string_view> quoted() {
    if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return std::nullopt;
    const char quote = text[at];
    const std::size_t start = at + 1;
    for (std::size_t i = start; i < text.size(); ++i) {
      // Escapes are refused, not decoded, so the view returned is exactly the string's value.
      if (text[i] == '\\') return std::nullopt;
      if (text[i] == quote) {
        at = i + 1;
        return text.substr(start, i - start);
      }
    }
    return std::nullopt;
  }
  // A bare word: letters only, as in False.
  std::string_view word() {
    // May return an empty word; parse_npy_array refuses that when it compares the word with False.
    const std::size_t start = at;
    while (at < text.size() && ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z'))) ++at;
    return text.substr(start, at - start);
  }
  // Reads a tuple of sizes: "()" gives an empty list, "(512,)" gives {512} and "(2, 3)" gives {2,
  // 3}, while "(512)" and "(,)" are refused.
  std::optional<std::vector<std::uint64_t>> shape() {
    if (!take('(')) return std::nullopt;
    const std::size_t close = text.find(')', at);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(at, close - at);
    at = close + 1;
    std::vector<std::uint64_t> sizes;
    inside = trim_ascii_white_space(inside);
    if (inside.empty()) return sizes;
    std::size_t items = 0;
    bool last_empty = false;
    while (true) {
      // Without a comma this is npos, and the substr below then takes all that is left.
      const std::size_t comma = inside.find(',');
      std::string_view item = inside.substr(0, comma);
      item = trim_ascii_white_space(item);
      ++items;
      if (item.empty()) {
        // Only the item after a trailing comma may be empty.
        if (comma != std::string_view::npos || items == 1) return std::nullopt;
        last_empty = true;
        break;
      }
      std::uint64_t size = 0;
      for (char c : item) {
        if (c < '0' || c > '9') return std::nullopt;
      }
      // The digits are already checked, so what can still fail here is a number too large for 64
      // bits.
      auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), size);
      if (error != std::errc() || end != item.data() + item.size()) return std::nullopt;
      sizes.push_back(size);
      if (comma == std::string_view::npos) break;
      // For "512," this leaves an empty text, so the next round finds an empty second item without
      // a comma and ends the list.
      inside.remove_prefix(comma + 1);
    }
    // A tuple of one item is written with its comma: (512,).
    if (sizes.size() == 1 && !last_empty) return std::nullopt;
    return sizes;
  }
};

// Knows the three types its callers pass; any type but "<f4" counts as 8 bytes, so a new 2-byte or
// 4-byte type needs its own case.
std::size_t item_size(std::string_view type) { return type == "<f4" ? 4 : 8; }

// The archive's entries by name, each read whole.
using ArchiveEntries = std::map<std::string, std::string, std::less<>>;

// Discarding closes the archive without trying to write anything back.
struct ZipArchiveClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Expects exactly kConstantCount stored entries with distinct names. The source reads straight
// from `bytes` and does not own it, so `bytes` must outlive the archive, which closes when this
// function returns.
Result<ArchiveEntries> read_archive_entries(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("Cannot read diarization constants: " + text);
  }
  // Without libzip's consistency check, which would refuse a name given twice before the entries
  // are counted; the names are checked as the entries are filed.
  std::unique_ptr<zip_t, ZipArchiveClose> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // libzip takes over the source only when the opening succeeds; after a failure it is still
    // ours to free.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("Cannot read diarization constants: " + text);
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count != static_cast<zip_int64_t>(kConstantCount)) return fail("Unexpected number of diarization constants.");
  ArchiveEntries entries;
  for (zip_uint64_t index = 0; index < kConstantCount; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) return fail(zip_strerror(archive.get()));
    // libzip marks in `valid` which fields it could fill; the three used below must be among them
    // before they are read.
    const zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;
    if ((stat.valid & needed) != needed) return fail(std::string(kEntryFailure));
    // Stored entries alone are accepted, so nothing is inflated, and the size is capped before the
    // buffer for it is allocated.
    if (stat.comp_method != ZIP_CM_STORE || stat.size > kMaxEntryBytes) return fail(std::string(kEntryFailure));
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive.get(), index, 0));
    if (!file) return fail(zip_strerror(archive.get()));
    // One byte more than the entry declares, so that the read runs to the end of the entry,
    // where the reader compares the CRC.
    std::string data(static_cast<std::size_t>(stat.size) + 1, '\0');
    std::size_t filled = 0;
    while (true) {
      const zip_int64_t got = zip_fread(file.get(), data.data() + filled, data.size() - filled);
      if (got < 0) return fail(zip_file_strerror(file.get()));
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
      // An entry declared as 100 bytes gets a buffer of 101, so a full buffer means more data than
      // declared. Leaving here also keeps the next read from asking for zero bytes, whose result
      // of 0 would look like the end.
      if (filled == data.size()) return fail(std::string(kEntryFailure));
    }
    data.resize(filled);
    // The name belongs to the archive, so the map keeps its own copy. emplace leaves the first
    // entry in place when the name is already there, and that counts as a failure.
    if (!entries.emplace(stat.name, std::move(data)).second) return fail("Duplicate diarization constant.");
  }
  return entries;
}

// Moves the entry out and erases it, so that whatever is left in the map at the end is an entry
// nobody asked for. The name "num_speakers" looks up "num_speakers.npy".
Result<std::string> take_entry(ArchiveEntries& entries, std::string_view name) {
  auto found = entries.find(std::string(name) + ".npy");
  if (found == entries.end()) return fail("Missing diarization constant " + std::string(name) + ".");
  std::string bytes = std::move(found->second);
  entries.erase(found);
  return bytes;
}

// The shortest text that reads back as the same double, so a value just beside its pin is still
// told apart in the error message; 64 characters are enough for any double.
std::string shortest_decimal(double value) {
  char text[64];
  auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

}  // namespace

// The view returned points into `bytes`, so the caller must keep those bytes alive while it reads
// the data.
Result<std::string_view> parse_npy_array(std::string_view bytes, std::string_view expected_type,
                                         const std::vector<std::uint64_t>& expected_shape) {
  auto refused = [] { return fail(std::string(kNpyFailure)); };
  // Six magic bytes and two version bytes must be there before any of them is looked at.
  if (bytes.size() < 8 || bytes.substr(0, 6) != std::string_view("\x93NUMPY", 6)) return refused();
  const auto major = static_cast<unsigned char>(bytes[6]);
  const auto minor = static_cast<unsigned char>(bytes[7]);
  if (minor != 0) return refused();
  std::size_t header_length = 0;
  std::size_t header_start = 0;
  // Version 1 stores the header length in two bytes, versions 2 and 3 in four. In version 1 the
  // bytes 76 00 (hexadecimal) mean 118, so the data starts at 10 + 118 = 128.
  if (major == 1) {
    if (bytes.size() < 10) return refused();
    header_length = static_cast<unsigned char>(bytes[8]) | (std::size_t(static_cast<unsigned char>(bytes[9])) << 8);
    header_start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) return refused();
    header_length = read_little_endian<std::uint32_t>(bytes.data() + 8);
    header_start = 12;
  } else {
    return refused();
  }
  // The subtraction cannot wrap, because each branch above made sure that the bytes reach
  // header_start.
  if (header_length > kMaxNpyHeaderBytes || bytes.size() - header_start < header_length) return refused();
  const std::string_view header = bytes.substr(header_start, header_length);
  if (!is_valid_utf8(header) || header.empty() || header.back() != '\n') return refused();

  HeaderCursor cursor{.text = header};
  cursor.skip_white();
  if (!cursor.take('{')) return refused();
  // Left empty until their key is seen, which is how a repeated key and a missing key are both
  // noticed.
  std::optional<std::string_view> descr;
  std::optional<std::string_view> fortran_order;
  std::optional<std::vector<std::uint64_t>> shape;
  while (true) {
    cursor.skip_white();
    // The closing brace right after "{" or after a trailing comma.
    if (cursor.take('}')) break;
    auto key = cursor.quoted();
    if (!key) return refused();
    cursor.skip_white();
    if (!cursor.take(':')) return refused();
    cursor.skip_white();
    if (*key == "descr") {
      if (descr) return refused();
      descr = cursor.quoted();
      if (!descr) return refused();
    } else if (*key == "fortran_order") {
      if (fortran_order) return refused();
      fortran_order = cursor.word();
    } else if (*key == "shape") {
      if (shape) return refused();
      shape = cursor.shape();
      if (!shape) return refused();
    } else {
      return refused();
    }
    cursor.skip_white();
    if (cursor.take('}')) break;
    if (!cursor.take(',')) return refused();
  }
  cursor.skip_white();
  if (cursor.at != header.size()) return refused();
  // The loop also lets "{}" and partial dictionaries through; they are refused here.
  if (!descr || !fortran_order || !shape) return refused();
  if (descr->size() != 3 || *descr != expected_type || *fortran_order != "False" || *shape != expected_shape) {
    return refused();
  }

  // A scalar has no sizes to multiply, so it needs just one item: 8 bytes for "<i8".
  std::uint64_t expected_bytes = item_size(expected_type);
  for (std::uint64_t size : *shape) {
    // Without the overflow check a huge shape could wrap round to the real data size.
    if (__builtin_mul_overflow(expected_bytes, size, &expected_bytes)) return refused();
  }
  const std::string_view data = bytes.substr(header_start + header_length);
  // Neither missing nor trailing bytes are accepted, so callers may read all the items without
  // further checks.
  if (expected_bytes != data.size()) return refused();
  return data;
}

Result<DiarizationConstants> read_diarization_constants(const std::filesystem::path& model_folder) {
  const std::filesystem::path path = model_folder / "constants.npz";
  auto file = platform::open_regular_file(path, platform::FollowLinks::Yes);
  if (!file) return fail("Cannot open diarization constants: " + platform::error_text(file.error()));
  // Asks the open file, not the path, so the size belongs to the file that is read below.
  auto status = platform::open_file_status(*file);
  if (!status) return fail(platform::error_text(status.error()));
  if (status->size_bytes > kMaxArchiveBytes) return fail("Diarization constants archive is too large.");
  // One byte past the cap tells a file that grew since its size was taken.
  auto bytes = platform::read_up_to(*file, kMaxArchiveBytes + 1);
  if (!bytes) return fail("Cannot open diarization constants: " + platform::error_text(bytes.error()));
  if (bytes->size() > kMaxArchiveBytes) return fail("Diarization constants archive is too large.");

  ArchiveEntries entries = MURMLET_TRY(read_archive_entries(*bytes));
  DiarizationConstants constants;
  for (const IntegerPin& pin : kIntegerPins) {
    // A named local, because `data` is a view into it.
    const std::string entry = MURMLET_TRY(take_entry(entries, pin.name));
    const std::string_view data = MURMLET_TRY(parse_npy_array(entry, "<i8", {}));
    const auto value = read_little_endian<std::int64_t>(data.data());
    if (value != pin.value) {
      return fail("Unexpected diarization constant " + std::string(pin.name) + ": " + std::to_string(value) + ".");
    }
    constants.*pin.field = value;
  }
  double rates[std::size(kFloatPins)] = {};
  for (std::size_t i = 0; i < std::size(kFloatPins); ++i) {
    const FloatPin& pin = kFloatPins[i];
    const std::string entry = MURMLET_TRY(take_entry(entries, pin.name));
    const std::string_view data = MURMLET_TRY(parse_npy_array(entry, "<f8", {}));
    const auto value = read_little_endian<double>(data.data());
    // Compared exactly, as doubles; a NaN equals nothing and is refused as well.
    if (!(value == pin.value)) {
      return fail("Unexpected diarization constant " + std::string(pin.name) + ": " + shortest_decimal(value) + ".");
    }
    rates[i] = value;
  }
  const std::string silence = MURMLET_TRY(take_entry(entries, "silence_embeds"));
  // Its 512 floats of 4 bytes make 2,048 data bytes, which parse_npy_array has confirmed before
  // the loop reads them.
  const std::string_view silence_data = MURMLET_TRY(parse_npy_array(silence, "<f4", {kDiarizationHiddenSize}));
  bool finite = true;
  for (std::size_t i = 0; i < kDiarizationHiddenSize; ++i) {
    constants.silence_embeds[i] = read_little_endian<float>(silence_data.data() + 4 * i);
    finite = finite && std::isfinite(constants.silence_embeds[i]);
  }
  // Catches an entry that no pin claimed, as would happen if kConstantCount were raised without a
  // pin to match.
  if (!entries.empty() || !finite) return fail("Unexpected diarization constants or non-finite silence embeddings.");

  // Narrowed to float after the exact comparison; 0.05 has no exact float, so the order matters.
  constants.prediction_score_threshold = static_cast<float>(rates[0]);
  constants.latest_frames_score_boost = static_cast<float>(rates[1]);
  // 264 / 8 - 1 = 32: each slot's equal share of the cache, less its one silence row. The divisor
  // was checked to be 8.
  constants.speaker_cache_length_per_speaker =
      constants.speaker_cache_length / constants.num_speakers - constants.speaker_cache_silence_frames_per_speaker;
  const auto per_slot = static_cast<double>(constants.speaker_cache_length_per_speaker);
  // With 32 places per slot: 0.75 × 32 = 24 strong boosts, 1.5 × 32 = 48 weak ones and 0.5 × 32 =
  // 16 positive scores.
  constants.strong_boost_count = static_cast<std::int64_t>(std::floor(rates[2] * per_slot));
  constants.weak_boost_count = static_cast<std::int64_t>(std::floor(rates[3] * per_slot));
  constants.min_positive_scores = static_cast<std::int64_t>(std::floor(rates[4] * per_slot));
  return constants;
}

}  // namespace murmlet
