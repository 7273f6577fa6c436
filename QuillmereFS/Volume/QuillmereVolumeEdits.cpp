// Create, rename, remove, set attributes.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "QuillmereFS/Tree/LostReply.h"
#include "QuillmereFS/Tree/NameKey.h"
#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereFS/Volume/PosixError.h"
#include "QuillmereFS/Volume/QuillmereVolume.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm::fs {
namespace {

[[noreturn]] void fail(int error) { throw std::system_error(error, std::generic_category()); }

bool isFileNode(const Node& node) { return node.kind.isNewFile() || (node.kind.isItem() && !node.kind.isFolderItem()); }

// The name a remote item is renamed to: a Google Workspace document is shown as a link file ending in
// ".webloc", and that extension is not part of the document's own name.
std::string remoteTargetName(const CloudItem& item, const std::string& newName) {
  if (!item.isGoogleWorkspaceDocument()) return newName;
  const auto dot = newName.rfind('.');
  if (dot == std::string::npos || dot == 0) return newName;
  std::string extension = newName.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return extension == "webloc" ? newName.substr(0, dot) : newName;
}

bool isCloudError(const std::exception_ptr& error, CloudError::Case c) {
  const auto cloud = asCloudError(error);
  return cloud && cloud->kind() == c;
}

// A name for stepping aside while a service that keeps one item per name swaps two items.
std::string asideName(const std::string& name) { return name + ".quillmere-" + Uuid::random().uuidString().substr(0, 8); }

}  // namespace

// --- Create

void QuillmereVolume::createItem(fsk::FileName name, fsk::ItemType type, std::shared_ptr<fsk::Item> directory,
                                 fsk::ItemAttributes, fsk::Reply<std::shared_ptr<fsk::Item>, fsk::FileName> reply) {
  if (type != fsk::ItemType::file && type != fsk::ItemType::directory) return reply.fail(ENOTSUP);
  const NodePtr folder = asNode(directory);
  if (!folder) return reply.fail(EINVAL);
  if (const int error = names_.newNameRefusal(name)) return reply.fail(error);
  std::string text = *name.string();
  std::optional<Uuid> account;
  {
    TreeLock::Guard guard(tree_->lock());
    account = folder->kind.accountID();
  }
  if (!account) return reply.fail(EPERM);

  startTask([self = shared_from_this(), folder, type, account = *account, text = std::move(text),
             reply = std::move(reply)]() mutable {
    try {
      // Found through the folder's name index: a walk of the children would cost a key for each of
      // them, so filling a folder would cost the square of its size.
      const NameKey key(text);
      const NodePtr listed = self->tree_->child(folder, key).node;
      const auto taken = [&](const TreeLock::Held& held) {
        const NodePtr current = self->tree_->currentChild(folder, key, held);
        return (listed && !listed->removed) || (current && !current->removed);
      };
      if (type == fsk::ItemType::file) {
        NodePtr node;
        {
          // The name check and the new node share one lock hold, so two creates of one name cannot
          // both pass.
          TreeLock::Guard guard(self->tree_->lock());
          if (taken(guard)) {
            guard.unlock();
            fail(EEXIST);
          }
          node = self->tree_->addNewFile(text, account, folder, guard);
        }
        try {
          self->writeBack_->ensureStaging(node, true);
        } catch (...) {
          // A file that cannot be staged is not created: nothing of it stays listed.
          TreeLock::Guard guard(self->tree_->lock());
          if (!node->removed) {
            if (const NodePtr parent = node->parent.lock()) {
              self->tree_->remove(node, parent, guard);
              // A lookup meanwhile may have shown it to the kernel.
              self->tree_->cacheInvalidator(guard).invalidateEntry(parent->id, node->name);
            }
            self->writeBack_->finishStaging(node, 0, /*force=*/true, guard);
          }
          throw;
        }
        {
          TreeLock::Guard guard(self->tree_->lock());
          self->writeBack_->markDirty(node, guard);
        }
        self->writeBack_->scheduleQuietCheck(node);
        return reply(node, fsk::FileName::fromString(text));
      }
      {
        TreeLock::Guard guard(self->tree_->lock());
        if (taken(guard)) {
          guard.unlock();
          fail(EEXIST);
        }
      }
      self->writeBack_->settleDeletionsAt(folder, text);
      const VolumeTree::RemoteParent parent = self->tree_->remoteParent(folder);
      const CloudItem created = LostReply::createFolder(*parent.provider, text, parent.folder);
      const VolumeTree::Adopted adopted = self->tree_->adopt(created, folder);
      logger().info("created folder " + adopted.name);
      reply(adopted.node, fsk::FileName::fromString(adopted.name));
    } catch (...) {
      reply.fail(posixError(std::current_exception(), "create " + text));
    }
  });
}

