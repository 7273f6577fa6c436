#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/FileSystem/CacheInvalidator.h"
#include "Platform/FileSystem/DirectoryEntryPacker.h"
#include "Platform/FileSystem/ErrorNumbers.h"
#include "Platform/FileSystem/FileDataBuffer.h"
#include "Platform/FileSystem/FileName.h"
#include "Platform/FileSystem/Item.h"
#include "Platform/FileSystem/ItemAttributes.h"
#include "Platform/FileSystem/ItemType.h"
#include "Platform/FileSystem/OpenModes.h"
#include "Platform/FileSystem/Reply.h"
#include "Platform/FileSystem/SetAttributesRequest.h"
#include "Platform/FileSystem/StatFSResult.h"
#include "Platform/FileSystem/VolumeCapabilities.h"
#include "Platform/FileSystem/VolumeIdentifier.h"
#include "Platform/Mutex.h"

namespace fsk {

// A mounted volume as its host sees it: properties, lifecycle requests and item requests.
//
// Threads: the host calls every request from several threads at once. A request checks its
// arguments on the calling thread and may answer there (also before returning); work that waits on
// the network, on a listing or on an upload runs in a task of the volume's own, which answers.
// A request never blocks its calling thread on the network. Each Reply is answered exactly once.
// Items are the volume's own objects (held by shared_ptr); an item that is not one of them is
// refused with the error each request names. Errors are <cerrno> numbers (kEAUTH for sign-in).
class Volume {
 public:
  Volume(VolumeIdentifier volumeID, FileName name);
  virtual ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  const VolumeIdentifier& volumeID() const { return volumeID_; }
  const FileName& name() const { return name_; }

  // Properties. `volumeStatistics` may take the volume's locks but never waits on the network.
  virtual VolumeCapabilities supportedVolumeCapabilities() const = 0;
  virtual StatFSResult volumeStatistics() = 0;
  virtual std::uint32_t maximumLinkCount() const = 0;
  virtual std::uint32_t maximumNameLength() const = 0;
  virtual bool restrictsOwnershipChanges() const = 0;
  virtual bool truncatesLongNames() const = 0;

  // Lifecycle. Activation answers with the root directory's item (id kRootDirectoryItemID).
  // Unmount answers once pending work is flushed, with no time limit; its answer carries no error.
  virtual void activate(Reply<std::shared_ptr<Item>> reply) = 0;
  virtual void deactivate(Reply<> reply) = 0;
  virtual void mount(Reply<> reply) = 0;
  virtual void unmount(Reply<> reply) = 0;
  virtual void synchronize(Reply<> reply) = 0;
  virtual void reclaimItem(std::shared_ptr<Item> item, Reply<> reply) = 0;

  // Attributes.
  virtual void getAttributes(std::shared_ptr<Item> item, Reply<ItemAttributes> reply) = 0;
  virtual void setAttributes(SetAttributesRequest request, std::shared_ptr<Item> item,
                             Reply<ItemAttributes> reply) = 0;

  // Names. Lookup answers the child named `name` byte for byte when there is one; otherwise, unless
  // names are case-sensitive, the child the volume matches without regard to case, with its own name
  // (which then differs from `name`).
  virtual void lookupItem(FileName name, std::shared_ptr<Item> directory,
                          Reply<std::shared_ptr<Item>, FileName> reply) = 0;
  // Packs entries from `cookie` on until the packer refuses one; answers the directory's verifier
  // (on failure: the verifier passed in, with the error). The packer may be called after this
  // returns, from the volume's task, until the reply is answered.
  virtual void enumerateDirectory(std::shared_ptr<Item> directory, std::uint64_t cookie, std::uint64_t verifier,
                                  bool providingAttributes, std::shared_ptr<DirectoryEntryPacker> packer,
                                  Reply<std::uint64_t> reply) = 0;

  // Open and close. The host counts opens per item: `closeItem` with `keepingModes` none is the
  // last close of the item; with some modes, other opens remain.
  virtual void openItem(std::shared_ptr<Item> item, OpenModes modes, Reply<> reply) = 0;
  virtual void closeItem(std::shared_ptr<Item> item, OpenModes keepingModes, Reply<> reply) = 0;
  // One descriptor of the item is being closed (sent for every close, also while other opens of the
  // item remain), with the modes it was opened with. Its answer is what close() returns, so it comes
  // only once what was written through the descriptor is as safe as a closed file's. By default it
  // answers at once.
  virtual void flushItem(std::shared_ptr<Item> item, OpenModes modes, Reply<> reply);

  // Content. A read answers how many bytes it placed at the start of `buffer`; fewer than asked
  // means end of file, so a read answers fewer only at the end of the file. A write answers how many
  // bytes of `contents` it wrote.
  virtual void read(std::shared_ptr<Item> file, std::int64_t offset, std::size_t length,
                    std::shared_ptr<FileDataBuffer> buffer, Reply<std::size_t> reply) = 0;
  virtual void write(std::string contents, std::shared_ptr<Item> file, std::int64_t offset,
                     Reply<std::size_t> reply) = 0;

  // Namespace changes. Create and rename answer the final name, which may differ from the name
  // asked for. `overItem` is the item the new name reaches (null when the new name is free); it is the
  // item itself when the new name reaches it in another case, which the volume decides. Remove's
  // `name` is the name the item was reached by.
  virtual void createItem(FileName name, ItemType type, std::shared_ptr<Item> directory, ItemAttributes attributes,
                          Reply<std::shared_ptr<Item>, FileName> reply) = 0;
  virtual void renameItem(std::shared_ptr<Item> item, std::shared_ptr<Item> sourceDirectory, FileName sourceName,
                          FileName newName, std::shared_ptr<Item> destinationDirectory,
                          std::shared_ptr<Item> overItem, Reply<FileName> reply) = 0;
  virtual void removeItem(std::shared_ptr<Item> item, FileName name, std::shared_ptr<Item> directory,
                          Reply<> reply) = 0;

  // Links.
  virtual void createSymbolicLink(FileName name, std::shared_ptr<Item> directory, ItemAttributes attributes,
                                  FileName linkContents, Reply<std::shared_ptr<Item>, FileName> reply) = 0;
  virtual void createLink(std::shared_ptr<Item> item, FileName name, std::shared_ptr<Item> directory,
                          Reply<FileName> reply) = 0;
  virtual void readSymbolicLink(std::shared_ptr<Item> item, Reply<FileName> reply) = 0;

  // Where to report names and contents the kernel may hold that changed (see CacheInvalidator).
  // The host sets it before activation; until then (and after a reset to null) notices are dropped.
  // A volume that reports from parts of its own extends it to hand them the invalidator too.
  virtual void setCacheInvalidator(std::shared_ptr<CacheInvalidator> invalidator);
  // Never null.
  std::shared_ptr<CacheInvalidator> cacheInvalidator() const;

  // Whether names match only byte for byte (the mount's case=sensitive); off by default, when a name
  // that differs from a listed name only in case (or in Unicode composition) still reaches it. The
  // host sets it before activation.
  void setCaseSensitive(bool caseSensitive) { caseSensitive_.store(caseSensitive, std::memory_order_relaxed); }
  bool isCaseSensitive() const { return caseSensitive_.load(std::memory_order_relaxed); }

 private:
  const VolumeIdentifier volumeID_;
  const FileName name_;
  mutable qm::Mutex invalidatorMutex_;
  std::shared_ptr<CacheInvalidator> invalidator_ QM_GUARDED_BY(invalidatorMutex_);
  std::atomic<bool> caseSensitive_ = false;
};

}  // namespace fsk
