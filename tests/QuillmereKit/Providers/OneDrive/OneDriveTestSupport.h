#pragma once

// Shared pieces of the OneDrive provider's tests: a provider on a scripted transport, items, Graph
// JSON, and error capture.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Clock.h"
#include "Platform/Sleeper.h"
#include "QuillmereKit/Auth/TokenEndpoint.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Providers/OneDrive/OneDriveProvider.h"
#include "tests/support/CloudErrorOf.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/TempDir.h"

namespace qm::testing {

inline CloudAccount oneDriveAccount() {
  return CloudAccount{.id = *Uuid::parse("0D1E2F30-4152-4637-8899-AABBCCDDEEFF"),
                      .provider = ProviderKind::oneDrive,
                      .providerUserID = "6f2e4d10c91d9d3d",
                      .email = "avery@example.com",
                      .displayName = "Avery"};
}

inline CloudItem oneDriveItem(const std::string& id, const std::string& name, bool isFolder = false,
                              std::optional<std::string> driveID = std::nullopt) {
  return CloudItem{.accountID = oneDriveAccount().id, .provider = ProviderKind::oneDrive, .remoteID = id,
                   .name = name, .isFolder = isFolder, .driveID = std::move(driveID)};
}

// A drive item as Graph writes it: a file unless `folder`.
inline nlohmann::json graphItem(const std::string& id, const std::string& name, const std::string& parentID,
                                bool folder = false) {
  nlohmann::json item = {{"id", id},
                         {"name", name},
                         {"lastModifiedDateTime", "2024-05-01T10:00:00Z"},
                         {"parentReference", {{"id", parentID}, {"driveId", "d1"}, {"path", "/drive/root:"}}}};
  if (folder) {
    item["folder"] = {{"childCount", 0}};
  } else {
    item["size"] = 3;
    item["file"] = {{"mimeType", "text/plain"}};
  }
  return item;
}

inline nlohmann::json graphPage(nlohmann::json items, std::optional<std::string> next = std::nullopt,
                                std::optional<std::string> delta = std::nullopt) {
  nlohmann::json page = {{"value", std::move(items)}};
  if (next) page["@odata.nextLink"] = *next;
  if (delta) page["@odata.deltaLink"] = *delta;
  return page;
}
// A braced list of items is always an array: taken as one nlohmann::json, a one-element list is a copy
// of its element for clang (an object), an array for g++.
inline nlohmann::json graphPage(std::initializer_list<nlohmann::json> items,
                                std::optional<std::string> next = std::nullopt,
                                std::optional<std::string> delta = std::nullopt) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& item : items) array.push_back(item);
  return graphPage(std::move(array), std::move(next), std::move(delta));
}

// A provider whose every request goes to a ScriptedTransport, with a manual clock and recorded sleeps.
// The endpoint table keeps its published defaults.
class ScriptedOneDrive : public ::testing::Test {
 protected:
  static constexpr const char* kGraph = "https://graph.microsoft.com/v1.0";
  static constexpr const char* kItemSelect =
      "%24select=id%2Cname%2Csize%2ClastModifiedDateTime%2Cfolder%2Cfile%2CparentReference%2CwebUrl%2Cpackage";

  std::string graph(const std::string& rest) const { return kGraph + rest; }
  void replyJson(const nlohmann::json& body, int status = 200, HttpHeaders headers = {}) {
    headers.set("Content-Type", "application/json");
    transport_->reply(status, body.dump(), std::move(headers));
  }

  ScopedEnvironment environment_{nlohmann::json{{"QMMicrosoftClientID", "client-id"}}};
  std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
  std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<TokenManager> tokens_ = std::make_shared<TokenManager>(
      oneDriveAccount().id, ProviderKind::oneDrive, OAuthTokens{.accessToken = "tok-1"}, false,
      TokenEndpoint(transport_, clock_));
  OneDriveProvider provider_{oneDriveAccount(), tokens_,
                             OneDriveProvider::Options{.transport = transport_, .sleeper = sleeper_, .clock = clock_}};
};

}  // namespace qm::testing
