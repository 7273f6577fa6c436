#pragma once

// The three services' fakes on 127.0.0.1, each as the volume's tests use it through its real provider:
// the fake, the bundle info that points the provider at it, the token it accepts, how a file is put
// there by another device, and where a new file's content lands (the request a test defers, as a
// reply that is lost).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "Platform/Uuid.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereDemoCloud/Fakes/FakeGoogleDrive.h"
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"
#include "QuillmereKit/Model/CloudAccount.h"

namespace qm::fs::testing {

inline CloudAccount serviceAccount(ProviderKind kind) {
  return CloudAccount{
      .id = *Uuid::parse("5A5A5A5A-0000-4000-8000-00000000000" + std::to_string(static_cast<int>(kind))),
      .provider = kind,
      .providerUserID = "u",
      .email = "u@example.com",
      .displayName = "U"};
}

// How many of `requests` are of `method` with a path that is `path` (`exact`) or holds it.
inline std::size_t countRequests(const std::vector<qm::testing::RecordedRequest>& requests, const std::string& method,
                                 const std::string& path, bool exact) {
  std::size_t count = 0;
  for (const auto& request : requests) {
    if (request.method == method && (exact ? request.path == path : request.path.find(path) != std::string::npos)) {
      ++count;
    }
  }
  return count;
}

// The changes to the namespace that the volume sends to a service.
enum class Change { remove, relocate, makeFolder };

// A reply that takes about three seconds, its request handled at once.
inline qm::testing::Fault slowReply() {
  qm::testing::Fault fault;
  fault.kind = qm::testing::Fault::Kind::slowBody;
  fault.pacing = qm::testing::Pacing{.pieceBytes = 8, .pause = std::chrono::milliseconds(60)};
  return fault;
}

struct GoogleDriveService {
  static constexpr ProviderKind kKind = ProviderKind::googleDrive;
  GoogleDriveService() {
    drive.setAccessTokens({"good"});
    drive.start();
  }
  nlohmann::json info() const {
    return {{"QMGoogleClientID", "client-id"}, {"QMServiceEndpoints", {{"googleAPI", drive.baseURL()}}}};
  }
  std::string token() const { return "good"; }
  void seed(const std::string& name, const std::string& bytes) { drive.addFile(name, "root", bytes); }
  // The content request to the session address creates the file.
  qm::testing::FakeHttpServer& contentServer() { return drive; }
  static constexpr const char* kCreateMethod = "PUT";
  static constexpr const char* kCreatePath = "/upload/drive/v3/files";
  // The next request that would create a file is refused, and makes nothing.
  void refuseNextCreate() {
    drive.addFault(qm::testing::FakeGoogleDrive::Route::uploadPut, qm::testing::Fault::withStatus(403));
  }
  // The next request that creates a file does so at once, and its reply then trickles for seconds.
  void slowNextCreateReply() { drive.addFault(qm::testing::FakeGoogleDrive::Route::uploadPut, slowReply()); }
  // The first request of the next upload is refused.
  void refuseNextUploadStep() {
    drive.addFault(qm::testing::FakeGoogleDrive::Route::uploadStart, qm::testing::Fault::withStatus(403));
  }
  // The next folder listing is answered at once, and its reply then trickles for seconds.
  void slowNextListing() { drive.addFault(qm::testing::FakeGoogleDrive::Route::filesList, slowReply()); }
  // Folder listings the service has answered (or begun to).
  std::size_t listings() const { return countRequests(drive.requests(), "GET", "/drive/v3/files", true); }
  // The next `count` requests that delete (trash) an item fail on the service's side.
  void failNextDeletes(int count) {
    qm::testing::Fault fault = qm::testing::Fault::withStatus(500);
    fault.count = count;
    drive.addFault(qm::testing::FakeGoogleDrive::Route::filesUpdate, fault);
  }
  // The next look-up of a file or folder is refused.
  void refuseNextLookUp() {
    drive.addFault(qm::testing::FakeGoogleDrive::Route::filesGet, qm::testing::Fault::withStatus(403));
  }
  // After the next change, the volume cannot look at what became of it.
  void refuseTheLookAfterTheNextChange() { refuseNextLookUp(); }
  // The next request of that change takes effect, and its reply is lost: a server error instead.
  void loseNextReply(Change change) {
    using Route = qm::testing::FakeGoogleDrive::Route;
    // A deletion moves the file to the trash, an update like a rename or move.
    drive.addFault(change == Change::makeFolder ? Route::filesCreate : Route::filesUpdate,
                   qm::testing::Fault::lostReplyWith(500));
  }
  qm::testing::FakeGoogleDrive drive;
};

struct DropboxService {
  static constexpr ProviderKind kKind = ProviderKind::dropbox;
  DropboxService() { dropbox.start(); }
  nlohmann::json info() const {
    return {
        {"QMDropboxAppKey", "fake-app-key"},
        {"QMServiceEndpoints", {{"dropboxAPI", dropbox.apiBaseURL()}, {"dropboxContent", dropbox.contentBaseURL()}}}};
  }
  std::string token() const { return dropbox.accessToken(); }
  void seed(const std::string& name, const std::string& bytes) { dropbox.addFile("/" + name, bytes); }
  qm::testing::FakeHttpServer& contentServer() { return dropbox.contentServer(); }
  static constexpr const char* kCreateMethod = "POST";
  static constexpr const char* kCreatePath = "/2/files/upload";
  void refuseNextCreate() {
    qm::testing::Fault fault = qm::testing::Fault::withStatus(403);
    fault.match.route = "files/upload";
    dropbox.injectFault(fault);
  }
  void slowNextCreateReply() {
    qm::testing::Fault fault = slowReply();
    fault.match.route = "files/upload";
    dropbox.injectFault(fault);
  }
  void refuseNextUploadStep() { dropbox.injectFault(qm::testing::Fault::withStatus(403)); }
  void slowNextListing() {
    qm::testing::Fault fault = slowReply();
    fault.match.route = "files/list_folder";
    dropbox.injectFault(fault);
  }
  std::size_t listings() const { return countRequests(dropbox.apiRequests(), "POST", "/2/files/list_folder", true); }
  void failNextDeletes(int count) {
    qm::testing::Fault fault = qm::testing::Fault::withStatus(500);
    fault.match.route = "files/delete_v2";
    fault.count = count;
    dropbox.injectFault(fault);
  }
  void refuseNextLookUp() { dropbox.injectFault(qm::testing::Fault::withStatus(403)); }
  // A change looks its item up first (the path may have changed): that look-up passes, untouched.
  void refuseTheLookAfterTheNextChange() {
    qm::testing::Fault untouched;
    untouched.kind = qm::testing::Fault::Kind::slowBody;
    untouched.pacing = qm::testing::Pacing{.pieceBytes = 1 << 20, .pause = std::chrono::milliseconds(0)};
    untouched.match.route = "files/get_metadata";
    dropbox.injectFault(untouched);
    qm::testing::Fault refused = qm::testing::Fault::withStatus(403);
    refused.match.route = "files/get_metadata";
    dropbox.injectFault(refused);
  }
  void loseNextReply(Change change) {
    qm::testing::Fault fault = qm::testing::Fault::lostReplyWith(500);
    fault.match.route = change == Change::remove     ? "files/delete_v2"
                        : change == Change::relocate ? "files/move_v2"
                                                     : "files/create_folder_v2";
    dropbox.injectFault(fault);
  }
  qm::testing::FakeDropbox dropbox;
};

struct OneDriveService {
  static constexpr ProviderKind kKind = ProviderKind::oneDrive;
  OneDriveService() { graph.start(); }
  nlohmann::json info() const {
    return {{"QMMicrosoftClientID", "client-id"}, {"QMServiceEndpoints", {{"microsoftGraph", graph.apiOrigin()}}}};
  }
  std::string token() const { return qm::testing::FakeGraph::Options().accessToken; }
  void seed(const std::string& name, const std::string& bytes) { graph.addFile("root", name, bytes); }
  qm::testing::FakeHttpServer& contentServer() { return graph.server(qm::testing::FakeGraph::Origin::api); }
  static constexpr const char* kCreateMethod = "PUT";
  static constexpr const char* kCreatePath = "/content";
  void refuseNextCreate() {
    qm::testing::Fault fault = qm::testing::Fault::withStatus(403);
    fault.match.method = kCreateMethod;
    fault.match.pathContains = kCreatePath;
    graph.injectFault(fault);
  }
  void slowNextCreateReply() {
    qm::testing::Fault fault = slowReply();
    fault.match.method = kCreateMethod;
    fault.match.pathContains = kCreatePath;
    graph.injectFault(fault);
  }
  void refuseNextUploadStep() { graph.injectFault(qm::testing::Fault::withStatus(403)); }
  void slowNextListing() {
    qm::testing::Fault fault = slowReply();
    fault.match.method = "GET";
    fault.match.pathContains = "/children";
    graph.injectFault(fault);
  }
  std::size_t listings() const {
    return countRequests(graph.requests(qm::testing::FakeGraph::Origin::api), "GET", "/children", false);
  }
  void failNextDeletes(int count) {
    qm::testing::Fault fault = qm::testing::Fault::withStatus(500);
    fault.match.method = "DELETE";
    fault.count = count;
    graph.injectFault(fault);
  }
  void refuseNextLookUp() {
    qm::testing::Fault fault = qm::testing::Fault::withStatus(403);
    fault.match.method = "GET";
    graph.injectFault(fault);
  }
  void refuseTheLookAfterTheNextChange() { refuseNextLookUp(); }
  // A deletion's reply is a 503, which the client repeats: the repeat meets the item gone (404).
  void loseNextReply(Change change) {
    qm::testing::Fault fault = qm::testing::Fault::lostReplyWith(change == Change::remove ? 503 : 500);
    fault.match.method = change == Change::remove ? "DELETE" : change == Change::relocate ? "PATCH" : "POST";
    if (change == Change::makeFolder) fault.match.pathContains = "/children";
    graph.injectFault(fault);
  }
  qm::testing::FakeGraph graph;
};

using FakeServices = ::testing::Types<GoogleDriveService, DropboxService, OneDriveService>;

// Names the typed tests' instances after their service.
struct FakeServiceName {
  template <class Service>
  static std::string GetName(int) {
    if constexpr (Service::kKind == ProviderKind::googleDrive) return "GoogleDrive";
    if constexpr (Service::kKind == ProviderKind::dropbox) return "Dropbox";
    return "OneDrive";
  }
};

}  // namespace qm::fs::testing
