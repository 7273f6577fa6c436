// Open, close, read and write.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereFS/Volume/PosixError.h"
#include "QuillmereFS/Volume/QuillmereVolume.h"
#include "QuillmereKit/Content/ContentChangedError.h"

namespace qm::fs {
namespace {

[[noreturn]] void fail(int error) { throw std::system_error(error, std::generic_category()); }

bool isFileNode(const Node& node) { return node.kind.isNewFile() || (node.kind.isItem() && !node.kind.isFolderItem()); }

// Hands the read's slices of the cached chunks to the buffer instead of copying them, so the kernel
// gets the bytes straight from the chunks. A read that came out short lends nothing; returns how many
// bytes it has.
std::int64_t lendChunks(ChunkCache::Read& read, fsk::FileDataBuffer& buffer) {
  std::vector<ChunkCache::Read::Slice> slices = read.slices();
  std::int64_t total = 0;
  for (const auto& slice : slices) total += static_cast<std::int64_t>(slice.bytes.size());
  if (total < read.byteCount()) return total;
  for (auto& slice : slices) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(slice.bytes.data());
    buffer.lend(std::move(slice.chunk), std::span<const std::uint8_t>(bytes, slice.bytes.size()));
  }
  return total;
}

}  // namespace

void QuillmereVolume::openItem(std::shared_ptr<fsk::Item> item, fsk::OpenModes, fsk::Reply<> reply) {
  if (const NodePtr node = asNode(item)) {
    TreeLock::Guard guard(tree_->lock());
    if (isFileNode(*node)) writeBack_->markOpen(node, guard);
  }
  reply();
}

void QuillmereVolume::closeItem(std::shared_ptr<fsk::Item> item, fsk::OpenModes keepingModes, fsk::Reply<> reply) {
  if (const NodePtr node = asNode(item)) {
    bool file = false;
    {
      TreeLock::Guard guard(tree_->lock());
      file = isFileNode(*node);
    }
    if (file) writeBack_->setOpen(node, keepingModes.any());
  }
  reply();
}

void QuillmereVolume::flushItem(std::shared_ptr<fsk::Item> item, fsk::OpenModes modes, fsk::Reply<> reply) {
  const NodePtr node = asNode(item);
  if (!node || !modes.write) return reply();
  try {
    writeBack_->flush(node);
    reply();
  } catch (...) {
    reply.fail(posixError(std::current_exception(), "close"));
  }
}

void QuillmereVolume::read(std::shared_ptr<fsk::Item> file, std::int64_t offset, std::size_t length,
                           std::shared_ptr<fsk::FileDataBuffer> buffer, fsk::Reply<std::size_t> reply) {
  const auto start = std::chrono::steady_clock::now();
  const NodePtr node = asNode(file);
  if (!node) return reply.fail(EINVAL);
  std::uint64_t size = 0;
  std::string name;
  {
    TreeLock::Guard guard(tree_->lock());
    if (node->kind.isFolder()) {
      guard.unlock();
      return reply.fail(EISDIR);
    }
    // Also the kernel's own retry of a read that failed, which it makes at once with the old size.
    if (node->sizeUnseenByKernel) {
      guard.unlock();
      return reply.fail(EIO);
    }
    size = node->fileSize(guard);
    name = node->name;
  }
  const auto n = static_cast<std::int64_t>(std::min(buffer ? buffer->length() : 0, length));
  if (offset < 0 || n <= 0 || static_cast<std::uint64_t>(offset) >= size) return reply(0);
  const auto served = [start, name, offset, length](std::size_t count) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    logger().debug("read " + name + " offset=" + std::to_string(offset) + " length=" + std::to_string(length) +
                   " served=" + std::to_string(count) + " ms=" + std::to_string(ms.count()));
    return count;
  };

  // A remote file's bytes already in memory are answered here: a task would only add a thread hop to
  // every read of a sequential reader, whose chunks the read-ahead has mostly fetched already (or
  // whose bytes of a chunk still on its way have landed).
  std::optional<ChunkCache::Read> cached = startCachedRead(node, offset, static_cast<std::size_t>(n));
  if (cached && cached->isReady()) {
    try {
      const std::int64_t lent = lendChunks(*cached, *buffer);
      if (lent == cached->byteCount()) return reply(served(static_cast<std::size_t>(lent)));
    } catch (...) {
      // The fetch of a chunk whose bytes had landed failed just now: the task reads again.
    }
    cached.reset();  // the task reads again and reports the short read or the error
  }
  startTask([self = shared_from_this(), node, offset, n, name, served, buffer = std::move(buffer),
             cached = std::move(cached), reply = std::move(reply)]() mutable {
    try {
      std::size_t count = 0;
      try {
        count = self->serveRead(node, offset, n, *buffer, std::move(cached));
      } catch (const ContentChangedError&) {
        self->takeChangedContent(node);
        throw;
      }
      reply(served(count));
    } catch (...) {
      reply.fail(posixError(std::current_exception(), "read " + name + " at " + std::to_string(offset)));
    }
  });
}

