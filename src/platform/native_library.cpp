#include "platform/native_library.h"

#include <dlfcn.h>
#include <link.h>

#include <optional>

namespace murmlet::platform {
namespace {

// A NUL-terminated copy of `bytes`, or the error for a NUL byte inside. Bytes that already end
// with their only NUL are used as they are.
BindResult<std::string> c_string(std::string_view bytes) {
  const auto first_nul = bytes.find('\0');
  if (first_nul == std::string_view::npos) return std::string(bytes);
  if (first_nul == bytes.size() - 1) return std::string(bytes.substr(0, first_nul));
  if (bytes.back() == '\0') {
    return std::unexpected(NativeBindError{NativeBindFailure::c_string, std::string(kNulBeforeTrailingNulText)});
  }
  return std::unexpected(NativeBindError{NativeBindFailure::c_string, std::string(kNulInsideText)});
}

std::optional<std::string> loader_error() {
  const char* text = ::dlerror();
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

#if defined(__SANITIZE_ADDRESS__)
// The SONAME a loaded library was linked with, which a copy under another file name keeps.
std::string_view loaded_soname(const link_map& map) {
  const char* strings = nullptr;
  std::optional<ElfW(Xword)> soname;
  for (const ElfW(Dyn)* entry = map.l_ld; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_STRTAB) {
      // The loader has relocated this address on x86-64; elsewhere it may still be an offset.
      ElfW(Addr) address = entry->d_un.d_ptr;
      if (address < map.l_addr) address += map.l_addr;
      strings = reinterpret_cast<const char*>(address);
    }
    if (entry->d_tag == DT_SONAME) soname = entry->d_un.d_val;
  }
  if (strings == nullptr || !soname) return {};
  return strings + *soname;
}

// LeakSanitizer scans a library's globals only while the library is loaded: once ONNX Runtime or
// sherpa-onnx has been closed, what it keeps for its lifetime (the registries its constructors
// fill as it loads) is reported as leaked, under no module name. In sanitized builds these two
// runtimes stay loaded once opened, known by their SONAME so that a stand-in installed under
// the same file name is still closed (and can be replaced); every other library is closed as
// usual.
bool held_open_for_leak_checks(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  const std::string_view soname = loaded_soname(*map);
  return soname.starts_with("libonnxruntime.so") || soname.starts_with("libsherpa-onnx-c-api.so");
}
#endif

}  // namespace

void NativeLibraryHandleCloser::operator()(void* handle) const {
  if (handle == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
  if (held_open_for_leak_checks(handle)) return;
#endif
  ::dlclose(handle);
}

BindResult<NativeLibrary> open_native_library(std::string_view path) {
  auto text = c_string(path);
  if (!text) return std::unexpected(std::move(text).error());
  ::dlerror();
  void* handle = ::dlopen(text->c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(
        NativeBindError{NativeBindFailure::open, loader_error().value_or(std::string(kOpenFailedWithoutText))});
  }
  NativeLibrary library;
  library.handle.reset(handle);
  return library;
}

BindResult<void*> bind_native_symbol(const NativeLibrary& library, std::string_view name) {
  auto text = c_string(name);
  if (!text) return std::unexpected(std::move(text).error());
  ::dlerror();
  void* address = ::dlsym(library.handle.get(), text->c_str());
  if (address != nullptr) return address;
  if (auto error = loader_error()) return std::unexpected(NativeBindError{NativeBindFailure::symbol, *error});
  return address;
}

BindResult<void*> bind_required_native_symbol(const NativeLibrary& library, std::string_view name) {
  auto address = bind_native_symbol(library, name);
  if (address && *address == nullptr) {
    return std::unexpected(NativeBindError{NativeBindFailure::symbol, std::string(kSymbolFailedWithoutText)});
  }
  return address;
}

std::string format_runtime_load_error(const NativeBindError& error) { return error.text; }

std::expected<std::vector<void*>, MissingNativeSymbol> bind_native_symbols(const NativeLibrary& library,
                                                                           std::span<const std::string_view> names) {
  std::vector<void*> addresses;
  addresses.reserve(names.size());
  for (const auto name : names) {
    auto address = bind_required_native_symbol(library, name);
    if (!address) return std::unexpected(MissingNativeSymbol{name, std::move(address).error()});
    addresses.push_back(*address);
  }
  return addresses;
}

std::string native_library_file_name(std::string_view macos_name) {
  constexpr std::string_view kMacSuffix = ".dylib";
  if (!macos_name.ends_with(kMacSuffix)) return std::string(macos_name);
  return std::string(macos_name.substr(0, macos_name.size() - kMacSuffix.size())) + ".so";
}

bool is_native_library_file_name(std::string_view name) { return name.ends_with(".so"); }

}  // namespace murmlet::platform
