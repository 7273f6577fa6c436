#include "QuillmereDemoCloud/Fakes/DemoServices.h"

namespace qm::testing {
namespace {

constexpr const char* kWelcome =
    "Welcome to Quillmere.\n"
    "This file lives in a local demo cloud on 127.0.0.1; nothing here reaches the internet.\n";

std::string largeFile(std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i) bytes[static_cast<std::size_t>(i)] = DemoServices::largeFileByte(i);
  return bytes;
}

}  // namespace

DemoServices::DemoServices(Options options) : options_(options), authorize_(oauth_) {
  const auto accepts = [this](const std::string& token) { return oauth_.isValidAccessToken(token); };
  dropbox_.useTokenService(
      [this](const httplib::Request& request, httplib::Response& response) {
        oauth_.serveDropboxToken(request, response);
      },
      accepts);
  graph_.setAccessTokenCheck(accepts);

  oauth_.registerClient(kGoogleClientID);
  oauth_.registerClient(kDropboxAppKey);
  oauth_.registerClient(kMicrosoftClientID);
  authorize_.registerClient(kGoogleClientID, "https://www.googleapis.com/auth/drive.file");
  authorize_.registerClient(kDropboxAppKey,
                            "account_info.read files.metadata.read files.metadata.write files.content.read "
                            "files.content.write");
  authorize_.registerClient(kMicrosoftClientID, "offline_access Files.ReadWrite.All User.Read");
}

DemoServices::~DemoServices() { stop(); }

void DemoServices::start() {
  seed();
  oauth_.start();
  drive_.start();
  dropbox_.start();
  graph_.start();
}

void DemoServices::stop() {
  graph_.stop();
  dropbox_.stop();
  drive_.stop();
  oauth_.stop();
}

nlohmann::json DemoServices::endpoints() const {
  nlohmann::json map = oauth_.endpointOverrides();
  map["googleAPI"] = drive_.baseURL();
  map["dropboxAPI"] = dropbox_.apiBaseURL();
  map["dropboxContent"] = dropbox_.contentBaseURL();
  map["microsoftGraph"] = graph_.apiOrigin();
  return map;
}

nlohmann::json DemoServices::bundleInfo() const {
  return {{"QMGoogleClientID", kGoogleClientID},
          {"QMDropboxAppKey", kDropboxAppKey},
          {"QMMicrosoftClientID", kMicrosoftClientID},
          {"QMServiceEndpoints", endpoints()}};
}

void DemoServices::seed() {
  const std::string large = options_.largeFileSize > 0 ? largeFile(options_.largeFileSize) : std::string();

  const std::string documents = drive_.addFolder("Documents");
  drive_.addFolder("Photos");
  drive_.addFile("Welcome.txt", "root", kWelcome, "text/plain");
  drive_.addFile("Résumé.txt", documents, "Curriculum vitæ: naïve café owner, Zürich.\n", "text/plain");
  drive_.addFile("日本語のメモ.txt", documents, "こんにちは、世界。\n", "text/plain");
  drive_.addFile(FakeGoogleDrive::File{.name = "Project plan",
                                       .mimeType = "application/vnd.google-apps.document",
                                       .parents = {documents},
                                       .exportContent = "Project plan\n1. Try the demo.\n"});
  if (!large.empty()) drive_.addFile(kLargeFileName, drive_.addFolder("Large"), large);

  dropbox_.addFolder("/Photos");
  dropbox_.addFile("/Welcome.txt", kWelcome);
  dropbox_.addFile("/Documents/Café menu.txt", "Crème brûlée, smørrebrød, açaí.\n");
  dropbox_.addFile("/Documents/Ελληνικά.txt", "Καλημέρα κόσμε.\n");
  if (!large.empty()) dropbox_.addFile(std::string("/Large/") + kLargeFileName, large);

  const std::string root = graph_.rootID();
  const std::string notes = graph_.addFolder(root, "Notes");
  graph_.addFolder(root, "Pictures");
  graph_.addFile(root, "Welcome.txt", kWelcome, "text/plain");
  graph_.addFile(notes, "Übung – Straße.txt", "Grüße aus der Straße.\n", "text/plain");
  graph_.addFile(notes, "Привет.txt", "Привет, мир.\n", "text/plain");
  if (!large.empty()) graph_.addFile(graph_.addFolder(root, "Large"), kLargeFileName, large);
}

std::optional<std::string> DemoServices::googleDriveFileContent(const std::string& name) const {
  for (const auto& file : drive_.files()) {
    if (file.name == name && !file.isFolder() && !file.explicitlyTrashed) return file.content;
  }
  return std::nullopt;
}

std::optional<std::string> DemoServices::dropboxFileContent(const std::string& name) const {
  for (const auto& entry : dropbox_.entries()) {
    if (entry.name == name && !entry.isFolder) return entry.content;
  }
  return std::nullopt;
}

std::optional<std::string> DemoServices::oneDriveFileContent(const std::string& name) const {
  std::vector<std::string> folders = {graph_.rootID()};
  while (!folders.empty()) {
    const std::string folder = folders.back();
    folders.pop_back();
    for (const auto& entry : graph_.children(folder)) {
      if (entry.isFolder) folders.push_back(entry.id);
      else if (entry.name == name && !entry.deleted) return entry.content;
    }
  }
  return std::nullopt;
}

}  // namespace qm::testing
