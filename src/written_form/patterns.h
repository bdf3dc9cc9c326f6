#pragma once
// The fixed regular expressions of the written-form grammars: compiled once, shared read-only by
// every thread, and the one substitution they are applied with.

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <string>
#include <string_view>

namespace murmlet {

// What \d, \w and \b see: Unicode classes, or only ASCII digits and letters.
enum class PatternClasses { Unicode, Ascii };

// A pattern of the program's own text: one that does not compile ends the process. JIT-compiled
// where the JIT is available; the interpreter gives the same matches.
pcre2_code* compile_fixed_pattern(const char* pattern, PatternClasses classes = PatternClasses::Unicode);

// Every match of `pattern` in the UTF-8 `subject` replaced (only the first unless `global`); the
// subject unchanged on any failure.
std::string substitute_pattern(const pcre2_code* pattern, const std::string& subject, std::string_view replacement,
                               bool global = true);

}  // namespace murmlet
