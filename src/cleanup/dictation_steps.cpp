/*
 * Runs the filled entries of one process-wide table over a cleaned document, so layout works on
 * what proofreading left.
 */
#include "cleanup/dictation_steps.h"

namespace murmlet::cleanup {

ProcessSlot<DictationStepTable>& dictation_step_table() {
  static ProcessSlot<DictationStepTable> slot;
  return slot;
}

void run_dictation_steps(const std::filesystem::path& models_folder, const DictationStepInputs& inputs,
                         CleanupDocument& document) {
  // Copied once, so both steps come from the same table.
  const DictationStepTable table = dictation_step_table().get();
  if (table.proofread) table.proofread(inputs, document);
  if (table.layout) table.layout(models_folder, inputs, document);
}

}  // namespace murmlet::cleanup
