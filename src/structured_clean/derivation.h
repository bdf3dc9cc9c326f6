#pragma once
// What the derivations of structured clean share: the run's cancel flag, read where the stage
// says, and the two ways a derivation ends early (an error text or a cancellation).

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "structured_clean/source_scan.h"

namespace murmlet {

// The cleanup run's cancel flag, or in tests any reader that stands for it (one that turns true
// after so many reads). Converts from the flag itself.
struct CancelSource {
  CancelSource(const std::atomic<bool>& flag) : flag(&flag) {}
  explicit CancelSource(std::function<bool()> reads) : reads(std::move(reads)) {}

  const std::atomic<bool>* flag = nullptr;
  std::function<bool()> reads;
};

inline bool cancel_requested(const CancelSource& cancel) {
  if (cancel.flag != nullptr) return cancel.flag->load(std::memory_order_acquire);
  return cancel.reads && cancel.reads();
}

// The token scan of a derivation, reading the cancel flag where the scan does.
inline std::expected<std::vector<ScanToken>, ScanCancelled> scan_tokens_for(std::string_view text,
                                                                            const CancelSource& cancel) {
  if (cancel.flag != nullptr) return scan_source_tokens(text, *cancel.flag);
  return scan_source_tokens(text, std::function<bool()>([&cancel] { return cancel_requested(cancel); }));
}

struct DerivationCancelled {
  friend bool operator==(const DerivationCancelled&, const DerivationCancelled&) = default;
};

using DerivationStop = std::variant<Error, DerivationCancelled>;

template <class T>
using Derived = std::expected<T, DerivationStop>;

inline std::unexpected<DerivationStop> derivation_failed(std::string message) {
  return std::unexpected<DerivationStop>(Error{std::move(message)});
}

inline std::unexpected<DerivationStop> derivation_cancelled() {
  return std::unexpected<DerivationStop>(DerivationCancelled{});
}

}  // namespace murmlet