// --- Rename

void QuillmereVolume::renameItem(std::shared_ptr<fsk::Item> item, std::shared_ptr<fsk::Item> sourceDirectory,
                                 fsk::FileName, fsk::FileName newName, std::shared_ptr<fsk::Item> destinationDirectory,
                                 std::shared_ptr<fsk::Item> overItem, fsk::Reply<fsk::FileName> reply) {
  const NodePtr node = asNode(item);
  const NodePtr from = asNode(sourceDirectory);
  const NodePtr to = asNode(destinationDirectory);
  if (!node || !from || !to) return reply.fail(EINVAL);
  if (const int error = names_.newNameRefusal(newName)) return reply.fail(error);
  std::string text = *newName.string();
  const NodePtr replaced = names_.replacedByRename(node, asNode(overItem));
  {
    TreeLock::Guard guard(tree_->lock());
    if (node->kind.isRoot() || node->kind.isAccount()) {
      guard.unlock();
      return reply.fail(EPERM);
    }
    const std::optional<Uuid> account = node->kind.accountID();
    const std::optional<Uuid> destination = to->kind.accountID();
    if (!destination || destination != account) {
      guard.unlock();
      return reply.fail(EXDEV);
    }
    if (replaced && replaced->kind.isFolder()) {
      guard.unlock();
      return reply.fail(EEXIST);
    }
  }

  startTask([self = shared_from_this(), node, from, to, replaced, text = std::move(text),
             reply = std::move(reply)]() mutable {
    try {
      const std::string finalName = self->renameNode(node, from, to, text, replaced);
      reply(fsk::FileName::fromString(finalName));
    } catch (...) {
      reply.fail(posixError(std::current_exception(), "rename to " + text));
    }
  });
}

std::string QuillmereVolume::renameNode(const NodePtr& node, const NodePtr& from, const NodePtr& to,
                                        const std::string& text, const NodePtr& replaced) {
  // Between upload attempts of both files, so that what each of them is (a new file or an item the
  // service holds) is decided once here and no upload lands in the middle of the rename. The hold
  // ends before the reply, so the checks that a later request schedules find the files free.
  const auto hold = writeBack_->holdUploads({node, replaced});
  if (replaced && !writeBack_->saveDeletionFirst(replaced)) {
    throwPosixError(EIO, "cannot save the replaced file's deletion record");
  }
  // A new file that an upload of unknown end may have made at the service is that file from here on,
  // which the rename then moves (or, replaced, deletes once the moved file took its place); or it is
  // known to exist only here.
  writeBack_->settleClaim(node);
  if (replaced && replaced != node) writeBack_->settleClaim(replaced);
  std::optional<CloudItem> replacedItem;
  bool nodeIsNew = false;
  {
    TreeLock::Guard guard(tree_->lock());
    nodeIsNew = node->kind.isNewFile();
    if (replaced && replaced->kind.isItem()) replacedItem = *replaced->kind.item();
  }
  if (replacedItem && nodeIsNew) return replaceWithNewFile(node, from, to, text, replaced, *replacedItem);
  if (replacedItem || !nodeIsNew) return renameRemote(node, from, to, text, replaced);
  // Both files exist only here: nothing reaches the service. The record says where the file goes
  // before anything changes: one that cannot be saved leaves everything as it was.
  if (!writeBack_->saveRecordAt(node, to, text)) throwPosixError(EIO, "cannot save the upload record");
  std::string finalName;
  try {
    if (replaced) deleteNode(replaced, to);
    finalName = tree_->move(node, from, to, text, std::nullopt);
  } catch (...) {
    writeBack_->saveRecord(node);  // where it still is
    throw;
  }
  if (finalName != text) writeBack_->saveRecord(node);
  return finalName;
}

