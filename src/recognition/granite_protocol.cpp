// The Granite worker's wire format, shared by the worker and the application.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/text_utf8.h"
#include "install/model_catalog.h"
#include "json/json.h"
#include "recognition/granite_worker.h"

namespace murmlet {
namespace {

// Requests and responses use different encodings. A request is a binary frame with a fixed
// little-endian header of version, sequence and operation, followed by a payload of raw samples
// or, for a model load, a small JSON object. A response is a JSON envelope that repeats version
// and sequence and holds either an "Ok" reply or an "Err" text. Writers and readers here come in
// pairs and must change together; the readers check the form, while comparing version and sequence
// with the request is left to the caller.
constexpr std::string_view kInvalidResponse = "Granite worker returned an invalid response.";

json::Record granite_reply_json(const GraniteReply& reply) {
  json::Record value;
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, GraniteReady>) {
          value["kind"] = "Ready";
          value["backend"] = body.backend;
        } else if constexpr (std::is_same_v<Body, GraniteText>) {
          value["kind"] = "Text";
          value["text"] = body.text;
        } else {
          // Stops the build if another reply type is added without a branch of its own.
          static_assert(std::is_same_v<Body, GraniteInputTooLong>);
          value["kind"] = "InputTooLong";
        }
      },
      reply);
  return value;
}

// Whether `object` has exactly the members `keys` (a repeated key never parses).
bool has_exactly(const json::Value& object, std::initializer_list<std::string_view> keys) {
  // Equal counts plus the presence of each key rule out extra members, provided `keys` itself
  // repeats none.
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  // A missing member and one that is not a string give the same empty answer, so callers refuse
  // both alike.
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The inverse of granite_reply_json: "kind" selects the type, and an unknown kind gives nothing,
// which the caller reports as an invalid response.
std::optional<GraniteReply> read_granite_reply(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> kind = string_member(value, "kind");
  if (!kind) return std::nullopt;
  if (*kind == "Ready") {
    if (!has_exactly(value, {"kind", "backend"})) return std::nullopt;
    std::optional<std::string> backend = string_member(value, "backend");
    if (!backend) return std::nullopt;
    return GraniteReady{.backend = std::move(*backend)};
  }
  if (*kind == "Text") {
    if (!has_exactly(value, {"kind", "text"})) return std::nullopt;
    std::optional<std::string> text = string_member(value, "text");
    if (!text) return std::nullopt;
    return GraniteText{.text = std::move(*text)};
  }
  if (*kind == "InputTooLong") return GraniteInputTooLong{};
  return std::nullopt;
}

template <class T>
void put_le(std::string& out, T value) {
  // Lowest byte first, whatever the machine's own order: 0x0102 as 32 bits becomes 02 01 00 00.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Does no range check: the caller makes sure that `at` plus the size of T lies within `bytes`.
template <class T>
T get_le(std::string_view bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The cast to unsigned char keeps a byte such as 0xFF from being sign-extended over the higher
    // ones, and widening to T first makes shifts of up to 56 bits valid for 64-bit values.
    value |= static_cast<T>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

}  // namespace

// Appends to `out` rather than replacing it, and leaves it untouched when the JSON cannot be
// written.
bool write_granite_response_json(const GraniteResponse& response, std::string& out) {
  json::Record result = json::Record::object();
  if (response.result) {
    result["Ok"] = granite_reply_json(*response.result);
  } else {
    result["Err"] = response.result.error();
  }
  json::Record body;
  body["version"] = response.version;
  body["sequence"] = response.sequence;
  body["result"] = std::move(result);
  std::optional<std::string> text = json::write_compact(body);
  if (!text) return false;
  out += *text;
  return true;
}

// There are two levels of failure: an error from this function means the body is malformed, while
// an error inside the returned response is one the worker reported in proper form.
Result<GraniteResponse> read_granite_response(std::string_view body) {
  auto parsed = json::parse_document(body, json::DuplicateKeys::Refuse);
  if (!parsed) return fail(std::string(kInvalidResponse));
  const json::Value& envelope = *parsed;
  if (!has_exactly(envelope, {"version", "sequence", "result"})) return fail(std::string(kInvalidResponse));
  const json::Value& version = envelope["version"];
  const json::Value& sequence = envelope["sequence"];
  // Refuses negative numbers, fractions and strings before they are converted.
  if (!version.is_number_unsigned() || !sequence.is_number_unsigned()) return fail(std::string(kInvalidResponse));
  // Checked before the narrowing below, which would otherwise turn 4,294,967,297 into version 1.
  if (version.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(std::string(kInvalidResponse));
  }
  GraniteResponse response{.version = static_cast<std::uint32_t>(version.get<std::uint64_t>()),
                           .sequence = sequence.get<std::uint64_t>()};
  const json::Value& result = envelope["result"];
  // Exactly one of "Ok" and "Err" may be present; a result with both, or with neither, ends in the
  // last branch.
  if (has_exactly(result, {"Ok"})) {
    std::optional<GraniteReply> reply = read_granite_reply(result["Ok"]);
    if (!reply) return fail(std::string(kInvalidResponse));
    response.result = std::move(*reply);
  } else if (has_exactly(result, {"Err"}) && result["Err"].is_string()) {
    response.result = std::unexpected(result["Err"].get<std::string>());
  } else {
    return fail(std::string(kInvalidResponse));
  }
  return response;
}

std::string build_granite_frame(std::uint64_t sequence, GraniteOperation operation, std::string_view payload) {
  std::string frame;
  frame.reserve(kGraniteFrameHeaderBytes + payload.size());
  put_le<std::uint32_t>(frame, kGraniteProtocolVersion);
  put_le<std::uint64_t>(frame, sequence);
  frame.push_back(static_cast<char>(operation));
  frame.append(payload);
  return frame;
}

// `payload` is a view into `frame`, so the frame must outlive the header. Version and operation
// are returned as found, for the caller to judge.
std::optional<GraniteRequestHeader> read_granite_request_header(std::string_view frame) {
  if (frame.size() < kGraniteFrameHeaderBytes) return std::nullopt;
  return GraniteRequestHeader{
      .version = get_le<std::uint32_t>(frame, 0),
      .sequence = get_le<std::uint64_t>(frame, 4),
      .operation = static_cast<std::uint8_t>(frame[12]),
      .payload = frame.substr(kGraniteFrameHeaderBytes),
  };
}

// Four bytes a sample, with the bit pattern kept exactly: 1.0 is 0x3F800000 and goes out as 00 00
// 80 3F. A little-endian machine already stores it that way, so there one copy does for all
// samples.
std::string granite_audio_payload(std::span<const float> samples) {
  std::string bytes;
  if constexpr (std::endian::native == std::endian::little) {
    bytes.resize(samples.size() * 4);
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
  }
  bytes.reserve(samples.size() * 4);
  for (float sample : samples) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &sample, sizeof bits);
    put_le<std::uint32_t>(bytes, bits);
  }
  return bytes;
}

