/*
 * Rethrows the held exception, which must not be null, to pick its text by type.
 */
#include "Platform/ErrorText.h"

namespace qm {

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace qm
