#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "Platform/Date.h"
#include "Platform/FileSystem/Item.h"
#include "Platform/Uuid.h"
#include "QuillmereFS/Tree/TreeLock.h"
#include "QuillmereKit/Model/CloudItem.h"

namespace qm::fs {

class FileUpload;  // write-back's state of a file node (QuillmereFS/WriteBack/FileUpload.h)
class ItemKeyMap;
class Node;
class VolumeTree;

using NodeID = std::uint64_t;
using NodePtr = std::shared_ptr<Node>;

// One item of the volume: the root, an account's folder, a remote file or folder, or a file created in
// the volume and not uploaded yet. Nodes are made only by the VolumeTree, held by std::shared_ptr
// (parents weakly), and never freed while the tree lives; a remote item keeps one node, and one id,
// for the life of the process.
//
// Every field but `id` is guarded by the tree lock (VolumeTree::lock()), write-back's state included:
// read or write them only while holding it.
class Node final : public fsk::Item {
 public:
  // What the node stands for.
  class Kind {
   public:
    struct Account {
      Uuid id;
      bool operator==(const Account&) const = default;
    };
    struct NewFile {
      Uuid accountID;
      bool operator==(const NewFile&) const = default;
    };
    struct Root {
      bool operator==(const Root&) const = default;
    };

    static Kind account(const Uuid& accountID) { return Kind(Account{accountID}); }
    static Kind item(CloudItem item) { return Kind(std::move(item)); }
    static Kind newFile(const Uuid& accountID) { return Kind(NewFile{accountID}); }
    static Kind root() { return Kind(Root{}); }

    bool isAccount() const { return std::holds_alternative<Account>(value_); }
    bool isItem() const { return std::holds_alternative<CloudItem>(value_); }
    bool isNewFile() const { return std::holds_alternative<NewFile>(value_); }
    bool isRoot() const { return std::holds_alternative<Root>(value_); }
    // An item that is a folder.
    bool isFolderItem() const { return isItem() && item()->isFolder; }
    // The root, an account folder or a folder item: something that can be listed.
    bool isFolder() const { return isRoot() || isAccount() || isFolderItem(); }

    // The item of an `item` node; null otherwise.
    const CloudItem* item() const { return std::get_if<CloudItem>(&value_); }
    CloudItem* item() { return std::get_if<CloudItem>(&value_); }
    // The account the node belongs to (the account itself, the item's account, the new file's
    // account); none for the root.
    std::optional<Uuid> accountID() const;

    const std::variant<Account, CloudItem, NewFile, Root>& value() const { return value_; }
    bool operator==(const Kind&) const = default;

   private:
    template <class T>
      requires(!std::is_base_of_v<Kind, T>)
    explicit Kind(T value) : value_(std::move(value)) {}
    std::variant<Account, CloudItem, NewFile, Root> value_;
  };

  // The type of `kind`: assigned and compared like a Kind, but when an assignment gives the node an item
  // with another item key (or no item), it keeps the item key the node had until then. The tree's key
  // map (ItemKeyMap) enters a node under its own item's key without a copy of the key and reads it from
  // here, so whoever replaces a node's item never moves the node's entry. An item's `accountID` and
  // `remoteID` are therefore never changed in place, only by assigning a new Kind.
  class KindField : public Kind {
   public:
    explicit KindField(Kind&& kind) : Kind(std::move(kind)) {}
    // A copy is a plain value: it keeps no earlier key.
    KindField(const KindField& other) : Kind(other) {}
    KindField& operator=(const KindField& other) { return *this = static_cast<const Kind&>(other); }
    KindField& operator=(Kind next);

   private:
    friend class ItemKeyMap;
    // The item key the node had before its item took another key; null while it never did, or since the
    // key map entered the node under its current item's key.
    std::unique_ptr<std::string> earlierKey_;
  };

  // Only the tree makes nodes.
  class Key {
    friend class VolumeTree;
    Key() = default;
  };
  Node(Key, NodeID id, Kind kind, std::string name, std::weak_ptr<Node> parent);
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // --- The tree's fields. (Flags are grouped at the end to keep the node small.) `name` and `children`
  // change only through the tree's own edits, which keep its name indexes in step.
  const NodeID id;  // 2 for the root; 1000 upward for the others, never reused
  KindField kind;
  std::string name;            // the name shown in the volume
  std::weak_ptr<Node> parent;  // the folder the node was last placed in; empty for the root
  // Absent until the folder is listed or something is created in it.
  std::optional<std::vector<NodePtr>> children;
  // When the child list was last set by a listing (tree clock); absent when never listed, or after a
  // move with new folder metadata.
  std::optional<Date> listedAt;
  std::uint64_t generation = 1;  // the child list's version; see VolumeTree

  // --- Write-back's. Its state of the file, made at the first open or change; the tree never looks
  // inside.
  std::shared_ptr<FileUpload> upload;
  // The size of the staged content while it stands for the file (set and cleared by the write-back
  // only): the tree keeps a staged node through listings and shows this size.
  std::optional<std::uint64_t> stagedSize;

  // When the node was adopted, created in the volume or uploaded (tree clock); absent (the distant
  // past) for nodes made by a listing and for the root.
  std::optional<Date> createdAt;
  // The tree's edit counter at the node's last local rename, move or adoption (0: never). A listing
  // that started before it keeps the node's name, parent and kind.
  std::uint64_t localEditSequence = 0;

  bool prefetchedSubfolders = false;  // the subfolder prefetch has run; never cleared
  // The volume's. A read found the file's content changed at the service to another size, and the
  // volume has handed the kernel no attributes of the file since (no attributes reply, lookup or
  // listing entry): until it does, the kernel holds the old size and would pad or cut any answer to
  // it, so reads fail. The read that sets it has the kernel's attributes invalidated, so the kernel's
  // next read asks for them when nothing else told it first.
  bool sizeUnseenByKernel = false;
  // Set only by VolumeTree::remove().
  bool removed = false;

  // --- Values derived from several fields; computed with the tree lock held.

  // The size shown: the staged size while staged, else the link file's length for a Google Workspace
  // document, else the item's size (0 when absent or below 1), else 0.
  std::uint64_t fileSize(const TreeLock::Held&) const;
  // The link file that stands for a Google Workspace document with a web URL: an XML property list
  // with the single key "URL". Absent for every other node, and when the URL holds characters that
  // XML 1.0 cannot carry.
  std::optional<std::string> synthesizedContent(const TreeLock::Held&) const;
  // The chunk cache's key of an item's content, CloudItem::contentKey. Absent for nodes that are not
  // items.
  std::optional<std::string> cacheKey(const TreeLock::Held&) const;
};

// The XML property-list link file for a web URL (as Node::synthesizedContent); absent when the URL
// holds characters XML 1.0 forbids.
std::optional<std::string> linkFileContent(const std::string& url);

}  // namespace qm::fs
