#pragma once

// A fake Microsoft Graph v1.0 service for the signed-in user's own OneDrive, following Graph's
// published behaviour rather than any client's expectations. It runs three servers on 127.0.0.1:
//
//   api      "/v1.0/..." with bearer-token checks: /me, /me/drive, items by id and by path, children,
//            search, create, rename, move, delete, copy, simple uploads, upload sessions, delta.
//   content  the second origin: pre-authenticated download links, upload-session URLs and copy
//            monitors. These carry their own authorisation; a request that brings an Authorization
//            header anyway is refused with 401 and remembered (authorizationSeenOffApi()).
//   foreign  a third origin that serves the same routes as both of the others. Page and delta links
//            can be pointed at it (setLinkOrigin) to check that a client never sends its token to a
//            link it did not configure; every request it receives is recorded.
//
// The store is in memory and can be seeded before or while the servers run; everything is guarded by
// one mutex, so tests may inspect and change it from any thread. Time is a counter that moves one
// second per change, so dates are deterministic. Faults can be injected per origin.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QuillmereDemoCloud/Fakes/FakeHttpServer.h"
#include "QuillmereDemoCloud/Fakes/Fault.h"

namespace qm::testing {

class FakeGraph {
 public:
  enum class Origin { api, content, foreign };

  struct Options {
    std::string accessToken = "graph-access-token";
    std::int64_t quotaTotal = 5'000'000'000;
    // The simple-upload limit of a PUT to ".../content" (the service answers 413 above it).
    std::int64_t simpleUploadLimit = 250'000'000;
    int defaultPageSize = 200;
    // How many monitor polls answer "inProgress" before a copy reports "completed".
    int copyPollsBeforeCompletion = 1;
  };

  // One item of the store as the fake holds it.
  struct Entry {
    std::string id;
    std::string name;
    std::string parentID;  // empty for the root
    bool isFolder = false;
    bool deleted = false;
    std::optional<std::string> packageType;
    std::string mimeType;
    std::string content;
  };

  // Faults hit the requests of one origin (`match.route` is set to it by injectFault): statuses such as
  // 401, 429/503 with a Retry-After, 5xx (a Graph error body when `body` is empty), truncated and slow
  // bodies; on download links also the range faults.
  using Fault = qm::testing::Fault;

  FakeGraph();
  explicit FakeGraph(Options options);
  ~FakeGraph();
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  void start();
  void stop();

  // "http://127.0.0.1:<port>/v1.0": the Graph base URL to configure in the client.
  std::string apiBaseURL() const;
  std::string apiOrigin() const;
  std::string contentOrigin() const;
  std::string foreignOrigin() const;

  // --- The store ---------------------------------------------------------------------------------
  std::string rootID() const;
  std::string driveID() const;
  std::string addFolder(const std::string& parentID, const std::string& name);
  std::string addFile(const std::string& parentID, const std::string& name, std::string content,
                      std::string mimeType = "application/octet-stream");
  // A OneNote notebook or other package: no downloadable content.
  std::string addPackage(const std::string& parentID, const std::string& name, std::string type = "oneNote");
  // Changes made "elsewhere" (another device), reported through the delta feed.
  void renameItem(const std::string& id, const std::string& name);
  void moveItem(const std::string& id, const std::string& parentID);
  void replaceContent(const std::string& id, std::string content);
  void deleteItem(const std::string& id);
  std::optional<Entry> entry(const std::string& id) const;
  // The live child of that name (compared without regard to ASCII case), if any.
  std::optional<Entry> child(const std::string& parentID, const std::string& name) const;
  std::vector<Entry> children(const std::string& parentID) const;
  void setUser(nlohmann::json me);

  // --- Behaviour -----------------------------------------------------------------------------------
  void setAccessToken(std::string token);
  // Also accepts every bearer token `accepts` approves (tokens of a separate authorization server,
  // as in the local demo). Call before start().
  void setAccessTokenCheck(std::function<bool(const std::string&)> accepts);
  // Where "@odata.nextLink" and "@odata.deltaLink" point (api by default).
  void setLinkOrigin(Origin origin);
  // Every download link handed out so far answers `status` (403, 404 or 410) from now on.
  void expireDownloadLinks(int status = 410);
  // With false, a lookup that names its fields with $select gets no download link (the client must
  // ask again without $select).
  void setDownloadUrlSelectable(bool selectable);
  // Hand out links under "@content.downloadUrl" instead of "@microsoft.graph.downloadUrl".
  void setLegacyDownloadKey(bool legacy);
  // Download links ignore "Range" and answer 200 with the whole file.
  void setIgnoreRange(bool ignore);
  // Every delta token issued so far answers 410 resyncRequired from now on.
  void expireDeltaTokens();
  // With false the delta feed reports every recorded state of an item, so an item may appear more
  // than once (the last occurrence counts), as Graph documents.
  void setDeltaCoalesces(bool coalesces);
  void setDeltaPageSize(int size);
  // The next copy fails in the monitor ("failed" with this message, or without an error when empty).
  void failNextCopy(std::string message);
  // Copies started from now on never leave "inProgress".
  void setCopiesNeverFinish(bool never);
  void setCopyPollsBeforeCompletion(int polls);
  // The next copy's 202 carries no "Location" header.
  void omitNextCopyLocation();
  void setSimpleUploadLimit(std::int64_t bytes);
  void injectFault(Fault fault, Origin origin = Origin::api);
  void clearFaults();

  // --- Observation --------------------------------------------------------------------------------
  std::vector<RecordedRequest> requests(Origin origin) const;
  void clearRequests();
  // The origin's listener, for what every fake server offers (deferNext ...).
  FakeHttpServer& server(Origin origin);
  // True once any request arrived at the content or foreign origin with an Authorization header.
  bool authorizationSeenOffApi() const;
  // Upload sessions ended by a DELETE from the client.
  std::vector<std::string> cancelledUploadSessions() const;
  std::vector<std::string> openUploadSessions() const;
  int monitorPolls() const;

  // The quickXorHash of bytes, as Graph reports it (Base64 of the 20-byte digest).
  static std::string quickXorHash(const std::string& bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm::testing