std::size_t QuillmereVolume::serveRead(const NodePtr& node, std::int64_t offset, std::int64_t n,
                                       fsk::FileDataBuffer& buffer, std::optional<ChunkCache::Read> cached) {
  if (!cached) {
    const std::span<std::uint8_t> target = buffer.mutableBytes().first(static_cast<std::size_t>(n));
    const std::span<char> into(reinterpret_cast<char*>(target.data()), target.size());
    return readBytes(node, offset, into);
  }
  const std::int64_t lent = lendChunks(*cached, buffer);
  // Anything shorter than the file holds would truncate the reader's copy without a word.
  if (lent < cached->byteCount()) fail(EIO);
  return static_cast<std::size_t>(lent);
}

void QuillmereVolume::takeChangedContent(const NodePtr& node) {
  std::optional<CloudItem> before;
  std::string name;
  {
    TreeLock::Guard guard(tree_->lock());
    if (const CloudItem* item = node->kind.item()) before = *item;
    name = node->name;
  }
  if (!before) return;
  // Chunks of the version that is gone must never be read again, nor mixed with the new one; they go
  // before the fetch, which may fail and leave the node on the old item for the next read to find.
  cache_->forget(before->contentKey());
  const CloudItem fresh = tree_->provider(before->accountID)->fetchItem(before->remoteID);
  {
    TreeLock::Guard guard(tree_->lock());
    const CloudItem* item = node->kind.item();
    // A listing or a write that got here first knows as much or more.
    if (item && *item == *before && !node->stagedSize && !node->removed && !fresh.isFolder) {
      node->kind = Node::Kind::item(fresh);
      // Set only: a second read that meets the change after this one took it finds no change of size,
      // and the kernel still holds the old one.
      if (fresh.size != before->size) node->sizeUnseenByKernel = true;
      // A listing that began before this would bring back what the service held then.
      tree_->noteEditedHere(*node, guard);
    }
  }
  const std::string sizes = std::to_string(before->size.value_or(-1)) + " -> " + std::to_string(fresh.size.value_or(-1));
  // Even a read from the start of a shorter file fails: the kernel takes a short answer as the file's
  // new end only while no other news of the file crossed it, and else pads the old length with zeros.
  logger().info("read " + name + ": the file changed at the service (" + sizes +
                " bytes); this read fails, the next reads the new content");
  {
    TreeLock::Guard guard(tree_->lock());
    tree_->cacheInvalidator(guard).invalidateContent(node->id);
  }
  // The content notice goes later, from the notifier; the attributes go before this read answers, so
  // that the reader's next read already asks for the new size, whatever the notifier is doing.
  cacheInvalidator()->invalidateAttributes(node->id);
}

