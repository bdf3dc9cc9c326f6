/*
 * Turns argc and argv into process arguments and enters the program with them.
 */
#include "lib/entry.h"

int main(int argc, char** argv) { murmlet::enter_process(murmlet::process_arguments(argc, argv)); }
