#pragma once
// One visitor out of several handlers, for std::visit over a variant: every alternative needs a
// handler of its own, so a new alternative fails to compile until each visit handles it.

#include <type_traits>

namespace murmlet {

// For a handler that serves several named alternatives alike: still one per alternative, as the
// list names each.
template <class T, class... Alternatives>
concept OneOf = (std::is_same_v<T, Alternatives> || ...);

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace murmlet
