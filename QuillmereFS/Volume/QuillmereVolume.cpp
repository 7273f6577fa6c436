#include "QuillmereFS/Volume/QuillmereVolume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Task.h"
#include "QuillmereFS/Tree/ChangeWatcher.h"
#include "QuillmereFS/WriteBack/FileUpload.h"
#include "QuillmereFS/Tree/VolumeLog.h"
#include "QuillmereFS/WriteBack/UploadRecordWriter.h"
#include "QuillmereFS/WriteBack/WriteBack.h"
#include "QuillmereFS/Volume/PerUserUUID.h"
#include "QuillmereKit/Content/RangeReading.h"

namespace qm::fs {
namespace {

std::time_t now() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

}  // namespace

std::shared_ptr<QuillmereVolume> QuillmereVolume::create() { return create(Options{}); }

std::shared_ptr<QuillmereVolume> QuillmereVolume::create(Options options) {
  return std::shared_ptr<QuillmereVolume>(new QuillmereVolume(std::move(options)));
}

QuillmereVolume::QuillmereVolume(Options options)
    : fsk::Volume(fsk::VolumeIdentifier(perUserUUID(kVolumeUUIDText)), fsk::FileName::fromString("Quillmere")),
      cache_(std::make_shared<ChunkCache>(options.chunkSize, kReadAheadChunks, kCachedChunks)),
      mountedAt_(timespec{options.mountedAt.value_or(now()), 0}),
      tree_(VolumeTree::create(std::move(options.tree))) {
  ownsScheduler_ = !options.scheduler;
  scheduler_ = options.scheduler ? options.scheduler : ThreadScheduler::create(tree_->clock(), tree_->executors().requests);
  tasks_ = options.tasks ? options.tasks : tree_->executors().requests;
  readRange_ = options.readRange ? std::move(options.readRange)
                                 : RangeRead([](CloudProvider& provider, const CloudItem& item, std::int64_t offset,
                                                std::span<char> into) {
                                   // A read of the chunk's first bytes need not wait for the rest.
                                   return qm::readRange(provider, item, offset, into, ChunkCache::bytesArrived);
                                 });
  options.writeBack.scheduler = scheduler_;
  writeBack_ = WriteBack::create(tree_, std::move(options.writeBack));
  changes_ = ChangeWatcher::create(tree_, scheduler_);
}

QuillmereVolume::~QuillmereVolume() {
  changes_->stop();
  writeBack_->shutdown();
  if (ownsScheduler_) scheduler_->shutdown();
}

void QuillmereVolume::submitTask(std::function<void()> job) {
  // The request's cancellation (its caller was interrupted) reaches the task's waits and transfers.
  tasks_->submit([job = std::move(job), stop = Task::currentStopToken()] {
    const TaskScope scope(stop);
    job();
  });
}

NodePtr QuillmereVolume::asNode(const std::shared_ptr<fsk::Item>& item) {
  return std::dynamic_pointer_cast<Node>(item);
}

// --- Properties

fsk::VolumeCapabilities QuillmereVolume::supportedVolumeCapabilities() const {
  return fsk::VolumeCapabilities{
      .supportsPersistentObjectIDs = false,
      .supports64BitObjectIDs = true,
      .supportsFastStatFS = true,
      .supports2TBFiles = true,
      .supportsHiddenFiles = true,
      .doesNotSupportSettingFilePermissions = true,
      .caseFormat = fsk::CaseFormat::insensitiveCasePreserving,
  };
}

fsk::StatFSResult QuillmereVolume::volumeStatistics() {
  const VolumeTree::Totals totals = tree_->volumeTotals();
  const std::uint64_t available = totals.total - totals.used;
  return fsk::StatFSResult{
      .fileSystemTypeName = "quillmere",
      .blockSize = kBlockSize,
      .ioSize = kIOSize,
      .totalBlocks = totals.total >> 12,
      .availableBlocks = available >> 12,
      .freeBlocks = available >> 12,
      .usedBlocks = totals.used >> 12,
      .totalBytes = totals.total,
      .availableBytes = available,
      .freeBytes = available,
      .usedBytes = totals.used,
      .totalFiles = kTotalFiles,
      .freeFiles = kFreeFiles,
  };
}

// --- Lifecycle

void QuillmereVolume::activate(fsk::Reply<std::shared_ptr<fsk::Item>> reply) {
  logger().info("activate");
  cache_->prepareBuffers();
  changes_->start();
  reply(tree_->root());
}

void QuillmereVolume::deactivate(fsk::Reply<> reply) {
  logger().info("deactivate");
  changes_->stop();
  reply();
}

void QuillmereVolume::mount(fsk::Reply<> reply) { reply(); }

void QuillmereVolume::unmount(fsk::Reply<> reply) {
  auto shared = std::make_shared<fsk::Reply<>>(std::move(reply));
  startTask([self = shared_from_this(), shared] {
    // The records an earlier process left are pending uploads too.
    std::size_t left = self->writeBack_->deliverResumed();
    std::vector<NodePtr> staged;
    {
      TreeLock::Guard guard(self->tree_->lock());
      staged = self->writeBack_->stagedNodes(guard);
    }
    // One after another, each to its end: a failed upload stays recorded and is retried as usual.
    for (const auto& node : staged) {
      bool pending = false;
      {
        TreeLock::Guard guard(self->tree_->lock());
        const FileUpload& upload = FileUpload::of(*node);
        pending = upload.dirty() && upload.phase() != FileUpload::Phase::uploading && !node->removed;
      }
      if (pending) self->writeBack_->upload(node);
    }
    // An upload that was already running is waited for too, and a file written during it is uploaded
    // once more, so that the process never ends with bytes only in a staging file it could have sent.
    for (const auto& node : staged) {
      for (;;) {
        {
          TreeLock::Guard guard(self->tree_->lock());
          if (FileUpload::of(*node).phase() != FileUpload::Phase::uploading) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      bool pending = false;
      {
        TreeLock::Guard guard(self->tree_->lock());
        const FileUpload& upload = FileUpload::of(*node);
        pending = upload.dirty() && upload.phase() != FileUpload::Phase::uploading && !node->removed &&
                  upload.isStaged() && upload.phase() != FileUpload::Phase::failed;
      }
      if (pending) self->writeBack_->upload(node);
    }
    {
      TreeLock::Guard guard(self->tree_->lock());
      for (const auto& node : staged) {
        const FileUpload& upload = FileUpload::of(*node);
        if (upload.dirty() && upload.isStaged() && !node->removed) ++left;
      }
    }
    if (left == 0) {
      logger().info("unmount: pending uploads flushed");
    } else {
      logger().error("unmount: " + std::to_string(left) + (left == 1 ? " upload" : " uploads") +
                     " could not be delivered; the next start resumes them");
    }
    (*shared)();
  });
}

void QuillmereVolume::shutdown() {
  changes_->stop();
  writeBack_->shutdown();
  if (ownsScheduler_) scheduler_->shutdown();
  changes_->awaitPassEnd();
  writeBack_->waitIdle();
  writeBack_->endUploads();
  // After the pass, which may have started listings.
  tree_->shutdown();
  UploadRecordWriter::shared().drain();
}

void QuillmereVolume::synchronize(fsk::Reply<> reply) {
  writeBack_->sync();
  reply();
}

void QuillmereVolume::reclaimItem(std::shared_ptr<fsk::Item>, fsk::Reply<> reply) { reply(); }

void QuillmereVolume::setCacheInvalidator(std::shared_ptr<fsk::CacheInvalidator> invalidator) {
  fsk::Volume::setCacheInvalidator(std::move(invalidator));
  tree_->setCacheInvalidator(cacheInvalidator());
}

// --- Attributes

fsk::ItemAttributes QuillmereVolume::attributes(Node& node, const TreeLock::Held& held) const {
  held.lock().assertHeld();
  node.sizeUnseenByKernel = false;
  fsk::ItemAttributes a;
  timespec time = mountedAt_;
  const CloudItem* item = node.kind.item();
  if (node.kind.isFolder()) {
    a.type = fsk::ItemType::directory;
    a.mode = node.kind.isRoot() ? 0555 : 0755;
    a.linkCount = 2;
  } else {
    a.type = fsk::ItemType::file;
    a.mode = node.synthesizedContent(held) ? 0444 : 0644;
    a.linkCount = 1;
  }
  // Removed while still open: what is left is reached only through its handles, under no name.
  if (node.removed) a.linkCount = 0;
  if (const auto seconds = wholeSeconds(item)) time = timespec{static_cast<std::time_t>(*seconds), 0};
  a.uid = static_cast<std::uint32_t>(::getuid());
  a.gid = static_cast<std::uint32_t>(::getgid());
  a.flags = 0;
  a.allocSize = 0;
  a.size = node.fileSize(held);
  a.fileID = node.id;
  const NodePtr parent = node.parent.lock();
  a.parentID = parent ? parent->id : fsk::kParentOfRootItemID;
  a.modifyTime = a.changeTime = a.accessTime = a.birthTime = time;
  return a;
}

void QuillmereVolume::getAttributes(std::shared_ptr<fsk::Item> item, fsk::Reply<fsk::ItemAttributes> reply) {
  const NodePtr node = asNode(item);
  if (!node) return reply.fail(EINVAL);
  fsk::ItemAttributes a;
  {
    TreeLock::Guard guard(tree_->lock());
    a = attributes(*node, guard);
  }
  reply(a);
}

// --- Links

void QuillmereVolume::createSymbolicLink(fsk::FileName, std::shared_ptr<fsk::Item>, fsk::ItemAttributes, fsk::FileName,
                                         fsk::Reply<std::shared_ptr<fsk::Item>, fsk::FileName> reply) {
  reply.fail(EROFS);
}

void QuillmereVolume::createLink(std::shared_ptr<fsk::Item>, fsk::FileName, std::shared_ptr<fsk::Item>,
                                 fsk::Reply<fsk::FileName> reply) {
  reply.fail(EROFS);
}

void QuillmereVolume::readSymbolicLink(std::shared_ptr<fsk::Item>, fsk::Reply<fsk::FileName> reply) {
  reply.fail(EINVAL);
}

}  // namespace qm::fs
