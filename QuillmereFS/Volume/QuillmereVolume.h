#pragma once

#include <ctime>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/FileSystem/Volume.h"
#include "QuillmereFS/Tree/Node.h"
#include "QuillmereFS/Tree/TreeLock.h"
#include "QuillmereFS/Tree/VolumeTree.h"
#include "QuillmereFS/Volume/NamePolicy.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereKit/Content/ChunkCache.h"

namespace qm::fs {

class ChangeWatcher;

// The mounted volume: the accounts' files and folders under one root. Requests check their
// arguments on the calling thread and answer there when the check decides; everything that waits on
// a listing, the network, write-back or the chunk cache runs as one task on the tree's request
// executor, which answers. Each failing task maps its error once with posixError().
class QuillmereVolume final : public fsk::Volume, public std::enable_shared_from_this<QuillmereVolume> {
 public:
  // Six chunks ahead ride out a slow transfer without the reader waiting; the cache shares its
  // read-ahead room among readers, so many readers at once get less each.
  static constexpr int kReadAheadChunks = 6;
  static constexpr int kCachedChunks = 32;
  static constexpr std::uint64_t kBlockSize = 4096;
  static constexpr std::uint64_t kIOSize = 4 * 1024 * 1024;
  static constexpr std::uint64_t kTotalFiles = std::uint64_t{1} << 32;
  static constexpr std::uint64_t kFreeFiles = std::uint64_t{1} << 31;

  // Writes the item's bytes from `offset` into `into` and returns how many (fewer at the end of the file).
  using RangeRead =
      std::function<std::int64_t(CloudProvider&, const CloudItem&, std::int64_t offset, std::span<char> into)>;

  // Test seams; production uses the defaults of every part.
  struct Options {
    VolumeTree::Options tree;
    // Everything time-driven of write-back and the watcher; a ThreadScheduler on the tree's clock
    // when empty.
    std::shared_ptr<Scheduler> scheduler;
    // Write-back's seams; its scheduler is the one above.
    WriteBack::Options writeBack;
    // Where the volume's tasks run; the tree's request executor when empty.
    std::shared_ptr<Executor> tasks;
    // The read cache's geometry (tests use small chunks).
    std::int64_t chunkSize = ChunkCache::kDefaultChunkSize;
    // Replaces the current time read once at construction (tests).
    std::optional<std::time_t> mountedAt;
    // How chunks of remote files are fetched; readRange() of the content layer when empty.
    RangeRead readRange;
  };

  static std::shared_ptr<QuillmereVolume> create();
  static std::shared_ptr<QuillmereVolume> create(Options options);
  ~QuillmereVolume() override;

  const std::shared_ptr<VolumeTree>& tree() const { return tree_; }
  const std::shared_ptr<WriteBack>& writeBack() const { return writeBack_; }
  const std::shared_ptr<ChangeWatcher>& changes() const { return changes_; }
  ChunkCache& cache() const { return *cache_; }
  timespec mountedAt() const { return mountedAt_; }

  // --- Properties
  fsk::VolumeCapabilities supportedVolumeCapabilities() const override;
  fsk::StatFSResult volumeStatistics() override;
  std::uint32_t maximumLinkCount() const override { return 1; }
  std::uint32_t maximumNameLength() const override { return NamePolicy::kMaximumLength; }
  bool restrictsOwnershipChanges() const override { return true; }
  bool truncatesLongNames() const override { return false; }

  // --- Lifecycle
  void activate(fsk::Reply<std::shared_ptr<fsk::Item>> reply) override;
  void deactivate(fsk::Reply<> reply) override;
  void mount(fsk::Reply<> reply) override;
  void unmount(fsk::Reply<> reply) override;
  void synchronize(fsk::Reply<> reply) override;
  void reclaimItem(std::shared_ptr<fsk::Item> item, fsk::Reply<> reply) override;
  // The tree and write-back report through the same invalidator.
  void setCacheInvalidator(std::shared_ptr<fsk::CacheInvalidator> invalidator) override;
  // Ends the volume's work for good, after its unmount and deactivation: no timer fires, no upload
  // attempt, change-feed pass, listing or background job is left running (the network requests of the
  // pass and the listings are cancelled, an attempt is waited for), the scheduler's, upload, listing and
  // background threads are joined, and the record writes queued are on disk when it returns. Request
  // work on the task pool and the read cache's fetch threads end with the program (ProgramLifetime)
  // and the volume's last hold. Blocks; safe to call again; never from a thread of the volume.
  void shutdown();

