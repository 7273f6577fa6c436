#include "QuillmereKit/Auth/BrowserRoundTrip.h"

#include <algorithm>
#include <stdexcept>

#include "QuillmereKit/Auth/LoopbackRedirectServer.h"
#include "QuillmereKit/Auth/PKCE.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {

std::vector<UrlComponents::QueryItem> BrowserRoundTrip::perform(const std::string& path, const std::string& doneTitle,
                                                                const std::string& doneMessage,
                                                                const MakeURL& makeURL, const Open& open) {
  LoopbackRedirectServer server(0, path, doneTitle, doneMessage);
  server.start();
  const auto port = server.port();
  if (!port || *port == 0) {
    server.stop();
    throw CloudError::authorizationFailed("Couldn't listen for the browser's reply.");
  }
  const std::string state = PKCE::randomState();
  // Only the reply to this request counts; any other request to the path is ignored.
  server.expectState(state);
  open(makeURL(*port, state));

  auto items = server.waitForCallback().queryItems();
  const auto found = std::find_if(items.begin(), items.end(), [](const auto& item) { return item.name == "state"; });
  if (found == items.end() || found->value != state) {
    throw CloudError::authorizationFailed("The browser's reply didn't match this request.");
  }
  return items;
}

}  // namespace qm
