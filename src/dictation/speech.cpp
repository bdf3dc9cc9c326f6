#include "dictation/speech.h"

namespace murmlet {

void run_dictation_session(DictationSessionContext context) {
  while (auto command = context.commands.recv()) {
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
