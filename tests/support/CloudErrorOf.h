#pragma once

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "QuillmereKit/Model/CloudError.h"

namespace qm::testing {

// The CloudError that `call` throws; a test failure when it throws something else or nothing.
inline std::optional<CloudError> cloudErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CloudError& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "expected a CloudError, got: " << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "expected a CloudError, nothing was thrown";
  return std::nullopt;
}

}  // namespace qm::testing