std::vector<float> granite_audio_samples(std::string_view payload) {
  // Rounds down, so bytes after the last full sample are ignored: 10 bytes give 2 samples, and 8
  // bytes are copied.
  std::vector<float> samples(payload.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    // Copied rather than read in place, because a payload that starts after the frame header need
    // not be aligned for floats.
    if (!samples.empty()) std::memcpy(samples.data(), payload.data(), samples.size() * 4);
    return samples;
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::uint32_t bits = get_le<std::uint32_t>(payload, i * 4);
    std::memcpy(&samples[i], &bits, sizeof bits);
  }
  return samples;
}

// The count is tested before the samples, so an oversized section is refused without a scan. By
// the message the limit is 60 seconds, which at 16 kHz is 960,000 samples.
Result<void> check_granite_section(std::span<const float> samples) {
  if (samples.empty() || samples.size() > kGraniteMaxSamples) {
    return fail("Granite requires an audio section between 1 sample and 60 seconds.");
  }
  for (float sample : samples) {
    if (!std::isfinite(sample)) return fail("Granite received non-finite audio samples.");
  }
  return ok();
}

Result<std::string> granite_model_selection_json(const std::filesystem::path& models_root) {
  const std::string& root = models_root.native();
  // A path on a POSIX system may hold any bytes except zero, but JSON text must be Unicode.
  if (!is_valid_utf8(root)) return fail("Cannot encode Granite model path.");
  json::Record selection;
  selection["source"] = "Installed";
  selection["root"] = root;
  std::optional<std::string> text = json::write_compact(selection);
  if (!text) return fail("Cannot encode Granite model path.");
  // Measured after encoding, because escapes lengthen the text: a quotation mark in the path takes
  // two bytes.
  if (text->size() > kGraniteMaxLoadPayloadBytes) return fail("Granite model path is too long.");
  return std::move(*text);
}

// Needs both members as strings and ignores others. Whether the folder exists is not asked here.
Result<std::filesystem::path> read_granite_model_selection(std::string_view payload) {
  auto parsed = json::parse_document(payload, json::DuplicateKeys::Refuse);
  if (!parsed || !parsed->is_object()) return fail("Invalid Granite model request.");
  std::optional<std::string> source = string_member(*parsed, "source");
  std::optional<std::string> root = string_member(*parsed, "root");
  if (!source || *source != "Installed" || !root) return fail("Invalid Granite model request.");
  return std::filesystem::path(*root);
}

// Compares the whole name without regard to ASCII case: "mtl0" matches, "MTL1" and "MTL00" do not.
// launch_granite_worker refuses a worker whose backend fails this.
bool granite_metal_device_name(std::string_view name) {
  constexpr std::string_view kMetal = "MTL0";
  if (name.size() != kMetal.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kMetal[i]) return false;
  }
  return true;
}

// Only builds the path; launch_granite_worker resolves it and reports a failure as a runtime that
// is not installed.
std::filesystem::path granite_runtime_dir(const std::filesystem::path& models_root) {
  return granite_model_dir(models_root) / "runtime";
}

}  // namespace murmlet