std::string QuillmereVolume::renameRemote(const NodePtr& node, const NodePtr& from, const NodePtr& to,
                                          const std::string& newName, const NodePtr& replaced,
                                          std::optional<bool> moveRemotely) {
  CloudItem current;
  std::optional<CloudItem> replacedItem;
  {
    TreeLock::Guard guard(tree_->lock());
    const CloudItem* item = node->kind.item();
    if (!item) {
      guard.unlock();
      fail(EAGAIN);
    }
    current = *item;
    if (replaced && replaced->kind.isItem()) replacedItem = *replaced->kind.item();
  }
  const std::shared_ptr<CloudProvider> provider = tree_->provider(current.accountID);
  current = refreshedItem(current, *provider);
  const std::string originalName = current.name;
  std::optional<CloudItem> destination;
  if (moveRemotely.value_or(from != to)) destination = tree_->remoteParent(to).folder;
  const std::string targetName = remoteTargetName(current, newName);
  // A file deleted at that name and still being deleted there goes first.
  writeBack_->settleDeletionsAt(to, targetName);

  bool moved = false;
  const auto moveThenRename = [&] {
    if (destination && !moved) {
      current = LostReply::move(*provider, current, *destination);
      moved = true;
    }
    if (current.name != targetName) current = LostReply::rename(*provider, current, targetName);
  };
  const auto deleteReplaced = [&] {
    try {
      LostReply::deleteItem(*provider, refreshedItem(*replacedItem, *provider));
    } catch (...) {
      if (!isCloudError(std::current_exception(), CloudError::Case::notFound)) throw;
    }
  };

  if (!replacedItem) {
    moveThenRename();
  } else {
    // The replaced file is deleted only once the item has taken its place, so a failed move or rename
    // never leaves the user with neither file.
    bool replacedGone = false;
    try {
      moveThenRename();
    } catch (...) {
      if (!isCloudError(std::current_exception(), CloudError::Case::conflict)) throw;
      // The service keeps one item per name: step aside under a temporary name, delete the replaced
      // file, then take its name. The step aside is undone when anything before the delete fails.
      current = LostReply::rename(*provider, current, asideName(targetName));
      try {
        if (destination && !moved) {
          current = LostReply::move(*provider, current, *destination);
          moved = true;
        }
        deleteReplaced();
      } catch (...) {
        try {
          current = LostReply::rename(*provider, current, originalName);
        } catch (...) {
          logger().error("rename to " + newName + ": could not restore the name " + originalName);
        }
        throw;
      }
      replacedGone = true;
      current = LostReply::rename(*provider, current, targetName);
    }
    if (!replacedGone) deleteReplaced();
  }
  if (replaced) {
    // A replaced file that existed only here goes too, but only now that the move has succeeded.
    UploadRecordWriter::Ticket removal;
    {
      TreeLock::Guard guard(tree_->lock());
      tree_->remove(replaced, to, guard);
      removal = writeBack_->discardStaging(replaced, guard);
    }
    WriteBack::awaitRemoval(removal);
  }
  const std::string finalName = tree_->move(node, from, to, newName, current);
  writeBack_->saveRecord(node);
  return finalName;
}

std::string QuillmereVolume::replaceWithNewFile(const NodePtr& node, const NodePtr& from, const NodePtr& to,
                                                const std::string& newName, const NodePtr& replaced,
                                                const CloudItem& replacedItem) {
  // The new file's content becomes the remote file's next version: the upload replaces its contents,
  // so it keeps its id and history, and nothing is deleted while the new bytes exist only here.
  writeBack_->ensureStaging(node, true);
  UploadRecordWriter::Ticket replacedRemoval;
  {
    // The caller holds the uploads of both files, so neither kind changes under this section's feet.
    TreeLock::Guard guard(tree_->lock());
    if (!node->kind.isNewFile() || !replaced->kind.isItem() || replaced->removed) {
      const NodePtr stillThere = replaced->removed ? nullptr : replaced;
      guard.unlock();
      return renameRemote(node, from, to, newName, stillThere);
    }
    tree_->remove(replaced, to, guard);
    replacedRemoval = writeBack_->discardStaging(replaced, guard);
    // In the same section, so that an upload starting from here on already replaces the file.
    node->kind = Node::Kind::item(replacedItem);
    tree_->setNode(node, replacedItem.id(), guard);
    writeBack_->markDirty(node, guard);
  }
  WriteBack::awaitRemoval(replacedRemoval);
  const std::string finalName = tree_->move(node, from, to, newName, replacedItem);
  writeBack_->saveRecord(node);
  writeBack_->scheduleQuietCheck(node);
  return finalName;
}

// --- Remove

void QuillmereVolume::removeItem(std::shared_ptr<fsk::Item> item, fsk::FileName name,
                                 std::shared_ptr<fsk::Item> directory, fsk::Reply<> reply) {
  const NodePtr node = asNode(item);
  const NodePtr folder = asNode(directory);
  if (!node || !folder) return reply.fail(EINVAL);
  startTask([self = shared_from_this(), node, folder, name = name.string().value_or(""),
             reply = std::move(reply)]() mutable {
    try {
      self->deleteNode(node, folder);
      reply();
    } catch (...) {
      reply.fail(posixError(std::current_exception(), "delete " + name));
    }
  });
}

