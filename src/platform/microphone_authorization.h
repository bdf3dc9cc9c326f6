#pragma once
// Whether this process may capture audio from the microphone, in the words of a capture
// authorisation framework. This system has none: capture needs no grant, and the answer is
// "authorised" (as where the framework's class is missing) unless a test sets another one.

#include <cstdint>

namespace murmlet::platform {

enum class MicrophoneAuthorization : std::uint8_t { NotDetermined, Restricted, Denied, Authorized };

MicrophoneAuthorization microphone_authorization();

// Sets the answer for the rest of the process.
void set_microphone_authorization(MicrophoneAuthorization answer);

}  // namespace murmlet::platform
