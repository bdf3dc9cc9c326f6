#pragma once
// Panics: the program's way to stop a thread's work on a broken invariant (an index past the end,
// an overflow, a divisor of zero, code that must be unreachable). `panic` runs the process-wide
// panic hook at the site, while the stack still shows where it happened, then throws `Panic`,
// which unwinds to the boundary of the task, pool job or thread that ran the code. A boundary that
// catches any other exception reports it through `report_escaped_exception`, so a failure that
// was not a panic leaves evidence too.
//
// The hook is the crash monitor's (setup/panic_evidence.h) once set-up has installed it; before
// that, the default hook writes "thread '<name>' panicked at <file>:<line>: <message>" to
// standard error.

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/process_slot.h"

namespace murmlet {

// What the hook is told of one panic. `file` is the source path as the compiler gave it.
struct PanicInfo {
  std::string_view message;
  std::string_view file;
  std::uint32_t line = 0;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook in place; never empty (the default hook until one is installed).
ProcessSlot<PanicHook>& panic_hook_slot();
void default_panic_hook(const PanicInfo& info);

// Thrown by `panic` after the hook has run; the hook is not run again for it at a boundary.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The known texts of broken invariants, the start of the message of each panic below.
inline constexpr std::string_view kIndexOutOfBounds = "index out of bounds";
inline constexpr std::string_view kDivideByZero = "attempt to divide by zero";
inline constexpr std::string_view kAddOverflow = "attempt to add with overflow";
inline constexpr std::string_view kSubtractOverflow = "attempt to subtract with overflow";
inline constexpr std::string_view kMultiplyOverflow = "attempt to multiply with overflow";
inline constexpr std::string_view kAssertEqualFailed = "assertion `left == right` failed";
inline constexpr std::string_view kAssertNotEqualFailed = "assertion `left != right` failed";
inline constexpr std::string_view kUnreachable = "internal error: entered unreachable code";
inline constexpr std::string_view kNotYetImplemented = "not yet implemented";
inline constexpr std::string_view kExplicitPanic = "explicit panic";

// The standard library's own texts for taking the value out of an empty std::optional and out
// of a std::expected that holds an error, as its exceptions word them.
std::string_view empty_optional_access_text();
std::string_view error_expected_access_text();

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());
[[noreturn]] void panic_unreachable(std::source_location where = std::source_location::current());

// `a + b`, `a - b`, `a * b` and `a / b` of one integer type, or a panic instead of overflow or a
// division by zero.
template <class T>
requires std::is_integral_v<T> T checked_add(T a, T b, std::source_location where = std::source_location::current()) {
  T sum{};
  if (__builtin_add_overflow(a, b, &sum)) panic(std::string(kAddOverflow), where);
  return sum;
}
template <class T>
requires std::is_integral_v<T> T checked_subtract(T a, T b,
                                                  std::source_location where = std::source_location::current()) {
  T difference{};
  if (__builtin_sub_overflow(a, b, &difference)) panic(std::string(kSubtractOverflow), where);
  return difference;
}
template <class T>
requires std::is_integral_v<T> T checked_multiply(T a, T b,
                                                  std::source_location where = std::source_location::current()) {
  T product{};
  if (__builtin_mul_overflow(a, b, &product)) panic(std::string(kMultiplyOverflow), where);
  return product;
}
template <class T>
requires std::is_integral_v<T> T checked_divide(T a, T b,
                                                std::source_location where = std::source_location::current()) {
  if (b == 0) panic(std::string(kDivideByZero), where);
  if constexpr (std::is_signed_v<T>) {
    // The one quotient that does not fit: the most negative value divided by -1.
    if (a == std::numeric_limits<T>::min() && b == -1) panic("attempt to divide with overflow", where);
  }
  return a / b;
}

// The element at `index`, or a panic naming the length and the index.
[[noreturn]] void panic_index_out_of_bounds(std::size_t length, std::size_t index, std::source_location where);
template <class Container>
decltype(auto) checked_at(Container& container, std::size_t index,
                          std::source_location where = std::source_location::current()) {
  if (index >= container.size()) panic_index_out_of_bounds(container.size(), index, where);
  return container[index];
}

// A panic when `left` and `right` differ.
template <class T, class U>
void assert_equal(const T& left, const U& right, std::source_location where = std::source_location::current()) {
  if (!(left == right)) panic(std::string(kAssertEqualFailed), where);
}

// For the boundary of a task, a pool job or a thread that caught `fault`: runs the hook with the
// exception's message at an unknown location, unless it is a Panic, whose hook already ran. An
// empty std::optional or std::expected and std::out_of_range are told by the known texts.
void report_escaped_exception(std::exception_ptr fault);

}  // namespace murmlet
