#pragma once
// The raw result of one Qwen3-ASR call, from the local speech server or from a sherpa-onnx
// runtime; some fields are filled on one path only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murmlet {

struct SpeechCompletion {
  std::optional<std::uint64_t> completion_tokens;        // the server's usage, when it reports one
  std::string text;                                      // UTF-8
  std::optional<std::vector<std::string>> token_pieces;  // a sherpa-onnx runtime's token strings
  std::optional<std::string> finish_reason;              // the server's "stop" or "length"
  std::int32_t native_token_count = 0;                   // a sherpa-onnx runtime's token count
};

}  // namespace murmlet
