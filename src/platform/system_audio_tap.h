#pragma once
// The system-audio tap: what the machine plays, from every application, delivered like the input
// of a device. One small table of operations in the order a capture uses them (describe the tap,
// create it, read its format, wrap it in a device, register the I/O procedure, start, stop, tear
// down), with status codes where a step can fail, so that a capture reports each step as the
// audio system answered it.
//
// The real table (loopback_tap_backend) records the monitor source of the default output, the
// loopback the audio server keeps of everything it plays, through the same AudioBackend as the
// microphone; tests fill the table with a scripted fake.
//
// Ownership: the I/O procedure runs on the audio system's thread from the start of the device
// until destroy_io_proc returns; after that it never runs again.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/audio_backend.h"

namespace murmlet::platform {

// A status code of the audio system; 0 is success. Codes made of four printable bytes are shown
// as those characters.
using TapStatus = std::int32_t;
template <class T>
using TapResult = std::expected<T, TapStatus>;

// The tap's device went away or never existed ('!dev').
inline constexpr TapStatus kTapStatusBadDevice = 0x21646576;
// The audio system failed without saying why ('what').
inline constexpr TapStatus kTapStatusUnspecified = 0x77686174;

// Linear PCM ('lpcm'), the only format a capture accepts.
inline constexpr std::uint32_t kTapLinearPcm = 0x6c70636d;

struct TapFormat {
  std::uint32_t format_id = 0;
  bool is_float = false;
  std::uint32_t bits_per_channel = 0;
  double sample_rate = 0.0;
  std::uint32_t channels = 0;
  bool interleaved = true;
};

// Why a tap could not be described.
enum class TapDescriptionFailure {
  NoTapInterface,  // the system has no way to describe a tap
  NoFoundation,    // the system's object library is missing
  NoDescription,   // the description could not be made
  NoIdentifier,    // the description has no identifier
};

// The private device that carries the tap.
struct TapDeviceDescription {
  std::string uid;
  std::string name;
  std::string tap_uid;
};

// One entry of an input buffer list: `bytes` of 32-bit float samples, `channels` interleaved.
// An entry without data has an empty span with a null pointer.
struct TapBufferEntry {
  std::span<const std::byte> bytes;
  std::uint32_t channels = 0;
};

inline constexpr std::uint32_t kTapSampleTimeValid = 1;
inline constexpr std::uint32_t kTapHostTimeValid = 2;

// When an input buffer's first frame was captured: a host time (units of the timebase) and the
// device's sample time, each valid only when its flag is set.
struct TapTimeStamp {
  std::uint32_t flags = 0;
  std::uint64_t host_time = 0;
  double sample_time = 0.0;
};

// Host time units to nanoseconds: × numerator ÷ denominator.
struct TapTimebase {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
};

// The I/O procedure: the input buffer list (absent when the system gave none) and its time
// stamp (absent likewise). On the audio thread; must not block.
using TapIoProc = std::function<void(std::optional<std::span<const TapBufferEntry>> input, const TapTimeStamp* time)>;

struct SystemAudioTapBackend {
  // Whether this system can tap its output at all.
  std::function<bool()> interface_available;
  // A description of a tap of every process, none excluded, private to this application; its
  // identifier.
  std::function<std::expected<std::string, TapDescriptionFailure>()> describe_tap;
  // The tap's id (never 0).
  std::function<TapResult<std::uint32_t>(const std::string& tap_uid)> create_tap;
  std::function<TapResult<TapFormat>(std::uint32_t tap)> read_tap_format;
  // The device's id (never 0).
  std::function<TapResult<std::uint32_t>(std::uint32_t tap, const TapDeviceDescription& description)> create_device;
  // Absent when the clock cannot be read.
  std::function<std::optional<TapTimebase>()> timebase;
  // The host clock now, in timebase units.
  std::function<std::uint64_t()> host_time;
  // The registration's id (never 0).
  std::function<TapResult<std::uint64_t>(std::uint32_t device, TapIoProc proc)> create_io_proc;
  std::function<TapStatus(std::uint32_t device, std::uint64_t io_proc)> start_device;
  std::function<TapStatus(std::uint32_t device, std::uint64_t io_proc)> stop_device;
  std::function<void(std::uint32_t device, std::uint64_t io_proc)> destroy_io_proc;
  std::function<void(std::uint32_t device)> destroy_device;
  std::function<void(std::uint32_t tap)> destroy_tap;
};

// The tap on this system: the monitor of `audio`'s default output, recorded in 32-bit float at
// its own rate and channels. Host time is the monotonic clock in nanoseconds; a buffer's host
// time is when its first frame was captured, from the stream's latency.
SystemAudioTapBackend loopback_tap_backend(AudioBackend audio);

}  // namespace murmlet::platform
