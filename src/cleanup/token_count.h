#pragma once
// How many tokens the running local text server counts in a text, so that a model pass can keep
// each request inside the model's small context. Every request is bounded in what it sends, what
// it reads back and how long it waits; a caller that needs a number anyway estimates on failure.

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "text_runtime/local_text_server.h"

namespace murmlet::cleanup {

inline constexpr std::size_t kTokenizeInputLimitBytes = 32 * 1024;
inline constexpr std::size_t kTokenizeReplyLimitBytes = 1024 * 1024;

// POSTs the text to the server's /tokenize with its key, through its own client, and answers the
// length of the reply's "tokens" array. A text over 32 KiB is refused before any request; the
// request has 750 ms and its reply at most 1 MiB.
Result<std::size_t> count_text_tokens(const LocalTextServer& server, std::string_view text);

}  // namespace murmlet::cleanup
