#pragma once
// What the rule modules share: fixed word lists checked at compile time, a lookup in them, and
// one ask of an optional interrupt check.

#include <algorithm>
#include <array>
#include <string_view>

#include "cleanup/source_words.h"

namespace murmlet::cleanup {

// A list written shorter than its declared size would hold empty words.
template <std::size_t N>
constexpr bool every_entry_written(const std::array<std::string_view, N>& list) {
  for (std::string_view word : list) {
    if (word.empty()) return false;
  }
  return true;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

// No check asks nothing.
inline Result<void> ask_interrupt(const InterruptCheck& interrupt) {
  if (!interrupt) return ok();
  return interrupt();
}

}  // namespace murmlet::cleanup
