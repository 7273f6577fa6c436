#pragma once

#include <functional>
#include <memory>

#include "Platform/Http/HttpTransport.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Model/CloudAccount.h"
#include "QuillmereKit/Model/CloudProvider.h"

namespace qm {

// The one place where a provider is made for an account. Every call makes a new provider with its
// own HTTP client and link cache over the process-wide HTTP session and the caller's TokenManager,
// which all providers of the account share so that one refresh serves them all. No I/O, no lock:
// callers may hold their own lock while calling it.
class ProviderFactory {
 public:
  // How the volume and the replicated-item front end obtain providers; tests substitute their own.
  using Maker = std::function<std::shared_ptr<CloudProvider>(const CloudAccount&, std::shared_ptr<TokenManager>)>;

  static std::shared_ptr<CloudProvider> make(const CloudAccount& account, std::shared_ptr<TokenManager> tokens);
  // The same, with the provider's requests sent through `transport` instead of the process-wide
  // session (tests slow or watch a real provider's requests this way).
  static std::shared_ptr<CloudProvider> make(const CloudAccount& account, std::shared_ptr<TokenManager> tokens,
                                             std::shared_ptr<HttpTransport> transport);
  static Maker defaultMaker() {
    return [](const CloudAccount& account, std::shared_ptr<TokenManager> tokens) {
      return make(account, std::move(tokens));
    };
  }
};

}  // namespace qm
