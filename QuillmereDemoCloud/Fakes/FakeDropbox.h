#pragma once

// A fake Dropbox API v2 service on 127.0.0.1, following the service's published wire behaviour:
//
//   - RPC routes ("/2/<route>") on one listener: JSON arguments in the body, JSON replies, 409 route
//     errors with "error_summary" and a tagged "error", 400 with a plain-text body for malformed
//     calls (bad JSON, a wrong Content-Type, an unknown or mistyped field), 401 for a missing, bad
//     or expired bearer token. The token endpoint "/oauth2/token" lives on the same listener.
//   - Content routes on a second listener: the argument travels in the "Dropbox-API-Arg" header,
//     which must be header-safe ASCII; "files/download" answers with the bytes and the metadata in
//     "Dropbox-API-Result", and refuses any Content-Type and any body.
//   - Temporary links on a third origin: fetched without a bearer token (one that carries it is
//     refused, so a leaked token shows up in tests), 206 for a range, 416 past the end, 410 once
//     expired.
//
// The store is an in-memory tree of files and folders, addressed by case-insensitive path or by id,
// with a change journal behind list-folder cursors (deleted entries included), upload sessions that
// check offsets, and "content_hash" computed as the service does. Faults can be injected per route.
//
// It can serve a local demo as well as tests: start(), seed it, point the endpoint table at it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereDemoCloud/Fakes/FakeHttpServer.h"
#include "QuillmereDemoCloud/Fakes/Fault.h"

namespace qm::testing {

class FakeDropbox {
 public:
  struct Options {
    // The largest body of one upload request ("payload_too_large" beyond it).
    std::int64_t maxRequestBody = 150LL * 1024 * 1024;
    // How long a temporary link works.
    std::chrono::seconds linkLifetime = std::chrono::hours(4);
    // The allocation reported by "users/get_space_usage".
    std::int64_t allocated = 2LL * 1024 * 1024 * 1024;
    std::string accountID = "dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc";
    std::string email = "ada@example.com";
    std::string displayName = "Ada Lovelace";
    // The tokens the service starts with. The access token is valid until it is expired or
    // replaced by a refresh.
    std::string accessToken = "fake-dropbox-access-1";
    std::string refreshToken = "fake-dropbox-refresh";
    // Connections kept open between requests, as the service does (for benchmarks that count them);
    // by default each reply closes its connection, as FakeHttpServer explains.
    bool keepAlive = false;
  };

  // Faults name their route in `match.route`: "files/list_folder", "files/download",
  // "files/upload_session/append_v2", "oauth2/token", "link" (temporary links), ...; empty matches every
  // request. A status fault's empty body gives the service's usual body for the status (an
  // "expired_access_token" error for 401, "too_many_requests" for 429, plain text otherwise); a body
  // that starts with "{" is sent as JSON, any other as plain text.
  using Fault = qm::testing::Fault;

  // One file or folder of the store.
  struct Entry {
    std::string id;
    std::string name;
    std::string pathDisplay;
    bool isFolder = false;
    std::string content;  // files only
    std::string rev;      // files only
    std::string contentHash;
  };

  FakeDropbox();
  explicit FakeDropbox(Options options);
  ~FakeDropbox();
  FakeDropbox(const FakeDropbox&) = delete;
  FakeDropbox& operator=(const FakeDropbox&) = delete;

  void start();
  void stop();

  // "http://127.0.0.1:<port>" of each listener, without a trailing slash.
  std::string apiBaseURL() const;
  std::string contentBaseURL() const;
  std::string linkBaseURL() const;

  // Seeding and changes made "on another device". Missing parent folders are created. Each change
  // enters the change journal. Paths are display paths ("/Docs/a.txt"); the id is returned.
  std::string addFolder(std::string_view path);
  std::string addFile(std::string_view path, std::string content);
  void removeItem(std::string_view path);
  void moveItem(std::string_view from, std::string_view to);

  // The entry at a path (any letter case), or by id ("id:...").
  std::optional<Entry> entry(std::string_view pathOrID) const;
  // Every entry, parents before children.
  std::vector<Entry> entries() const;

  // Tokens. expireAccessToken() makes the current token answer 401 "expired_access_token" until a
  // refresh issues a new one.
  std::string accessToken() const;
  void expireAccessToken();
  int refreshCount() const;

  // Hands "/oauth2/token" to `tokenEndpoint` instead of the built-in refresh-only endpoint, and
  // accepts every bearer token `accepts` approves besides its own: a service whose tokens come from
  // a separate authorization server (FakeOAuthServer::serveDropboxToken), as in the local demo.
  // Call before start().
  void useTokenService(httplib::Server::Handler tokenEndpoint, std::function<bool(const std::string&)> accepts);

  void injectFault(Fault fault);
  // Every cursor issued so far answers "reset" from now on.
  void resetCursors();
  // Every temporary link issued so far answers 410 from now on.
  void expireLinks();
  int linksIssued() const;
  // Upload sessions started so far.
  int sessionsStarted() const;

  // Requests received, per listener, in arrival order.
  std::vector<RecordedRequest> apiRequests() const { return api_.requests(); }
  std::vector<RecordedRequest> contentRequests() const { return content_.requests(); }
  std::vector<RecordedRequest> linkRequests() const { return links_.requests(); }
  void clearRequests();
  // The content host's listener, for what every fake server offers (deferNext ...).
  FakeHttpServer& contentServer() { return content_; }

  // The service's content hash: SHA-256 of the concatenated SHA-256 digests of 4 MiB blocks, as
  // lower-case hex.
  static std::string contentHash(std::string_view data);

  // The service's state; defined in the source file only.
  struct State;

 private:
  void installRoutes();

  // The state outlives the listeners: they are stopped before it goes.
  std::unique_ptr<State> state_;
  FakeHttpServer api_;
  FakeHttpServer content_;
  FakeHttpServer links_;
};

}  // namespace qm::testing
