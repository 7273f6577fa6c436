#include "QuillmereKit/State/ProgramLifetime.h"

#include <openssl/crypto.h>

#include "Platform/Task.h"
#include "QuillmereKit/State/SharedEnvironment.h"

namespace qm {

ProgramLifetime::ProgramLifetime() {
  // Only the first initialisation decides whether the exit handler is registered.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

ProgramLifetime::~ProgramLifetime() {
  SharedEnvironment::stopObserving();
  TaskPool::shared().end();
}

}  // namespace qm
