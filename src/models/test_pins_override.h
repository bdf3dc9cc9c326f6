#pragma once
// Worker processes that tests start need the tests' fixture pins, which a test can only put in
// place in its own process. Test builds (MURMLET_TEST_HOOKS) read them from the file that
// MURMLET_TEST_MODEL_PINS names when the pins are first used; release builds never look.

#include <optional>
#include <string>
#include <string_view>

#include "models/pin_set.h"

namespace murmlet {

inline constexpr std::string_view kTestModelPinsVariable = "MURMLET_TEST_MODEL_PINS";

// Whether this build reads the variable at all.
bool test_pins_override_enabled();

// The pins the variable's file holds; nothing when the build does not read it, the variable is
// unset or the file does not read as a pins document.
std::optional<ModelPins> test_model_pins_override();

// The document that test_model_pins_override reads back as `pins`.
std::string test_model_pins_document(const ModelPins& pins);

}  // namespace murmlet
