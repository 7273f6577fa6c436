#pragma once

#include <memory>

#include "Platform/FileProvider/Enumerator.h"
#include "QuillmereFileProvider/AccountRegistry.h"

namespace qm {

// Lists the root container: one folder per account, at once. Reports no changes.
class RootEnumerator : public fp::Enumerator {
 public:
  explicit RootEnumerator(std::shared_ptr<AccountRegistry> registry) : registry_(std::move(registry)) {}

  void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override;
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override;
  void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;
  void invalidate() override {}

 private:
  std::shared_ptr<AccountRegistry> registry_;
};

}  // namespace qm
