/*
 * Compiles a pattern, JIT included where possible, and rewrites a subject with it through
 * pcre2_substitute, which runs a second time only when the first output buffer was too small.
 */
#include "written_form/patterns.h"

#include "base/fatal.h"

namespace murmlet {

pcre2_code* compile_fixed_pattern(const char* pattern, PatternClasses classes) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  const std::uint32_t options = PCRE2_UTF | (classes == PatternClasses::Unicode ? PCRE2_UCP : 0);
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
  if (code == nullptr) end_process_after_fault("written-form regex");
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

std::string substitute_pattern(const pcre2_code* pattern, const std::string& subject, std::string_view replacement,
                               bool global) {
  std::string out(subject.size() * 2 + 64, '\0');
  PCRE2_SIZE length = out.size();
  // With OVERFLOW_LENGTH a run that lacks room stores the needed length, terminating zero
  // included, in `length`; without it the second run could not size the buffer.
  const std::uint32_t options = PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | (global ? PCRE2_SUBSTITUTE_GLOBAL : 0);
  auto run = [&] {
    return pcre2_substitute(pattern, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, nullptr,
                            nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  };
  int result = run();
  if (result == PCRE2_ERROR_NOMEMORY) {
    // Too small: the first run told the length it needs.
    out.resize(length);
    length = out.size();
    result = run();
  }
  // Negative is an error, for example a subject that is not valid UTF-8; zero only means nothing
  // matched.
  if (result < 0) return subject;
  out.resize(length);
  return out;
}

}  // namespace murmlet
