/*
 * Drains the session's commands until a shutdown arrives or recv yields nothing.
 */
#include "speech.h"

namespace murmlet {

void run_dictation_session(DictationSessionContext context) {
  while (auto command = context.commands.recv()) {
    if (std::holds_alternative<DictationShutdown>(*command)) return;
  }
}

}  // namespace murmlet
