/*
 * Keeps one process-wide flag that starts false; the code here can set it but has no way to clear
 * it.
 */
#include "recognition/shared/worker_mode.h"

#include <atomic>

namespace murmlet {
namespace {

std::atomic<bool> inside_worker{false};

}  // namespace

void mark_inside_recognition_worker() { inside_worker.store(true, std::memory_order_release); }

bool inside_recognition_worker() { return inside_worker.load(std::memory_order_acquire); }

}  // namespace murmlet
