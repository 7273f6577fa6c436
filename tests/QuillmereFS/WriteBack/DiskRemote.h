#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/StubProvider.h"

namespace qm::fs::wbtest {

// A fake service that keeps its files in a folder, so that it outlives a process killed in the middle
// of its work: each item is "<remoteID>.meta" (kind, parent id, name) beside "<remoteID>.bytes", and an
// item exists once its meta file has been renamed into place. Uploads read the whole source file, as a
// service would. Test hooks run at "<operation>" (when the call starts) and "<operation>:done" (after
// its effect, before it returns), outside the provider's lock; a hook may block or throw.
class DiskRemote : public qm::testing::StubProvider {
 public:
  DiskRemote(CloudAccount account, std::filesystem::path folder);

  CloudItem addFolder(const std::string& name, const CloudItem& parent);
  CloudItem addFile(const std::string& name, const CloudItem& parent, const std::string& contents);
  // Every file (not folder), in no particular order.
  std::vector<CloudItem> files() const;
  std::vector<CloudItem> children(const CloudItem& folder) const;
  std::string contents(const CloudItem& file) const;
  // Replaces a file's bytes behind the client's back (another device's edit).
  void overwrite(const CloudItem& file, const std::string& contents);

  void setHook(const std::string& point, std::function<void()> hook);
  // The next `times` calls of the operation fail with HTTP 500.
  void failNext(const std::string& operation, int times);
  // Uploads and renames to a name holding any of `characters` fail as the services refuse names.
  void refuseNamesWith(const std::string& characters);
  int count(const std::string& operation) const;

  // A ranged copy straight from the stored bytes (for staging preloads).
  std::int64_t copyRange(const CloudItem& item, std::int64_t offset, std::int64_t length, int fd);

  CloudItem rootFolder() const override;
  CloudPage list(const CloudItem& folder, const std::optional<std::string>& pageToken) override;
  CloudItem upload(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                   const FractionProgress& progress) override;
  // Ids as a service that takes them: a file created under an id already taken is that file. Counted
  // and hooked as "upload".
  std::optional<std::string> newFileID() override;
  CloudItem uploadNewFile(const std::filesystem::path& file, const std::string& name, const CloudItem& parent,
                          const std::optional<std::string>& remoteID, const std::optional<NewFileClaim>& earlier,
                          const BeforeCreate& beforeCreate, const FractionProgress& progress) override;
  CloudItem replaceContents(const CloudItem& item, const std::filesystem::path& file,
                            const FractionProgress& progress) override;
  CloudItem rename(const CloudItem& item, const std::string& newName) override;
  CloudItem move(const CloudItem& item, const CloudItem& destination) override;
  void deleteItem(const CloudItem& item) override;
  CloudItem fetchItem(const std::string& remoteID) override;

 private:
  void enter(const std::string& operation);
  void done(const std::string& operation);
  void checkName(const std::string& name) const;
  void runHook(const std::string& point);
  CloudItem store(const std::string& remoteID, const std::string& name, const std::string& parentID, bool folder,
                  const std::string* contents);
  std::optional<CloudItem> load(const std::string& remoteID) const;
  CloudItem existing(const CloudItem& item) const;

  const std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::string, std::function<void()>> hooks_;
  std::map<std::string, int> failures_;
  std::map<std::string, int> counts_;
  std::string refused_;
};

}  // namespace qm::fs::wbtest
