#pragma once

// A fake Google Drive (REST API v3) on 127.0.0.1, following the service's published behaviour rather
// than what our client expects:
//   - int64 fields ("size", "version", quota numbers) are JSON strings;
//   - "fields" is a partial-response selector: only what it names comes back (a listing that does not
//     ask for "nextPageToken" does not get it), and an unknown field is a 400;
//   - files.list returns trashed items unless the query says "trashed = false";
//   - "q" is parsed strictly: a malformed query or a wrongly escaped literal is a 400;
//   - every item has at most one parent;
//   - resumable uploads (session on "Location", PUT in one piece or in chunks, 308/200/201);
//   - ids made by files.generateIds, taken by a new file's "id" and refused (409) once in use;
//   - ranged media GETs (206 with Content-Range, 416 past the end, 200 without Range);
//   - export of Google Workspace documents;
//   - the changes feed with start page tokens;
//   - the error body {"error": {"code", "message", "errors": [{"domain", "reason", "message"}]}}.
//
// The account is seen through the per-file scope: items seeded with `appVisible` false exist (they
// can be parents) but are invisible to every request, as for an app that did not create them.
//
// Faults are injected per route (see Route). The fake keeps everything in memory and can be seeded
// and inspected directly, so it can also run on its own as a local demo service.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QuillmereDemoCloud/Fakes/FakeHttpServer.h"
#include "QuillmereDemoCloud/Fakes/FaultPlan.h"

namespace qm::testing {

class FakeGoogleDrive : public FakeHttpServer {
 public:
  static constexpr const char* kFolderMimeType = "application/vnd.google-apps.folder";
  static constexpr const char* kRootID = "0AFakeRootFolderIdPk9VA";

  struct File {
    std::string id;  // assigned when empty
    std::string name;
    std::string mimeType = "application/octet-stream";
    std::vector<std::string> parents;  // "root" is accepted and stored as the root's real id
    std::string content;               // bytes of a blob file
    std::string exportContent;         // what an export of a Workspace document returns
    bool explicitlyTrashed = false;
    bool starred = false;
    bool ownedByMe = true;
    bool appVisible = true;  // visible to the per-file scope
    std::string createdTime;  // RFC 3339; now when empty
    std::string modifiedTime;
    std::optional<std::string> viewedByMeTime;
    std::int64_t version = 1;

    bool isFolder() const { return mimeType == kFolderMimeType; }
    bool isWorkspaceDocument() const;
  };

  struct About {
    std::string displayName = "Test User";
    std::string emailAddress = "test.user@example.com";
    std::string permissionId = "04614727358209375421";
    std::optional<std::int64_t> limit = 16106127360;
    std::optional<std::int64_t> usage;  // the sum of the content sizes when absent
  };

  // The routes that faults attach to.
  enum class Route {
    aboutGet,
    filesList,
    filesGet,     // metadata of one item (files/root included)
    filesMedia,   // alt=media
    filesExport,
    filesCreate,
    filesUpdate,
    filesCopy,
    filesDelete,
    changesStartPageToken,
    changesList,
    uploadStart,  // the session request (POST or PATCH on /upload/drive/v3/files)
    uploadPut,    // a request to the session address
    filesGenerateIds,
  };

  // A fault added for a route hits only that route's requests; `match.item` narrows it to requests
  // naming that file id in their path. A status fault with no body answers with the service's error
  // body for the status (see errorBody).
  using Fault = qm::testing::Fault;

  // Where the session request's "Location" points.
  enum class UploadLocation {
    own,      // this server (the normal case)
    decoy,    // a second listener on another port, which records what it receives
    omitted,  // no "Location" header
    custom,   // the text given to setUploadLocation
  };

  FakeGoogleDrive();
  ~FakeGoogleDrive() override;

  // Start and stop this server and the decoy listener together.
  void start();
  void stop();

  // --- Access tokens. With no token set, any non-empty bearer token is accepted.
  void setAccessTokens(std::set<std::string> tokens);

  // --- Seeding and inspection (any time, also while serving).
  std::string addFolder(const std::string& name, const std::string& parent = "root", bool appVisible = true);
  std::string addFile(const std::string& name, const std::string& parent, const std::string& content,
                      const std::string& mimeType = "application/octet-stream");
  std::string addFile(File file);
  // Changes an item as another client would (logged in the changes feed).
  void modify(const std::string& id, const std::function<void(File&)>& change);
  // Deletes an item and everything below it for good, as another client would.
  void remove(const std::string& id);
  std::optional<File> file(const std::string& id) const;
  std::vector<File> files() const;
  // Items whose (single) parent is `parent`, in creation order.
  std::vector<File> children(const std::string& parent) const;
  void setAbout(About about);

