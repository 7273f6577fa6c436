/*
 * Keeps a tree of files and folders in memory and answers volume requests from it, so that tests
 * can drive a mount without real storage. Lookups, listings, reads, writes and held closes run as
 * jobs on the shared task pool; the other requests are answered on the calling thread. One mutex
 * guards the tree, its generation number and the state of held requests, and methods ending in
 * Locked expect the caller to hold it. Tests can also edit the tree directly, report changes as if
 * made remotely, or hold chosen requests until they are released or cancelled.
 */
#include "tests/Platform/FileSystem/ToyVolume.h"

#include <algorithm>
#include <cstring>

#include "Platform/Task.h"
#include "Platform/TextCase.h"

namespace fsk::testing {

namespace {
// Gives null for a null item and for one of another class. The request methods turn that into an
// error, except closeItem, which then just succeeds, and renameItem, where it means that no target
// was passed.
std::shared_ptr<ToyNode> toy(const std::shared_ptr<Item>& item) { return std::dynamic_pointer_cast<ToyNode>(item); }
void later(std::function<void()> job) { qm::TaskPool::shared().submit(std::move(job)); }
}  // namespace

ToyVolume::ToyVolume() : Volume(VolumeIdentifier(qm::Uuid()), FileName::fromString("Toy")) {
  root_ = std::make_shared<ToyNode>();
  root_->id = kRootDirectoryItemID;
  root_->type = ItemType::directory;
}

std::shared_ptr<ToyNode> ToyVolume::add(const std::shared_ptr<ToyNode>& parent, const std::string& name, ItemType type,
                                        std::string content) {
  qm::MutexLock lock(mutex_);
  return addLocked(parent, name, type, std::move(content));
}

// Does not look for a name already in use, so a test can put "ABC" beside "abc"; createItem does
// its own check first. The parent's list owns the node, while the node refers back only weakly, so
// the two do not keep each other alive.
std::shared_ptr<ToyNode> ToyVolume::addLocked(const std::shared_ptr<ToyNode>& parent, const std::string& name,
                                              ItemType type, std::string content) {
  auto node = std::make_shared<ToyNode>();
  node->id = nextID_++;
  node->name = name;
  node->type = type;
  node->content = std::move(content);
  node->parent = parent;
  parent->children.push_back(node);
  ++generation_;
  return node;
}

// Compares exactly, even when the volume ignores case, so that a test sees the name as it is
// stored.
std::shared_ptr<ToyNode> ToyVolume::child(const std::shared_ptr<ToyNode>& parent, const std::string& name) const {
  qm::MutexLock lock(mutex_);
  for (const auto& c : parent->children) {
    if (c->name == name) return c;
  }
  return nullptr;
}

void ToyVolume::drop(const std::shared_ptr<ToyNode>& node) {
  qm::MutexLock lock(mutex_);
  detachLocked(node);
}

// Only unlinks the node: its content stays for whoever still holds it. A node that has no parent
// any more skips the search, so detaching twice does no harm.
void ToyVolume::detachLocked(const std::shared_ptr<ToyNode>& node) {
  if (auto parent = node->parent.lock()) {
    auto& list = parent->children;
    list.erase(std::remove(list.begin(), list.end(), node), list.end());
  }
  node->parent.reset();
  node->removed = true;
  ++generation_;
}

void ToyVolume::renameRemotely(const std::shared_ptr<ToyNode>& node, const std::string& newName) {
  qm::MutexLock lock(mutex_);
  // The old name is the one that may be cached, so that is the name to report; the new one goes
  // only into the tree.
  const std::string oldName = std::exchange(node->name, newName);
  const auto parent = node->parent.lock();
  ++generation_;
  // Reported under the volume's lock, which the invalidator allows.
  if (parent) cacheInvalidator()->invalidateEntry(parent->id, oldName);
}

void ToyVolume::replaceContentRemotely(const std::shared_ptr<ToyNode>& node, std::string content) {
  qm::MutexLock lock(mutex_);
  node->content = std::move(content);
  cacheInvalidator()->invalidateContent(node->id);
}

std::string ToyVolume::contentOf(const std::shared_ptr<ToyNode>& node) const {
  qm::MutexLock lock(mutex_);
  return node->content;
}

std::vector<OpenModes> ToyVolume::closes() const {
  qm::MutexLock lock(mutex_);
  return closes_;
}

// Ignores case and returns the first match in list order: with "ABC" added before "abc", asking
// for "abc" gives "ABC".
std::shared_ptr<ToyNode> ToyVolume::matchLocked(const ToyNode& parent, const std::string& name) const {
  const std::string key = qm::unicodeLowercased(name);
  for (const auto& c : parent.children) {
    if (qm::unicodeLowercased(c->name) == key) return c;
  }
  return nullptr;
}

// Goes through the whole list for the exact name before it tries any other case. In a single pass,
// an earlier "ABC" would hide "abc".
std::shared_ptr<ToyNode> ToyVolume::lookupLocked(const ToyNode& parent, const std::string& name) const {
  for (const auto& c : parent.children) {
    if (c->name == name) return c;
  }
  return isCaseSensitive() ? nullptr : matchLocked(parent, name);
}

ItemAttributes ToyVolume::attributesOf(const ToyNode& node) const {
  ItemAttributes a;
  a.type = node.type;
  a.mode = node.type == ItemType::directory ? 0755 : 0644;
  a.uid = 0;
  a.gid = 0;
  a.linkCount = node.type == ItemType::directory ? 2 : 1;
  a.size = node.content.size();
  a.fileID = node.id;
  auto parent = node.parent.lock();
  // The root has no parent, and neither does a removed node that is still open; both report the
  // parent of the root.
  a.parentID = parent ? parent->id : kParentOfRootItemID;
  // A fixed time lets tests compare it exactly.
  a.modifyTime = a.changeTime = a.accessTime = a.birthTime = timespec{1700000000, 0};
  return a;
}

StatFSResult ToyVolume::volumeStatistics() {
  StatFSResult s;
  s.fileSystemTypeName = "toy";
  s.blockSize = 4096;
  s.totalBlocks = 1000;
  s.freeBlocks = s.availableBlocks = 400;
  s.totalFiles = 1u << 20;
  s.freeFiles = 1u << 19;
  return s;
}

void ToyVolume::activate(Reply<std::shared_ptr<Item>> reply) {
  ++activations_;
  reply(root_);
}

void ToyVolume::deactivate(Reply<> reply) {
  ++deactivations_;
  reply();
}

void ToyVolume::holdLookupsOf(std::string name) {
  qm::MutexLock lock(mutex_);
  heldLookup_ = std::move(name);
  // Cleared so that an earlier release does not let the next held request straight through.
  released_ = false;
}

void ToyVolume::holdClosesOf(std::string name) {
  qm::MutexLock lock(mutex_);
  heldClose_ = std::move(name);
  released_ = false;
}

void ToyVolume::releaseHeld() {
  qm::MutexLock lock(mutex_);
  // Changed under the lock, so a waiter cannot test the flag, miss this notification and then
  // sleep.
  released_ = true;
  holdChanged_.notify_all();
}

int ToyVolume::held() const {
  qm::MutexLock lock(mutex_);
  return held_;
}

int ToyVolume::cancelled() const {
  qm::MutexLock lock(mutex_);
  return cancelled_;
}

// Called with the lock held. The wait gives it up meanwhile, so other requests go on and tests can
// read held(). Returns true once released and false when the stop token ended the wait, which
// counts as a cancellation.
bool ToyVolume::waitWhileHeld(qm::MutexLock& lock, std::stop_token stop) {
  ++held_;
  const bool released = lock.wait(holdChanged_, std::move(stop), [this]() QM_REQUIRES(mutex_) { return released_; });
  --held_;
  if (!released) ++cancelled_;
  return released;
}

void ToyVolume::onUnmount(std::function<void()> hook) {
  qm::MutexLock lock(mutex_);
  unmountHook_ = std::move(hook);
}

void ToyVolume::unmount(Reply<> reply) {
  ++unmounts_;
  std::function<void()> hook;
  {
    // The hook is copied and then run without the lock, because it may call back into the volume:
    // releaseHeld() takes this same mutex and would deadlock. The answer waits until the hook has
    // returned.
    qm::MutexLock lock(mutex_);
    hook = unmountHook_;
  }
  if (hook) hook();
  reply();
}

void ToyVolume::getAttributes(std::shared_ptr<Item> item, Reply<ItemAttributes> reply) {
  auto node = toy(item);
  if (!node) return reply.fail(EINVAL);
  qm::MutexLock lock(mutex_);
  const ItemAttributes a = attributesOf(*node);
  // Unlocked first, because the answer runs the receiver's code right here, and that code may call
  // the volume again.
  lock.unlock();
  reply(a);
}

void ToyVolume::setAttributes(SetAttributesRequest request, std::shared_ptr<Item> item, Reply<ItemAttributes> reply) {
  auto node = toy(item);
  if (!node) return reply.fail(EINVAL);
  qm::MutexLock lock(mutex_);
  // Only a size is applied; other requested changes are ignored, and the answer shows the
  // attributes as they are. Shrinking "hello, world" to 5 leaves "hello", and growing adds zero
  // bytes.
  if (request.size) {
    if (node->type == ItemType::directory) return reply.fail(EISDIR);
    node->content.resize(*request.size);
  }
  const ItemAttributes a = attributesOf(*node);
  lock.unlock();
  reply(a);
}

void ToyVolume::lookupItem(FileName name, std::shared_ptr<Item> directory, Reply<std::shared_ptr<Item>, FileName> reply) {
  auto dir = toy(directory);
  if (!dir || dir->type != ItemType::directory) return reply.fail(ENOTDIR);
  // The stop token is fetched before the job is queued, while still on the requesting thread. The
  // reply travels in a shared pointer because std::function needs a callable that can be copied.
  // The job uses this volume, which must therefore outlive it.
  later([this, dir, name, stop = qm::Task::currentStopToken(), reply = std::make_shared<decltype(reply)>(std::move(reply))] {
    qm::MutexLock lock(mutex_);
    if (!heldLookup_.empty() && name.string() == heldLookup_ && !waitWhileHeld(lock, stop)) {
      lock.unlock();
      return reply->fail(ECANCELED);
    }
    auto found = lookupLocked(*dir, name.string().value_or(""));
    // Copied under the lock, since a rename may change it afterwards. It is the stored name, so
    // the caller can tell a match that differs in case.
    const std::string foundName = found ? found->name : std::string();
    lock.unlock();
    if (!found) return reply->fail(ENOENT);
    (*reply)(found, FileName::fromString(foundName));
  });
}

void ToyVolume::enumerateDirectory(std::shared_ptr<Item> directory, std::uint64_t cookie, std::uint64_t verifier,
                                   bool providingAttributes, std::shared_ptr<DirectoryEntryPacker> packer,
                                   Reply<std::uint64_t> reply) {
  // A cookie is the position of the next entry: 0 is ".", 1 is ".." and child n is at n + 2. Each
  // entry is packed with the position after its own, so with three children the cookies run from 1
  // to 5, and resuming at 4 gives the third child. Positions shift when the list changes, which
  // the generation in the answer lets the caller notice.
  auto dir = toy(directory);
  if (!dir || dir->type != ItemType::directory) return reply.answer(ENOTDIR, verifier);
  later([this, dir, cookie, providingAttributes, packer, reply = std::make_shared<decltype(reply)>(std::move(reply))] {
    // Packs and answers under the lock, as the real volume does.
    qm::MutexLock lock(mutex_);
    auto parent = dir->parent.lock();
    const std::uint64_t count = dir->children.size() + 2;
    for (std::uint64_t i = cookie; i < count; ++i) {
      // Left out of a listing with attributes, but they keep their positions, so a cookie means
      // the same in both kinds of listing.
      if (providingAttributes && i < 2) continue;
      bool fitted;
      if (i < 2) {
        const ItemID id = i == 0 ? dir->id : (parent ? parent->id : kParentOfRootItemID);
        fitted = packer->pack(FileName::fromString(i == 0 ? "." : ".."), ItemType::directory, id, i + 1, std::nullopt,
                              i == 0 ? dir : parent);
      } else {
        const auto& c = dir->children[i - 2];
        std::optional<ItemAttributes> a;
        if (providingAttributes) a = attributesOf(*c);
        fitted = packer->pack(FileName::fromString(c->name), c->type, c->id, i + 1, a, c);
      }
      // The entry that did not fit is not lost: the cookie of the last one packed points at it, so
      // the next call starts there.
      if (!fitted) break;
    }
    (*reply)(generation_);
  });
}

void ToyVolume::openItem(std::shared_ptr<Item> item, OpenModes, Reply<> reply) {
  if (!toy(item)) return reply.fail(EINVAL);
  reply();
}

void ToyVolume::closeItem(std::shared_ptr<Item> item, OpenModes keepingModes, Reply<> reply) {
  auto node = toy(item);
  if (!node) return reply();
  qm::MutexLock lock(mutex_);
  // An ordinary close is recorded and answered at once, with the modes that stay open.
  if (heldClose_.empty() || node->name != heldClose_) {
    closes_.push_back(keepingModes);
    lock.unlock();
    return reply();
  }
  lock.unlock();
  // A held close waits on a pool thread, so the caller is not blocked. It is recorded only after
  // its release; a cancelled one leaves no entry.
  later([this, keepingModes, stop = qm::Task::currentStopToken(), reply = std::make_shared<Reply<>>(std::move(reply))] {
    qm::MutexLock lock(mutex_);
    if (!waitWhileHeld(lock, stop)) {
      lock.unlock();
      return reply->fail(ECANCELED);
    }
    closes_.push_back(keepingModes);
    lock.unlock();
    (*reply)();
  });
}

void ToyVolume::read(std::shared_ptr<Item> file, std::int64_t offset, std::size_t length,
                     std::shared_ptr<FileDataBuffer> buffer, Reply<std::size_t> reply) {
  auto node = toy(file);
  if (!node) return reply.fail(EINVAL);
  if (node->type == ItemType::directory) return reply.fail(EISDIR);
  later([this, node, offset, length, buffer, reply = std::make_shared<decltype(reply)>(std::move(reply))] {
    qm::MutexLock lock(mutex_);
    // A negative offset reads from the start.
    const auto start = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
    std::size_t n = std::min(length, buffer->length());
    // The count is the smallest of the requested length, the room in the buffer and what is left
    // of the content. With 13 bytes, offset 10 and length 64 it is 3; from offset 13 on it is 0,
    // the end of the file.
    n = start >= node->content.size() ? 0 : std::min(n, node->content.size() - start);
    // A limit above zero cuts the part short although more content follows, so a short answer does
    // not mean the end.
    if (const std::size_t limit = readLimit_; limit > 0) n = std::min(n, limit);
    std::memcpy(buffer->mutableBytes().data(), node->content.data() + start, n);
    lock.unlock();
    (*reply)(n);
  });
}

void ToyVolume::write(std::string contents, std::shared_ptr<Item> file, std::int64_t offset, Reply<std::size_t> reply) {
  auto node = toy(file);
  if (!node || offset < 0) return reply.fail(EINVAL);
  later([this, node, offset, contents = std::move(contents), reply = std::make_shared<decltype(reply)>(std::move(reply))] {
    qm::MutexLock lock(mutex_);
    const auto start = static_cast<std::size_t>(offset);
    // Grows the content first, so that the replacement below covers exactly the written range.
    // Writing 2 bytes at offset 8 of a 5-byte file makes it 10 long, with zeros at 5 to 7.
    if (node->content.size() < start + contents.size()) node->content.resize(start + contents.size());
    node->content.replace(start, contents.size(), contents);
    lock.unlock();
    (*reply)(contents.size());
  });
}

void ToyVolume::createItem(FileName name, ItemType type, std::shared_ptr<Item> directory, ItemAttributes,
                           Reply<std::shared_ptr<Item>, FileName> reply) {
  if (type != ItemType::file && type != ItemType::directory) return reply.fail(ENOTSUP);
  auto dir = toy(directory);
  if (!dir || !name.string()) return reply.fail(EINVAL);
  std::string finalName = *name.string();
  // The volume may store another name than the one asked for: "12:30.log" becomes "12-30.log". The
  // answer carries the final name so that the caller can learn of it.
  std::replace(finalName.begin(), finalName.end(), ':', '-');
  qm::MutexLock lock(mutex_);
  // Tested on the final name and without regard to case, so "A:b" clashes with an existing "a-b".
  if (matchLocked(*dir, finalName)) return reply.fail(EEXIST);
  auto node = addLocked(dir, finalName, type, {});
  lock.unlock();
  reply(node, FileName::fromString(finalName));
}

void ToyVolume::renameItem(std::shared_ptr<Item> item, std::shared_ptr<Item>, FileName, FileName newName,
                           std::shared_ptr<Item> destinationDirectory, std::shared_ptr<Item> overItem,
                           Reply<FileName> reply) {
  auto node = toy(item);
  auto destination = toy(destinationDirectory);
  if (!node || !destination || !newName.string()) return reply.fail(EINVAL);
  std::string finalName = *newName.string();
  std::replace(finalName.begin(), finalName.end(), ':', '-');
  qm::MutexLock lock(mutex_);
  // A new name that reaches the item itself in another case replaces nothing.
  if (auto over = toy(overItem); over && over != node) {
    // A file or an empty folder may be replaced; a folder with children may not.
    if (!over->children.empty()) return reply.fail(ENOTEMPTY);
    detachLocked(over);
  } else if (auto taken = matchLocked(*destination, finalName); taken && taken != node) {
    // No target was passed, so a name in the way is an error and is not replaced. Finding the item
    // itself is fine, which lets a rename change only the case.
    return reply.fail(EEXIST);
  }
  // Every refusal lies above, so a failed rename leaves the tree as it was. Detaching also marks
  // the node as removed and clears its parent, so both are set again below. The node goes to the
  // end of its new list, even within the same folder.
  detachLocked(node);
  node->removed = false;
  node->name = finalName;
  node->parent = destination;
  destination->children.push_back(node);
  lock.unlock();
  reply(FileName::fromString(finalName));
}

void ToyVolume::removeItem(std::shared_ptr<Item> item, FileName, std::shared_ptr<Item>, Reply<> reply) {
  auto node = toy(item);
  if (!node) return reply.fail(EINVAL);
  qm::MutexLock lock(mutex_);
  if (!node->children.empty()) return reply.fail(ENOTEMPTY);
  // Open files stay readable, because the node lives on for as long as someone holds it.
  detachLocked(node);
  lock.unlock();
  reply();
}

}  // namespace fsk::testing
