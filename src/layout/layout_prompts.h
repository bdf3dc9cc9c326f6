#pragma once
// The fixed prompts of smart layout: the classification prompt that asks for one class letter,
// the base layout prompt with each class's instructions and constraints, and the sentence that
// names the application the text goes to.

#include <optional>
#include <string>
#include <string_view>

namespace murmlet::layout {

// The 27 lines of the classification prompt, joined by CR LF.
std::string layout_classification_prompt();

// The one-line base of every layout prompt.
std::string_view base_layout_prompt();

// A line feed and the sentence that asks for the natural layout of the application `hint` names.
std::string layout_hint_sentence(std::string_view hint);

// The instructions and constraints of class B to F, their lines joined by line feeds; none for
// any other letter.
std::optional<std::string> layout_class_instructions(char layout_class);
std::optional<std::string> layout_class_constraints(char layout_class);

// The classification prompt, with the hint sentence when there is a hint.
std::string classification_system_prompt(const std::optional<std::string>& hint);

// The layout system prompt of class B to F: the base prompt, two line feeds, the class
// instructions, two line feeds, "Additional constraints:", a line feed and the class
// constraints, then the hint sentence when there is a hint.
std::optional<std::string> layout_instructions(char layout_class, const std::optional<std::string>& hint);

}  // namespace murmlet::layout