  // --- Changes feed: every token handed out so far stops working.
  void expireChangeTokens();

  // --- Faults.
  void addFault(Route route, Fault fault);
  void clearFaults();
  // The service's error body: {"error": {"code", "message", "errors": [{"domain", "reason", "message"}]}}.
  static std::string errorBody(int status, const std::string& reason, const std::string& message);
  void setUploadLocation(UploadLocation mode, std::string customText = {});
  // The second listener of UploadLocation::decoy.
  FakeHttpServer& decoy() { return *decoy_; }

  // The number of resumable sessions opened so far.
  int uploadSessionsOpened() const;

 private:
  struct Session;
  struct Reply;

  void installRoutes();
  void installDecoyRoutes();
  void serve(Route route, const httplib::Request& request, httplib::Response& response,
             const std::function<Reply(const httplib::Request&, const std::optional<Fault>&)>& logic);
  bool authorized(const httplib::Request& request) const;

  Reply handleAbout(const httplib::Request& request);
  Reply handleList(const httplib::Request& request);
  Reply handleGet(const httplib::Request& request, const std::string& id, const std::optional<Fault>& fault,
                  httplib::Response& response);
  Reply handleExport(const httplib::Request& request, const std::string& id);
  Reply handleCreate(const httplib::Request& request);
  Reply handleUpdate(const httplib::Request& request, const std::string& id);
  Reply handleCopy(const httplib::Request& request, const std::string& id);
  Reply handleDelete(const std::string& id);
  Reply handleStartPageToken();
  Reply handleChanges(const httplib::Request& request);
  Reply handleUploadStart(const httplib::Request& request, const std::optional<std::string>& id);
  Reply handleUploadPut(const httplib::Request& request);
  Reply handleGenerateIds(const httplib::Request& request);
  // Why a new file may not take the "id" its metadata asks for; nothing when it may (or asks none).
  std::optional<Reply> refusedID(const nlohmann::json& metadata) const;

  // Callers hold mutex_.
  std::string resolveID(const std::string& id) const;
  File* visibleFile(const std::string& id);
  bool isTrashed(const File& file) const;
  bool isBelow(const std::string& id, const std::string& ancestor) const;
  std::string newID();
  void logChange(const std::string& id);
  void logChangeWithDescendants(const std::string& id);
  void removeLocked(const std::string& id);
  // Puts `updated` in the place of `current`, keeping the indexes and the quota totals in step.
  void replaceLocked(File& current, File updated);
  // The content bytes of the item and everything below it that are in the trash.
  std::int64_t trashedBytesBelow(const std::string& id) const;
  // The item and everything below it, in creation order.
  std::vector<std::string> subtree(const std::string& id) const;
  void indexChild(const File& file);
  void unindexChild(const File& file);
  nlohmann::json fileJSON(const File& file) const;
  std::string insert(File file);
  std::optional<Reply> checkParents(std::vector<std::string>& parents);

  // Computed once per content: every change of content drops the item's entry.
  struct Digests {
    std::string md5;
    std::string sha1;
    std::string sha256;
  };

  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  mutable std::map<std::string, Digests> digests_;
  std::map<std::int64_t, std::string> order_;  // ids by creation
  std::map<std::string, std::int64_t> created_;  // the place of each id in order_
  std::int64_t nextCreated_ = 0;
  // Each folder's children by creation, so listing one folder reads only its own children.
  std::map<std::string, std::map<std::int64_t, std::string>> childrenByParent_;
  std::int64_t nextID_ = 1;
  std::set<std::string> tokens_;
  About about_;
  // The storage quota's figures, kept as items change so about.get does not walk the drive.
  std::int64_t contentBytes_ = 0;
  std::int64_t trashedBytes_ = 0;
  // (sequence number, file id), in rising sequence: a page token finds its place by bisection.
  std::vector<std::pair<std::int64_t, std::string>> changeLog_;
  std::int64_t nextChange_ = 1;
  std::int64_t oldestValidChange_ = 1;
  FaultPlan faults_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  int sessionsOpened_ = 0;
  std::set<std::string> generatedIDs_;
  UploadLocation uploadLocation_ = UploadLocation::own;
  std::string customLocation_;
  std::unique_ptr<FakeHttpServer> decoy_;
};

}  // namespace qm::testing
