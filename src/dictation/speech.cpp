#include "dictation/speech.h"

namespace murmlet {

void run_dictation_session(DictationSessionContext context) {
  while (auto command = context.commands.recv()) {
    if (auto* start = std::get_if<DictationStart>(&*command)) {
      // Recognition does not run here yet: the session leaves the slot and its start is
      // released, which stops its capture, backlog and pre-warm.
      if (auto slot = lock(*context.session); slot && (*slot)->has_value() && (**slot)->session == start->session) {
        (*slot)->reset();
      }
      continue;
    }
    if (std::holds_alternative<DictationShutdown>(*command)) {
      {
        std::scoped_lock hold(context.shutdown_ack->mutex);
        context.shutdown_ack->acknowledged = true;
      }
      context.shutdown_ack->acknowledged_changed.notify_all();
      return;
    }
  }
}

}  // namespace murmlet
