#pragma once
// Whether this process is a recognition worker. The worker entry sets it once before it builds
// its engine; the recognizer factory refuses to build an engine anywhere else, and an engine that
// starts a helper process ties that helper to the worker's life only when it is set.

namespace murmlet {

void mark_inside_recognition_worker();
bool inside_recognition_worker();

}  // namespace murmlet
