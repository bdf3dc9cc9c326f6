// One Qwen3-ASR call on the local speech server: the samples as a WAV file, Base64 inside one
// chat-completion request, and the reply checked strictly.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/base64.h"
#include "json/json.h"
#include "recognition/engines/llama_asr.h"
#include "text_runtime/local_text_server.h"

namespace murmlet {

namespace {

// 4 MiB. request_local_speech_completion passes it as max_reply_bytes, and a longer reply is
// reported through its own TooLarge message.
inline constexpr std::size_t kReplyLimitBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kMalformed = "Local speech server returned malformed completion JSON.";

// A growing in-memory file for libsndfile's virtual I/O.
struct MemoryFile {
  std::string bytes;
  // May lie past the end of bytes after a seek; memory_read then yields nothing and memory_write
  // fills the gap.
  sf_count_t position = 0;
};

sf_count_t memory_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

// Moves the position and returns it. A whence other than SEEK_CUR or SEEK_END counts from the
// start of the file. A target before byte 0 returns -1 and leaves the position as it was; one past
// the end is allowed.
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  sf_count_t base = whence == SEEK_CUR   ? file->position
                    : whence == SEEK_END ? static_cast<sf_count_t>(file->bytes.size())
                                         : 0;
  if (base + offset < 0) return -1;
  file->position = base + offset;
  return file->position;
}

sf_count_t memory_read(void* destination, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(file->bytes.size());
  // The clamp turns a position beyond the end into a read of 0 bytes and shortens one that runs
  // over it: with 44 bytes, position 40 and count 10, it copies 4.
  const sf_count_t available = std::clamp<sf_count_t>(size - file->position, 0, count);
  std::memcpy(destination, file->bytes.data() + file->position, static_cast<std::size_t>(available));
  file->position += available;
  return available;
}

sf_count_t memory_write(const void* source, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const auto end = static_cast<std::size_t>(file->position + count);
  // Grows only when the write ends past the current size, so going back to rewrite the WAV header
  // overwrites those bytes and keeps the audio behind them. resize fills any gap left by a seek
  // with zeros.
  if (file->bytes.size() < end) file->bytes.resize(end);
  std::memcpy(file->bytes.data() + file->position, source, static_cast<std::size_t>(count));
  file->position += count;
  return count;
}

sf_count_t memory_tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// Scales by 32768 and clamps a second time, because 1.0 gives 32768, one more than int16 holds,
// and becomes 32767; -1.0 gives exactly -32768 and 0.5 gives 16384. The sample must be finite: a
// NaN passes through both clamps, and converting it to an integer is undefined.
std::int16_t to_pcm16(float sample) {
  const double scaled = std::round(static_cast<double>(std::clamp(sample, -1.0f, 1.0f)) * 32768.0);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

// Builds one user message whose only content part is the Base64 WAV. The sample count serves only
// to set max_tokens, so it must be the count the WAV was made from. Temperature 0 avoids random
// sampling, and cache_prompt false asks the server not to reuse an earlier prompt's state.
std::string request_body(std::string_view wav, std::size_t sample_count) {
  json::Record audio{{"type", "input_audio"}, {"input_audio", {{"data", encode_base64(wav)}, {"format", "wav"}}}};
  json::Record message{{"role", "user"}, {"content", json::Record::array({std::move(audio)})}};
  json::Record body{{"messages", json::Record::array({std::move(message)})},
                    {"temperature", 0},
                    {"max_tokens", speech_request_max_tokens(sample_count)},
                    {"cache_prompt", false}};
  return body.dump();
}

}  // namespace

std::uint32_t speech_request_max_tokens(std::size_t sample_count) {
  // Adding 1999 makes the division round up: 1 sample gives 1 chunk and 33 tokens, 16,000 samples
  // give 8 and 40. At 960,000 samples the cap of 480 is reached, so longer audio still gets 512.
  // The cap is applied before the cast, so a large count is not truncated.
  const std::size_t chunks = (sample_count + 1999) / 2000;
  return static_cast<std::uint32_t>(std::min<std::size_t>(chunks, 480)) + 32;
}

Result<std::string> encode_speech_wav(std::span<const float> samples) {
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  for (float sample : samples) {
    // Must come before to_pcm16, which cannot convert a NaN.
    if (!std::isfinite(sample)) return fail("Speech audio contains a non-finite sample.");
    pcm.push_back(to_pcm16(sample));
  }
  MemoryFile file;
  // The callbacks are matched by position: length, seek, read, write, tell.
  SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
  SF_INFO info{.frames = 0,
               .samplerate = 16000,
               .channels = 1,
               .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16,
               .sections = 0,
               .seekable = 0};
  // The writer keeps pointers to io's callbacks and to file until it is closed, so file must
  // outlive it.
  SNDFILE* writer = sf_open_virtual(&io, SFM_WRITE, &info, &file);
  if (writer == nullptr) return fail(std::string("Cannot encode speech audio: ") + sf_strerror(nullptr));
  const auto count = static_cast<sf_count_t>(pcm.size());
  if (sf_write_short(writer, pcm.data(), count) != count) {
    // The error text is copied first because the writer it is asked from is gone after sf_close.
    std::string error = sf_strerror(writer);
    sf_close(writer);
    return fail("Cannot encode speech audio: " + error);
  }
  sf_write_sync(writer);
  // Closing also completes the file, so bytes is taken only after it has succeeded.
  if (int closed = sf_close(writer); closed != 0)
    return fail(std::string("Cannot finish speech audio: ") + sf_error_number(closed));
  return std::move(file.bytes);
}

// Checks the shape of the entire reply before using any of it: a faulty second choice fails the
// call even though only the first choice is returned. A repeated key counts with its last value.
Result<SpeechCompletion> parse_local_speech_completion(std::string_view body) {
  auto document = json::parse_document(body, json::DuplicateKeys::KeepLast);
  if (!document || !document->is_object()) return fail(std::string(kMalformed));
  auto choices = document->find("choices");
  if (choices == document->end() || !choices->is_array()) return fail(std::string(kMalformed));
  for (const json::Value& choice : *choices) {
    if (!choice.is_object()) return fail(std::string(kMalformed));
    auto message = choice.find("message");
    auto reason = choice.find("finish_reason");
    if (message == choice.end() || !message->is_object() || reason == choice.end() || !reason->is_string()) {
      return fail(std::string(kMalformed));
    }
    auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return fail(std::string(kMalformed));
  }
  std::optional<std::int64_t> tokens;
  // The token count is optional: a missing or null usage or completion_tokens leaves it empty,
  // while one of the wrong type fails the reply.
  if (auto usage = document->find("usage"); usage != document->end() && !usage->is_null()) {
    if (!usage->is_object()) return fail(std::string(kMalformed));
    if (auto count = usage->find("completion_tokens"); count != usage->end() && !count->is_null()) {
      if (!count->is_number_integer()) return fail(std::string(kMalformed));
      // An unsigned value above the int64 maximum, such as 9223372036854775808, would not survive
      // the signed conversion, so it is mapped to empty and refused below.
      tokens = count->is_number_unsigned() && count->get<std::uint64_t>() >
                                                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::optional<std::int64_t>()
                   : count->get<std::int64_t>();
      if (!tokens) return fail(std::string(kMalformed));
    }
  }
  // An empty array passes the loop above, so it has to be caught before front() is called.
  if (choices->empty()) return fail("Local speech server returned no completion choice.");
  const json::Value& first = choices->front();
  const std::string reason = first["finish_reason"].get<std::string>();
  // "length" means the model stopped at max_tokens. Its text is still returned, and finish_reason
  // tells the caller that it may be cut short.
  if (reason != "stop" && reason != "length") return fail("Local speech server returned an unsupported finish reason.");
  // Tested while the count is still signed; the cast to uint64 below would turn -1 into a huge
  // number.
  if (tokens && *tokens < 0) return fail("Local speech server returned an invalid completion token count.");
  SpeechCompletion completion{.text = first["message"]["content"].get<std::string>(), .finish_reason = reason};
  if (tokens) completion.completion_tokens = static_cast<std::uint64_t>(*tokens);
  return completion;
}

Result<SpeechCompletion> request_local_speech_completion(const LocalSpeechServer& server,
                                                         std::span<const float> samples) {
  // Encoding comes first, so a non-finite sample fails the call before anything is sent.
  const std::string wav = MURMLET_TRY(encode_speech_wav(samples));
  std::string body = request_body(wav, samples.size());
  auto reply = platform::loopback_request(*server.http_client, {.url = server.base_url + "/v1/chat/completions",
                                                                .headers = {bearer_authorization(server.api_key)},
                                                                .body = std::move(body),
                                                                .max_reply_bytes = kReplyLimitBytes});
  if (!reply) {
    const platform::LoopbackFailure& failure = reply.error();
    switch (failure.kind) {
      case platform::LoopbackFailureKind::TooLarge: return fail("Local speech response exceeded the size limit.");
      case platform::LoopbackFailureKind::Read: return fail("Cannot read local speech response: " + failure.text);
      default: return fail("Local speech request failed: " + failure.text);
    }
  }
  // Only a 2xx reply is parsed; for another status the message carries the number and not the
  // body.
  if (reply->status < 200 || reply->status > 299) {
    return fail("Local speech server refused the request: HTTP status " + std::to_string(reply->status));
  }
  return parse_local_speech_completion(reply->body);
}

}  // namespace murmlet