std::size_t QuillmereVolume::readBytes(const NodePtr& node, std::int64_t offset, std::span<char> into) {
  const auto n = static_cast<std::int64_t>(into.size());
  const auto copy = [&into](std::string_view bytes) {
    const std::size_t count = std::min(into.size(), bytes.size());
    std::memcpy(into.data(), bytes.data(), count);
    return count;
  };
  std::optional<std::string> synthesized;
  {
    TreeLock::Guard guard(tree_->lock());
    synthesized = node->synthesizedContent(guard);
  }
  if (synthesized) {
    const auto size = static_cast<std::int64_t>(synthesized->size());
    if (offset >= size) return 0;
    return copy(std::string_view(*synthesized).substr(static_cast<std::size_t>(offset)));
  }

  if (std::optional<std::string> staged = writeBack_->readStaged(node, offset, n)) {
    // A positioned read may stop short; a short answer would read as end of file, so read on until
    // the staged content ends.
    while (static_cast<std::int64_t>(staged->size()) < n) {
      const auto got = static_cast<std::int64_t>(staged->size());
      std::optional<std::string> more = writeBack_->readStaged(node, offset + got, n - got);
      if (!more || more->empty()) break;
      staged->append(*more);
    }
    return copy(*staged);
  }

  std::optional<CachedFile> file;
  {
    TreeLock::Guard guard(tree_->lock());
    file = cachedFile(node, guard);
  }
  if (!file) fail(EIO);
  // The cache copies the chunks' bytes straight into the reader's buffer.
  const std::int64_t copied = cache_->read(file->key, file->size, offset, into, file->fetch);
  // The cache answers the whole range up to the file's end or fails; anything shorter would truncate
  // the reader's copy without a word.
  const std::int64_t expected = std::max<std::int64_t>(0, std::min(n, file->size - offset));
  if (copied < expected) fail(EIO);
  return static_cast<std::size_t>(copied);
}

std::optional<ChunkCache::Read> QuillmereVolume::startCachedRead(const NodePtr& node, std::int64_t offset,
                                                                 std::size_t length) {
  std::optional<CachedFile> file;
  {
    TreeLock::Guard guard(tree_->lock());
    if (node->stagedSize || node->synthesizedContent(guard)) return std::nullopt;
    file = cachedFile(node, guard);
  }
  if (!file) return std::nullopt;
  return cache_->startRead(file->key, file->size, offset, length, file->fetch);
}

std::optional<QuillmereVolume::CachedFile> QuillmereVolume::cachedFile(const NodePtr& node,
                                                                       const TreeLock::Held& held) const {
  const CloudItem* item = node->kind.item();
  std::optional<std::string> key = node->cacheKey(held);
  if (!item || !key) return std::nullopt;
  // The provider is found here, once for the whole read, so that its chunk fetches never come back
  // for the tree lock; a fetch that is on its way when the account goes keeps its provider alive.
  if (std::shared_ptr<CloudProvider> provider = tree_->builtProvider(item->accountID, held)) {
    return CachedFile{std::move(*key), item->size.value_or(0),
                      [fetch = readRange_, provider = std::move(provider), item = *item](std::int64_t at,
                                                                                         std::span<char> room) {
                        return fetch(*provider, item, at, room);
                      }};
  }
  // None built yet: the fetch builds it on a fetch thread, since that may read the keychain, which a
  // read of cached bytes must not wait for. Its errors (an account that is gone, no tokens) are the
  // read's.
  return CachedFile{std::move(*key), item->size.value_or(0),
                    [fetch = readRange_, tree = tree_, item = *item](std::int64_t at, std::span<char> room) {
                      const std::shared_ptr<CloudProvider> provider = tree->provider(item.accountID);
                      return fetch(*provider, item, at, room);
                    }};
}

void QuillmereVolume::write(std::string contents, std::shared_ptr<fsk::Item> file, std::int64_t offset,
                            fsk::Reply<std::size_t> reply) {
  const NodePtr node = asNode(file);
  if (!node || offset < 0) return reply.fail(EINVAL);
  std::string name;
  {
    TreeLock::Guard guard(tree_->lock());
    if (node->synthesizedContent(guard)) {
      guard.unlock();
      return reply.fail(EACCES);
    }
    name = node->name;
  }
  startTask([self = shared_from_this(), node, offset, name = std::move(name), contents = std::move(contents),
             reply = std::move(reply)]() mutable {
    try {
      const std::int64_t written = self->writeBack_->write(contents, node, offset);
      reply(static_cast<std::size_t>(std::max<std::int64_t>(0, written)));
    } catch (...) {
      reply.fail(posixError(std::current_exception(), "write " + name + " at " + std::to_string(offset)));
    }
  });
}

}  // namespace qm::fs
