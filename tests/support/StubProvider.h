#pragma once

#include <string>

#include "QuillmereKit/Model/CloudError.h"
#include "QuillmereKit/Model/CloudProvider.h"

namespace qm::testing {

// A provider whose every operation fails with `unsupported`; tests override what they exercise.
class StubProvider : public CloudProvider {
 public:
  explicit StubProvider(CloudAccount account, ProviderCapabilities capabilities = {})
      : account_(std::move(account)), capabilities_(capabilities) {}

  const CloudAccount& account() const override { return account_; }
  ProviderCapabilities capabilities() const override { return capabilities_; }
  CloudItem rootFolder() const override {
    return CloudItem{.accountID = account_.id, .provider = account_.provider, .remoteID = "root",
                     .name = std::string(rootFolderName(account_.provider)), .isFolder = true};
  }
  AccountProfile fetchProfile() override { fail(); }
  StorageQuota fetchQuota() override { fail(); }
  CloudPage list(const CloudItem&, const std::optional<std::string>&) override { fail(); }
  std::vector<CloudItem> search(const std::string&) override { fail(); }
  CloudItem createFolder(const std::string&, const CloudItem&) override { fail(); }
  CloudItem rename(const CloudItem&, const std::string&) override { fail(); }
  CloudItem move(const CloudItem&, const CloudItem&) override { fail(); }
  std::optional<CloudItem> copy(const CloudItem&, const CloudItem&) override { fail(); }
  void deleteItem(const CloudItem&) override { fail(); }
  std::filesystem::path download(const CloudItem&, const std::filesystem::path&, bool,
                                 const FractionProgress&) override {
    fail();
  }
  CloudItem upload(const std::filesystem::path&, const std::string&, const CloudItem&,
                   const FractionProgress&) override {
    fail();
  }
  // What a test scripts for upload() serves new files of the write-back too.
  CloudItem uploadNewFile(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                          const std::optional<std::string>&, const std::optional<NewFileClaim>&, const BeforeCreate&,
                          const FractionProgress& progress) override {
    return upload(file, name, parent, progress);
  }
  std::vector<CloudItem> enumerateAllFiles(const CountProgress&) override { fail(); }
  CloudItem fetchItem(const std::string&) override { fail(); }
  std::string rootParentID() override { fail(); }
  CloudItem replaceContents(const CloudItem&, const std::filesystem::path&, const FractionProgress&) override {
    fail();
  }
  std::string latestChangeToken() override { fail(); }
  ChangeBatch changes(const std::string&) override { fail(); }

 protected:
  [[noreturn]] static void fail() { throw CloudError::unsupported("not scripted"); }

 private:
  CloudAccount account_;
  ProviderCapabilities capabilities_;
};

}  // namespace qm::testing
