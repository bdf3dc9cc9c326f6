#pragma once
// The message of a failure, or "" for a success, for assertions that name the failure expected.
#include <string>

#include "base/result.h"

namespace murmlet::testing {

template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "" : result.error().message;
}

}  // namespace murmlet::testing
