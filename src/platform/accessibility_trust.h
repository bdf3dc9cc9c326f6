#pragma once
// Whether this process may synthesise input (the paste keystroke). Under X11 synthetic input
// needs no grant, so the answer is "trusted" unless a test sets another one. Asking never shows
// a prompt.

namespace murmlet {

bool accessibility_trusted();

// Sets the answer for the rest of the process.
void set_accessibility_trusted(bool trusted);

}  // namespace murmlet
