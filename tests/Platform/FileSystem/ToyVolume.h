#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileSystem/Volume.h"
#include "Platform/Mutex.h"

namespace fsk::testing {

// A node of the toy volume.
class ToyNode : public Item {
 public:
  ItemID id = kInvalidItemID;
  std::string name;
  ItemType type = ItemType::file;
  std::string content;
  std::weak_ptr<ToyNode> parent;
  std::vector<std::shared_ptr<ToyNode>> children;
  bool removed = false;
};

// A small in-memory volume, for driving the FUSE adapter: names match without regard to ASCII case
// (first child wins), lists are kept in creation order, a ':' in a new name becomes '-', and the
// slow requests (lookup, enumeration, read, write) answer from another thread, as a real volume does.
class ToyVolume final : public Volume {
 public:
  ToyVolume();

  // Test helpers; all take the volume's lock.
  std::shared_ptr<ToyNode> root() const { return root_; }
  std::shared_ptr<ToyNode> add(const std::shared_ptr<ToyNode>& parent, const std::string& name, ItemType type,
                               std::string content = {});
  std::shared_ptr<ToyNode> child(const std::shared_ptr<ToyNode>& parent, const std::string& name) const;
  void drop(const std::shared_ptr<ToyNode>& node);
  // Changes made behind the kernel's back, as a remote change would, reported to the cache invalidator.
  void renameRemotely(const std::shared_ptr<ToyNode>& node, const std::string& newName);
  void replaceContentRemotely(const std::shared_ptr<ToyNode>& node, std::string content);
  std::string contentOf(const std::shared_ptr<ToyNode>& node) const;
  // Reads answer at most this many bytes each (0: no limit), as a source that sends short parts would.
  void setReadLimit(std::size_t limit) { readLimit_ = limit; }
  // The modes of every closeItem, in order.
  std::vector<OpenModes> closes() const;
  // Lookups of one name, and closes of the item of one name, wait on another thread until
  // releaseHeld(), or until the request's task is cancelled (its caller was interrupted), when they
  // answer ECANCELED as a volume whose work was stopped does.
  void holdLookupsOf(std::string name);
  void holdClosesOf(std::string name);
  void releaseHeld();
  int held() const;       // waiting now
  // Runs `hook` inside every unmount(), before it answers.
  void onUnmount(std::function<void()> hook);
  int cancelled() const;  // ended by their cancellation
  int unmounts() const { return unmounts_; }
  int activations() const { return activations_; }
  int deactivations() const { return deactivations_; }

  VolumeCapabilities supportedVolumeCapabilities() const override { return {}; }
  StatFSResult volumeStatistics() override;
  std::uint32_t maximumLinkCount() const override { return 1; }
  std::uint32_t maximumNameLength() const override { return 255; }
  bool restrictsOwnershipChanges() const override { return true; }
  bool truncatesLongNames() const override { return false; }

  void activate(Reply<std::shared_ptr<Item>> reply) override;
  void deactivate(Reply<> reply) override;
  void mount(Reply<> reply) override { reply(); }
  void unmount(Reply<> reply) override;
  void synchronize(Reply<> reply) override { reply(); }
  void reclaimItem(std::shared_ptr<Item>, Reply<> reply) override { reply(); }

  void getAttributes(std::shared_ptr<Item> item, Reply<ItemAttributes> reply) override;
  void setAttributes(SetAttributesRequest request, std::shared_ptr<Item> item, Reply<ItemAttributes> reply) override;
  void lookupItem(FileName name, std::shared_ptr<Item> directory, Reply<std::shared_ptr<Item>, FileName> reply) override;
  void enumerateDirectory(std::shared_ptr<Item> directory, std::uint64_t cookie, std::uint64_t verifier,
                          bool providingAttributes, std::shared_ptr<DirectoryEntryPacker> packer,
                          Reply<std::uint64_t> reply) override;
  void openItem(std::shared_ptr<Item> item, OpenModes modes, Reply<> reply) override;
  void closeItem(std::shared_ptr<Item> item, OpenModes keepingModes, Reply<> reply) override;
  void read(std::shared_ptr<Item> file, std::int64_t offset, std::size_t length, std::shared_ptr<FileDataBuffer> buffer,
            Reply<std::size_t> reply) override;
  void write(std::string contents, std::shared_ptr<Item> file, std::int64_t offset, Reply<std::size_t> reply) override;
  void createItem(FileName name, ItemType type, std::shared_ptr<Item> directory, ItemAttributes attributes,
                  Reply<std::shared_ptr<Item>, FileName> reply) override;
  void renameItem(std::shared_ptr<Item> item, std::shared_ptr<Item> sourceDirectory, FileName sourceName,
                  FileName newName, std::shared_ptr<Item> destinationDirectory, std::shared_ptr<Item> overItem,
                  Reply<FileName> reply) override;
  void removeItem(std::shared_ptr<Item> item, FileName name, std::shared_ptr<Item> directory, Reply<> reply) override;
  void createSymbolicLink(FileName, std::shared_ptr<Item>, ItemAttributes, FileName,
                          Reply<std::shared_ptr<Item>, FileName> reply) override {
    reply.fail(EROFS);
  }
  void createLink(std::shared_ptr<Item>, FileName, std::shared_ptr<Item>, Reply<FileName> reply) override {
    reply.fail(EROFS);
  }
  void readSymbolicLink(std::shared_ptr<Item>, Reply<FileName> reply) override { reply.fail(EINVAL); }

 private:
  ItemAttributes attributesOf(const ToyNode& node) const QM_REQUIRES(mutex_);
  std::shared_ptr<ToyNode> addLocked(const std::shared_ptr<ToyNode>& parent, const std::string& name, ItemType type,
                                     std::string content) QM_REQUIRES(mutex_);
  std::shared_ptr<ToyNode> matchLocked(const ToyNode& parent, const std::string& name) const QM_REQUIRES(mutex_);
  // What lookup answers: the child of exactly that name, else (unless case-sensitive) the first match.
  std::shared_ptr<ToyNode> lookupLocked(const ToyNode& parent, const std::string& name) const QM_REQUIRES(mutex_);
  void detachLocked(const std::shared_ptr<ToyNode>& node) QM_REQUIRES(mutex_);
  // Waits until released (true) or until `stop` (false).
  bool waitWhileHeld(qm::MutexLock& lock, std::stop_token stop) QM_REQUIRES(mutex_);

  mutable qm::Mutex mutex_;
  std::shared_ptr<ToyNode> root_;
  ItemID nextID_ QM_GUARDED_BY(mutex_) = 1000;
  std::uint64_t generation_ QM_GUARDED_BY(mutex_) = 1;
  std::vector<OpenModes> closes_ QM_GUARDED_BY(mutex_);
  std::condition_variable_any holdChanged_;
  std::string heldLookup_ QM_GUARDED_BY(mutex_);
  std::string heldClose_ QM_GUARDED_BY(mutex_);
  bool released_ QM_GUARDED_BY(mutex_) = false;
  int held_ QM_GUARDED_BY(mutex_) = 0;
  int cancelled_ QM_GUARDED_BY(mutex_) = 0;
  std::function<void()> unmountHook_ QM_GUARDED_BY(mutex_);
  std::atomic<std::size_t> readLimit_{0};
  std::atomic<int> unmounts_{0};
  std::atomic<int> activations_{0};
  std::atomic<int> deactivations_{0};
};

}  // namespace fsk::testing