void QuillmereVolume::deleteNode(const NodePtr& node, const NodePtr& folder) {
  // Between two upload attempts: a new file whose first upload is landing is deleted as the item it
  // became, and no attempt sends the file again while it is being deleted.
  const auto hold = writeBack_->holdUploads({node});
  CloudItem item;
  bool deletionSaved = false;
  for (;;) {
    // A new file is checked and taken out in one lock hold, so an upload that ends meanwhile cannot
    // bring it back.
    TreeLock::Guard guard(tree_->lock());
    if (node->kind.isNewFile()) {
      // A deletion that a crash could undo is no deletion: a record that turns into one is on disk
      // before anything changes.
      if (const auto saving = deletionSaved ? nullptr : writeBack_->queueDeletionFirst(node, guard)) {
        guard.unlock();
        if (!WriteBack::awaitSaved(saving)) throwPosixError(EIO, "cannot save the deletion's record");
        deletionSaved = true;
        continue;
      }
      tree_->remove(node, folder, guard);
      const auto removal = writeBack_->discardStaging(node, guard);
      guard.unlock();
      WriteBack::awaitRemoval(removal);
      return;
    }
    if (!node->kind.isItem()) {
      guard.unlock();
      fail(EPERM);
    }
    item = *node->kind.item();
    break;
  }
  if (item.isFolder) {
    // The services delete a folder with everything in it, so emptiness is decided on a fresh listing,
    // never on a cached list of unknown age.
    ListingTask listing;
    {
      TreeLock::Guard guard(tree_->lock());
      listing = tree_->joinListingLocked(node, false, guard);
    }
    if (!listing.wait().empty()) fail(ENOTEMPTY);
  }
  const std::shared_ptr<CloudProvider> provider = tree_->provider(item.accountID);
  const CloudItem current = refreshedItem(item, *provider);
  try {
    LostReply::deleteItem(*provider, current);
  } catch (...) {
    if (LostReply::leavesEndUnknown(std::current_exception(), CloudError::Case::notFound)) {
      TreeLock::Guard guard(tree_->lock());
      writeBack_->noteDeleteUnsettled(node, guard);
    }
    throw;
  }
  UploadRecordWriter::Ticket removal;
  {
    TreeLock::Guard guard(tree_->lock());
    tree_->remove(node, folder, guard);
    removal = writeBack_->discardStaging(node, guard);
  }
  // A pending upload of the deleted file must not come back after a crash of the volume.
  WriteBack::awaitRemoval(removal);
  logger().info("deleted " + item.name);
}

// --- Set attributes

void QuillmereVolume::setAttributes(fsk::SetAttributesRequest request, std::shared_ptr<fsk::Item> item,
                                    fsk::Reply<fsk::ItemAttributes> reply) {
  const NodePtr node = asNode(item);
  if (!node) return reply.fail(EINVAL);
  fsk::ItemAttributes current;
  {
    TreeLock::Guard guard(tree_->lock());
    if (request.isSizeSet() && isFileNode(*node)) {
      const bool synthesized = node->synthesizedContent(guard).has_value();
      guard.unlock();
      if (synthesized) return reply.fail(EACCES);
      if (*request.size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return reply.fail(EFBIG);
      return resize(node, *request.size, std::move(reply));
    }
    current = attributes(*node, guard);
  }
  reply(current);
}

void QuillmereVolume::resize(const NodePtr& node, std::uint64_t size, fsk::Reply<fsk::ItemAttributes> reply) {
  startTask([self = shared_from_this(), node, size, reply = std::move(reply)]() mutable {
    try {
      bool unchanged = false;
      {
        TreeLock::Guard guard(self->tree_->lock());
        unchanged = size == node->fileSize(guard) && !node->stagedSize;
      }
      if (!unchanged) self->writeBack_->truncate(node, size);
      fsk::ItemAttributes a;
      {
        TreeLock::Guard guard(self->tree_->lock());
        a = self->attributes(*node, guard);
      }
      reply(a);
    } catch (...) {
      const auto error = std::current_exception();
      std::string name;
      {
        TreeLock::Guard guard(self->tree_->lock());
        name = node->name;
      }
      reply.fail(posixError(error, "resize " + name));
    }
  });
}

}  // namespace qm::fs
