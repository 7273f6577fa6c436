#pragma once

// Shared pieces of the Dropbox provider's tests: a provider on a scripted transport, items, and error
// capture.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.h"
#include "Platform/Sleeper.h"
#include "QuillmereKit/Auth/TokenEndpoint.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Providers/Dropbox/DropboxProvider.h"
#include "tests/support/CloudErrorOf.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/TempDir.h"

namespace qm::testing {

inline CloudAccount dropboxAccount() {
  return CloudAccount{.id = *Uuid::parse("6F1C2A3B-4D5E-4F60-8172-839405A6B7C8"),
                      .provider = ProviderKind::dropbox,
                      .providerUserID = "dbid:1",
                      .email = "ada@example.com",
                      .displayName = "Ada"};
}

inline CloudItem dropboxItem(const std::string& id, const std::optional<std::string>& path, bool isFolder = false) {
  CloudItem item{.accountID = dropboxAccount().id,
                 .provider = ProviderKind::dropbox,
                 .remoteID = id,
                 .isFolder = isFolder,
                 .path = path};
  if (path) item.name = path->substr(path->rfind('/') + 1);
  return item;
}

// A provider whose every request goes to a ScriptedTransport, with a manual clock and recorded sleeps.
// The endpoint table keeps its published defaults.
class ScriptedDropbox : public ::testing::Test {
 protected:
  explicit ScriptedDropbox(std::int64_t largestSingleUpload = DropboxProvider::kLargestSingleUpload,
                           std::int64_t chunkSize = DropboxProvider::kUploadChunkSize)
      : tokens_(std::make_shared<TokenManager>(dropboxAccount().id, ProviderKind::dropbox,
                                               OAuthTokens{.accessToken = "tok-1", .refreshToken = "refresh-1"}, false,
                                               TokenEndpoint(transport_, clock_))),
        provider_(dropboxAccount(), tokens_,
                  DropboxProvider::Options{.transport = transport_,
                                           .sleeper = sleeper_,
                                           .clock = clock_,
                                           .largestSingleUpload = largestSingleUpload,
                                           .uploadChunkSize = chunkSize}) {}

  static constexpr const char* kAPI = "https://api.dropboxapi.com/2/";
  static constexpr const char* kContent = "https://content.dropboxapi.com/2/";

  ScopedEnvironment environment_{nlohmann::json{{"QMDropboxAppKey", "app-key"}}};
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<TokenManager> tokens_;
  DropboxProvider provider_;
};

}  // namespace qm::testing
