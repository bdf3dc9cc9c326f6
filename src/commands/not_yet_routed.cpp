// The names of the doors' lists whose commands have no row in this build yet. The lists' order
// is fixed, so each name keeps its place here; the change that builds a command adds its row with
// these places and takes its line out of this list, and touches no door. Every name has its row
// now, so the list is empty.
#include "commands/command_table.h"

namespace murmlet {

std::span<const NotYetRouted> not_yet_routed_commands() { return {}; }

}  // namespace murmlet
