#include "base/panic.h"

#include <cstdio>
#include <expected>
#include <optional>
#include <stdexcept>

#include "base/threads.h"

namespace murmlet {

ProcessSlot<PanicHook>& panic_hook_slot() {
  // Never destroyed: a thread may panic while static objects are torn down.
  static auto* slot = new ProcessSlot<PanicHook>(PanicHook(default_panic_hook));
  return *slot;
}

void default_panic_hook(const PanicInfo& info) {
  const std::string_view thread = current_thread_name();
  std::fprintf(stderr, "thread '%.*s' panicked at %.*s:%u: %.*s\n", static_cast<int>(thread.size()), thread.data(),
               static_cast<int>(info.file.size()), info.file.data(), static_cast<unsigned>(info.line),
               static_cast<int>(info.message.size()), info.message.data());
  std::fflush(stderr);
}

std::string_view empty_optional_access_text() {
  static const std::string text = std::bad_optional_access().what();
  return text;
}

std::string_view error_expected_access_text() {
  static const std::string text = std::bad_expected_access<int>(0).what();
  return text;
}

namespace {

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook = panic_hook_slot().get();
  // The hook never fails outward; should it throw, the panic still unwinds as a Panic.
  try {
    if (hook) hook(info);
  } catch (...) {}
}

}  // namespace

void panic(std::string message, std::source_location where) {
  run_panic_hook(PanicInfo{message, where.file_name(), static_cast<std::uint32_t>(where.line())});
  throw Panic(std::move(message));
}

void panic_unreachable(std::source_location where) { panic(std::string(kUnreachable), where); }

void panic_index_out_of_bounds(std::size_t length, std::size_t index, std::source_location where) {
  panic(std::string(kIndexOutOfBounds) + ": the len is " + std::to_string(length) + " but the index is " +
            std::to_string(index),
        where);
}

void report_escaped_exception(std::exception_ptr fault) {
  if (!fault) return;
  std::string message;
  try {
    std::rethrow_exception(fault);
  } catch (const Panic&) {
    return;
  } catch (const std::bad_optional_access&) {
    message = empty_optional_access_text();
  } catch (const std::bad_expected_access<void>&) {
    message = error_expected_access_text();
  } catch (const std::out_of_range&) {
    message = kIndexOutOfBounds;
  } catch (const std::exception& other) {
    message = other.what();
  } catch (...) {
    // Not an exception with a text: the hook records the fixed summary for an unknown message.
  }
  run_panic_hook(PanicInfo{message, "unknown", 0});
}

}  // namespace murmlet
