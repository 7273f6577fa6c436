// Lookup and directory enumeration.

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereFS/Tree/NameKey.h"
#include "QuillmereFS/Volume/PosixError.h"
#include "QuillmereFS/Volume/QuillmereVolume.h"

namespace qm::fs {
namespace {

fsk::ItemType itemType(const Node& node) {
  return node.kind.isFolder() ? fsk::ItemType::directory : fsk::ItemType::file;
}

}  // namespace

// A null node gives ENOTDIR too, so callers can pass the result of asNode unchecked.
int QuillmereVolume::checkDirectory(const NodePtr& directory) const {
  if (!directory) return ENOTDIR;
  TreeLock::Guard guard(tree_->lock());
  return directory->kind.isFolder() ? 0 : ENOTDIR;
}

void QuillmereVolume::lookupItem(fsk::FileName name, std::shared_ptr<fsk::Item> directory,
                                 fsk::Reply<std::shared_ptr<fsk::Item>, fsk::FileName> reply) {
  const NodePtr folder = asNode(directory);
  if (const int error = checkDirectory(folder)) return reply.fail(error);
  if (const int error = names_.lookupRefusal(name)) return reply.fail(error);
  std::string text = name.string().value_or("");
  NameKey key(text);
  // A probe name with no current child in the tree is answered ENOENT here, without starting a
  // task. One that has a child goes on like other names.
  if (names_.isProbe(text)) {
    TreeLock::Guard guard(tree_->lock());
    if (!tree_->currentChild(folder, key, guard)) {
      guard.unlock();
      return reply.fail(ENOENT);
    }
  }
  startTask([self = shared_from_this(), folder, text = std::move(text), key = std::move(key),
             reply = std::move(reply)]() mutable {
    try {
      VolumeTree::NamedChild found = self->tree_->child(folder, key, text);
      // A case-sensitive volume accepts only the exact spelling: if the key finds "Notes" for
      // "notes", the answer is ENOENT. Otherwise the reply carries the name found, not the one
      // asked for.
      if (!found.node || (self->isCaseSensitive() && found.name != text)) return reply.fail(ENOENT);
      reply(std::move(found.node), fsk::FileName::fromString(found.name));
    } catch (...) {
      reply.fail(posixError(std::current_exception(), "lookup " + text));
    }
  });
}

// A cookie is the index of the next entry: 0 is ".", 1 is "..", and the children start at 2. With
// three children count is 5, the last child is packed with cookie 5, and a call with cookie 5
// packs nothing.
void QuillmereVolume::enumerateDirectory(std::shared_ptr<fsk::Item> directory, std::uint64_t cookie,
                                         std::uint64_t verifier, bool providingAttributes,
                                         std::shared_ptr<fsk::DirectoryEntryPacker> packer,
                                         fsk::Reply<std::uint64_t> reply) {
  const NodePtr folder = asNode(directory);
  if (const int error = checkDirectory(folder)) return reply.answer(error, verifier);
  startTask([self = shared_from_this(), folder, cookie, verifier, providingAttributes, packer = std::move(packer),
             reply = std::move(reply)]() mutable {
    std::vector<NodePtr> children;
    // Cookie 0 asks the tree for the children, which can fail; a later cookie takes the list the
    // folder already holds. Without one, a cookie of 2 or more packs nothing.
    if (cookie == 0) {
      try {
        children = self->tree_->children(folder);
      } catch (...) {
        const auto error = std::current_exception();
        std::string name;
        {
          TreeLock::Guard guard(self->tree_->lock());
          name = folder->name;
        }
        return reply.answer(posixError(error, "list " + name), verifier);
      }
    } else {
      TreeLock::Guard guard(self->tree_->lock());
      if (folder->children) children = *folder->children;
    }

    // Entries are packed and the reply given with the lock held, so that the entries and the
    // verifier describe one version of the folder.
    TreeLock::Guard guard(self->tree_->lock());
    const std::uint64_t generation = folder->generation;
    const NodePtr parent = folder->parent.lock();
    const std::uint64_t count = children.size() + 2;
    for (std::uint64_t i = cookie; i < count; ++i) {
      NodePtr node;
      std::string name;
      fsk::ItemID id;
      if (i == 0) {
        node = folder;
        name = ".";
        id = folder->id;
      } else if (i == 1) {
        node = parent;
        name = "..";
        id = parent ? parent->id : fsk::kParentOfRootItemID;
      } else {
        node = children[i - 2];
        name = node->name;
        id = node->id;
      }
      std::optional<fsk::ItemAttributes> attributes;
      if (providingAttributes) {
        // Both dot entries are left out when attributes are wanted, so a null parent is not
        // dereferenced here.
        if (i < 2) continue;
        attributes = self->attributes(*node, guard);
      }
      // The parent may be null at index 1, so the type of a dot entry is set without reading its
      // node.
      const fsk::ItemType type = i < 2 ? fsk::ItemType::directory : itemType(*node);
      // The cookie stored is that of the following entry, so a caller resuming from the last entry
      // taken starts with the one refused here.
      if (!packer->pack(fsk::FileName::fromString(name), type, id, i + 1, attributes, node)) break;
    }
    reply(generation);
  });
}

}  // namespace qm::fs
