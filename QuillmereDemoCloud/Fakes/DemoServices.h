#pragma once

// The fake Google Drive, Dropbox and Graph services with the fake OAuth servers and authorize pages,
// wired together as one local cloud on 127.0.0.1: each service accepts the tokens its OAuth server
// issues, and each service holds a small sample tree. This is what the local demo runs, and what
// tests use that sign in and then use the accounts, as a person would.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "QuillmereDemoCloud/Fakes/FakeAuthorizeEndpoint.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "QuillmereDemoCloud/Fakes/FakeGoogleDrive.h"
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"
#include "QuillmereDemoCloud/Fakes/FakeOAuthServer.h"

namespace qm::testing {

class DemoServices {
 public:
  static constexpr const char* kGoogleClientID = "quillmere-demo-google";
  static constexpr const char* kDropboxAppKey = "quillmere-demo-dropbox";
  static constexpr const char* kMicrosoftClientID = "quillmere-demo-microsoft";
  // The large sample file, in the folder "Large" of every service.
  static constexpr const char* kLargeFileName = "sample-100MiB.bin";

  struct Options {
    // The size of the large sample file; 0 leaves it out.
    std::int64_t largeFileSize = 100LL * 1024 * 1024;
  };

  // Listens at once; seeded and started by start().
  explicit DemoServices(Options options);
  ~DemoServices();
  DemoServices(const DemoServices&) = delete;
  DemoServices& operator=(const DemoServices&) = delete;

  void start();
  void stop();

  // The "QMServiceEndpoints" map that points every service host at these fakes.
  nlohmann::json endpoints() const;
  // A bundle info dictionary with the endpoints and the demo's client ids.
  nlohmann::json bundleInfo() const;

  // The content of the live file called `name` anywhere in that service; nothing when there is none.
  // Checks what reached a service.
  std::optional<std::string> googleDriveFileContent(const std::string& name) const;
  std::optional<std::string> dropboxFileContent(const std::string& name) const;
  std::optional<std::string> oneDriveFileContent(const std::string& name) const;

  // Byte i of the large sample file.
  static char largeFileByte(std::int64_t position) { return static_cast<char>('a' + position % 26); }

  FakeOAuthServer& oauth() { return oauth_; }
  FakeAuthorizeEndpoint& authorizePage() { return authorize_; }
  FakeGoogleDrive& googleDrive() { return drive_; }
  FakeDropbox& dropbox() { return dropbox_; }
  FakeGraph& graph() { return graph_; }

 private:
  void seed();

  const Options options_;
  FakeOAuthServer oauth_;
  FakeAuthorizeEndpoint authorize_;
  FakeGoogleDrive drive_;
  FakeDropbox dropbox_;
  FakeGraph graph_;
};

}  // namespace qm::testing