  // --- Attributes
  // The record shown for a node; the tree lock is held for the whole call. Every record made here goes
  // to the kernel (an attributes or set-attributes reply, a lookup's, a create's, a listing's entries),
  // so making it ends the node's sizeUnseenByKernel: however the kernel learns the size, it learns it
  // from here.
  fsk::ItemAttributes attributes(Node& node, const TreeLock::Held& held) const;
  void getAttributes(std::shared_ptr<fsk::Item> item, fsk::Reply<fsk::ItemAttributes> reply) override;
  void setAttributes(fsk::SetAttributesRequest request, std::shared_ptr<fsk::Item> item,
                     fsk::Reply<fsk::ItemAttributes> reply) override;

  // --- Names
  void lookupItem(fsk::FileName name, std::shared_ptr<fsk::Item> directory,
                  fsk::Reply<std::shared_ptr<fsk::Item>, fsk::FileName> reply) override;
  void enumerateDirectory(std::shared_ptr<fsk::Item> directory, std::uint64_t cookie, std::uint64_t verifier,
                          bool providingAttributes, std::shared_ptr<fsk::DirectoryEntryPacker> packer,
                          fsk::Reply<std::uint64_t> reply) override;

  // --- Contents
  void openItem(std::shared_ptr<fsk::Item> item, fsk::OpenModes modes, fsk::Reply<> reply) override;
  void closeItem(std::shared_ptr<fsk::Item> item, fsk::OpenModes keepingModes, fsk::Reply<> reply) override;
  void flushItem(std::shared_ptr<fsk::Item> item, fsk::OpenModes modes, fsk::Reply<> reply) override;
  void read(std::shared_ptr<fsk::Item> file, std::int64_t offset, std::size_t length,
            std::shared_ptr<fsk::FileDataBuffer> buffer, fsk::Reply<std::size_t> reply) override;
  void write(std::string contents, std::shared_ptr<fsk::Item> file, std::int64_t offset,
             fsk::Reply<std::size_t> reply) override;

  // --- Namespace changes
  void createItem(fsk::FileName name, fsk::ItemType type, std::shared_ptr<fsk::Item> directory,
                  fsk::ItemAttributes attributes, fsk::Reply<std::shared_ptr<fsk::Item>, fsk::FileName> reply) override;
  void renameItem(std::shared_ptr<fsk::Item> item, std::shared_ptr<fsk::Item> sourceDirectory, fsk::FileName sourceName,
                  fsk::FileName newName, std::shared_ptr<fsk::Item> destinationDirectory,
                  std::shared_ptr<fsk::Item> overItem, fsk::Reply<fsk::FileName> reply) override;
  void removeItem(std::shared_ptr<fsk::Item> item, fsk::FileName name, std::shared_ptr<fsk::Item> directory,
                  fsk::Reply<> reply) override;

  // --- Links: the volume has none.
  void createSymbolicLink(fsk::FileName name, std::shared_ptr<fsk::Item> directory, fsk::ItemAttributes attributes,
                          fsk::FileName linkContents, fsk::Reply<std::shared_ptr<fsk::Item>, fsk::FileName> reply) override;
  void createLink(std::shared_ptr<fsk::Item> item, fsk::FileName name, std::shared_ptr<fsk::Item> directory,
                  fsk::Reply<fsk::FileName> reply) override;
  void readSymbolicLink(std::shared_ptr<fsk::Item> item, fsk::Reply<fsk::FileName> reply) override;

