#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QuillmereKit/Auth/UrlComponents.h"

namespace qm {

// Sends the user's browser to a page the caller names and waits, without a time-out, until that
// page sends the browser back to a loopback listener on a free port. The round trip is tied to one
// request by a fresh state value that the caller puts into the URL and that must come back
// unchanged. Cancelling the calling task ends the wait with CloudError::authorizationCancelled and
// closes the listener.
class BrowserRoundTrip {
 public:
  using MakeURL = std::function<std::string(std::uint16_t port, const std::string& state)>;
  using Open = std::function<void(const std::string& url)>;

  // Returns every query item of the reply, "state" included, in their order. Throws
  // CloudError::authorizationFailed when the listener cannot be had or the reply's first "state" is
  // missing or differs.
  static std::vector<UrlComponents::QueryItem> perform(const std::string& path, const std::string& doneTitle,
                                                       const std::string& doneMessage, const MakeURL& makeURL,
                                                       const Open& open);
};

}  // namespace qm
