/*
 * Fixes the what() text at construction: the description if given, else domain and code, as in
 * "NSCocoaErrorDomain error 3072".
 */
#include "Platform/FileProvider/Error.h"

namespace qm::fp {

Error::Error(std::string domain, int code, std::optional<std::string> localizedDescription)
    : domain_(std::move(domain)), code_(code), localizedDescription_(std::move(localizedDescription)) {
  what_ = localizedDescription_ ? *localizedDescription_ : domain_ + " error " + std::to_string(code_);
}

}  // namespace qm::fp