  // Takes `node` out of `folder`, on the service and in the tree (remove, and a rename that replaces a
  // local new file). Blocks; throws.
  void deleteNode(const NodePtr& node, const NodePtr& folder);

 private:
  explicit QuillmereVolume(Options options);

  // Runs `job` (which may own a move-only reply) as one task of the volume. A task dropped unrun at
  // shutdown destroys its reply, which answers EIO.
  template <class F>
  void startTask(F&& job) {
    auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(job));
    submitTask([shared] { (*shared)(); });
  }
  void submitTask(std::function<void()> job);
  // The node behind an item of this volume, or null.
  static NodePtr asNode(const std::shared_ptr<fsk::Item>& item);
  // The directory check of lookup and enumeration: 0, or ENOTDIR.
  int checkDirectory(const NodePtr& directory) const;
  // Reads into.size() bytes at `offset` into `into` for the read task and returns how many:
  // synthesized content, staged bytes or the chunk cache; never fewer than the file holds there
  // (else EIO).
  std::size_t readBytes(const NodePtr& node, std::int64_t offset, std::span<char> into);
  // What the read task answers: the bytes of the started cached read, lent to the buffer, or (without
  // one) those readBytes() copies into it. Throws ContentChangedError when the service holds another
  // version than the node's item.
  std::size_t serveRead(const NodePtr& node, std::int64_t offset, std::int64_t n, fsk::FileDataBuffer& buffer,
                        std::optional<ChunkCache::Read> cached);
  // After a read found the node's file changed at the service: the cache drops the old version's
  // chunks (first, so that a failed fetch leaves none behind), the node takes the item as the service
  // holds it now (fetched, no lock held) and the kernel is told. The read that found it fails; the
  // next one reads the new content.
  void takeChangedContent(const NodePtr& node);
  // The read of a remote file through the cache, started (its fetches and read-ahead on their way);
  // nothing for staged or made-up content, which the read task serves.
  std::optional<ChunkCache::Read> startCachedRead(const NodePtr& node, std::int64_t offset, std::size_t length);
  // What the cache needs to read a remote file: its key, its size and how to fetch its chunks (through
  // the account's provider, found once for the read).
  struct CachedFile {
    std::string key;
    std::int64_t size = 0;
    ChunkCache::Fetch fetch;
  };
  // Nothing when the node is not a remote file read through the cache.
  std::optional<CachedFile> cachedFile(const NodePtr& node, const TreeLock::Held& held) const;
  // The rename task's work: the node (and the file it replaces) held from upload attempts meanwhile.
  std::string renameNode(const NodePtr& node, const NodePtr& from, const NodePtr& to, const std::string& newName,
                         const NodePtr& replaced);
  // The rename of a remote item (the task's steps after any replacement is settled). The item is
  // moved on the service when `moveRemotely`, which is whether the two folders differ unless said.
  std::string renameRemote(const NodePtr& node, const NodePtr& from, const NodePtr& to, const std::string& newName,
                           const NodePtr& replaced, std::optional<bool> moveRemotely = std::nullopt);
  // A new file takes the place of a remote file: its upload becomes a replacement of that file.
  std::string replaceWithNewFile(const NodePtr& node, const NodePtr& from, const NodePtr& to,
                                 const std::string& newName, const NodePtr& replaced, const CloudItem& replacedItem);
  void resize(const NodePtr& node, std::uint64_t size, fsk::Reply<fsk::ItemAttributes> reply);

  const std::shared_ptr<ChunkCache> cache_;
  const timespec mountedAt_;
  const std::shared_ptr<VolumeTree> tree_;
  std::shared_ptr<Scheduler> scheduler_;
  bool ownsScheduler_ = false;
  std::shared_ptr<WriteBack> writeBack_;
  std::shared_ptr<ChangeWatcher> changes_;
  std::shared_ptr<Executor> tasks_;
  RangeRead readRange_;
  const NamePolicy names_{};
};

}  // namespace qm::fs
