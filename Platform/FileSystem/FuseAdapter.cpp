#define FUSE_USE_VERSION 314

#include "Platform/FileSystem/FuseAdapter.h"

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/FileSystem/FuseNotifier.h"
#include "Platform/Logger.h"
#include "Platform/Task.h"

namespace fsk {

namespace {

const qm::Logger& logger() {
  static const qm::Logger instance("Quillmere", "fuse");
  return instance;
}

// libfuse reports its own failures through fuse_log, sometimes a line in several pieces; the last
// error line becomes the reason a mount failed, and every line goes to our log.
qm::Mutex fuseMessageMutex;
std::string lastFuseMessage QM_GUARDED_BY(fuseMessageMutex);
std::string pendingFuseLine QM_GUARDED_BY(fuseMessageMutex);

void logFuseMessage(enum fuse_log_level level, const char* format, va_list arguments) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::vector<std::string> lines;
  {
    qm::MutexLock lock(fuseMessageMutex);
    pendingFuseLine += text;
    std::size_t end;
    while ((end = pendingFuseLine.find('\n')) != std::string::npos) {
      std::string line = pendingFuseLine.substr(0, end);
      pendingFuseLine.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (level <= FUSE_LOG_ERR) lastFuseMessage = line;
      lines.push_back(std::move(line));
    }
  }
  for (const auto& line : lines) {
    if (level <= FUSE_LOG_WARNING) {
      logger().error(line);
    } else {
      logger().debug(line);
    }
  }
}

std::string takeFuseMessage() {
  qm::MutexLock lock(fuseMessageMutex);
  // A piece still waiting for its end of line is part of the reason too.
  std::string message = pendingFuseLine.empty() ? lastFuseMessage : pendingFuseLine;
  lastFuseMessage.clear();
  pendingFuseLine.clear();
  return message;
}

void post(std::function<void()> job) { qm::TaskPool::shared().submit(std::move(job)); }

mode_t typeBits(ItemType type) {
  switch (type) {
    case ItemType::directory: return S_IFDIR;
    case ItemType::symlink: return S_IFLNK;
    case ItemType::fifo: return S_IFIFO;
    case ItemType::characterDevice: return S_IFCHR;
    case ItemType::blockDevice: return S_IFBLK;
    case ItemType::socket: return S_IFSOCK;
    case ItemType::file:
    case ItemType::unknown: break;
  }
  return S_IFREG;
}

struct stat toStat(const ItemAttributes& a) {
  struct stat st {};
  st.st_ino = a.fileID;
  st.st_mode = typeBits(a.type) | (a.mode & 07777);
  st.st_nlink = a.linkCount;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blocks = static_cast<blkcnt_t>(a.allocSize / 512);
  st.st_mtim = a.modifyTime;
  st.st_ctim = a.changeTime;
  st.st_atim = a.accessTime;
  return st;
}

OpenModes modesOf(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return {false, true};
    case O_RDWR: return {true, true};
    default: return {true, false};
  }
}
std::uint64_t encodeModes(OpenModes m) { return (m.read ? 1u : 0u) | (m.write ? 2u : 0u); }
OpenModes decodeModes(std::uint64_t fh) { return {(fh & 1u) != 0, (fh & 2u) != 0}; }

// Collects every entry it is offered, in memory; never calls anything.
class CollectingPacker final : public DirectoryEntryPacker {
 public:
  struct Entry {
    std::string name;
    ItemType type = ItemType::unknown;
    ItemID id = kInvalidItemID;
    std::optional<ItemAttributes> attributes;
    std::shared_ptr<Item> item;
  };
  bool pack(const FileName& name, ItemType type, ItemID id, std::uint64_t, const std::optional<ItemAttributes>& attributes,
            const std::shared_ptr<Item>& item) override {
    entries.push_back({name.bytes(), type, id, attributes, item});
    return true;
  }
  std::vector<Entry> entries;
};

// An item found by name: exact when its own name is the name asked for byte for byte.
struct Resolved {
  std::shared_ptr<Item> item;
  ItemAttributes attributes;
  std::string name;
  bool exact = true;
};

}  // namespace

// The listing of one open directory, taken when it is read from the start, so that offsets keep
// meaning the same entries while the folder changes. Entries 0 and 1 are "." and "..".
struct FuseAdapter::DirectoryHandle {
  qm::Mutex mutex;
  bool filled QM_GUARDED_BY(mutex) = false;
  std::vector<CollectingPacker::Entry> entries QM_GUARDED_BY(mutex);
};

// One kernel request until it is answered. A request dropped unanswered is answered EIO, so the
// kernel never waits forever; the adapter counts requests so it never ends the session under one.
// Every answer goes through send(), which answers at most once and never once the session's
// descriptor may close.
class FuseAdapter::Request : public std::enable_shared_from_this<FuseAdapter::Request> {
 public:
  // What send() returns when it wrote nothing: the session is closing.
  static constexpr int kNotSent = -ENOTCONN;

  Request(FuseAdapter& adapter, fuse_req_t req) : adapter_(adapter), req_(req) { adapter_.requestStarted(); }
  ~Request() {
    if (pending()) {
      logger().error("a file-system request was dropped without an answer; answering EIO");
      answer(EIO);
    }
    adapter_.requestEnded();
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  FuseAdapter& adapter() const { return adapter_; }
  // Stopped when the kernel reports the caller interrupted; the request's work runs under it.
  std::stop_token stopToken() const { return stop_.get_token(); }

  // From now on an interrupt of the caller answers EINTR at once and stops the request's work. Called
  // once, by the handler that made the request shared.
  void watchInterrupts() {
    fuse_req_t req;
    {
      qm::MutexLock lock(mutex_);
      req = req_;
    }
    fuse_req_interrupt_func(req, &Request::interrupted, this);
  }

  // Answers through `reply` (a fuse_reply_* call given the request) and returns what it returned; a
  // return other than 0 means the kernel did not take the answer. Once the session is closing the
  // answer is dropped, since its descriptor may already belong to another file.
  // An interrupted request is answered EINTR whatever its work came to, as a kernel call stopped by a
  // signal is.
  template <class F>
  int send(F&& reply) {
    const auto [req, interrupted] = take();
    if (!req) return kNotSent;
    const ReplyWindow window(adapter_);
    if (!window.open()) {
      fuse_reply_none(req);  // frees the request; writes nothing
      return kNotSent;
    }
    if (interrupted) {
      fuse_reply_err(req, EINTR);
      return kNotSent;
    }
    return reply(req);
  }
  // Answers an error number, or success with 0.
  void answer(int error) {
    send([error](fuse_req_t req) { return fuse_reply_err(req, error); });
  }
  void fail(int error) { answer(error); }

 private:
  // Holds the session's descriptor open for one answer, unless the session is closing.
  class ReplyWindow {
   public:
    explicit ReplyWindow(FuseAdapter& adapter) : adapter_(adapter), open_(adapter.beginReply()) {}
    ~ReplyWindow() {
      if (open_) adapter_.endReply();
    }
    ReplyWindow(const ReplyWindow&) = delete;
    ReplyWindow& operator=(const ReplyWindow&) = delete;
    bool open() const { return open_; }

   private:
    FuseAdapter& adapter_;
    const bool open_;
  };

  // libfuse calls this on a loop thread holding its own lock of the request, which take() needs to
  // let go of the callback: the answer is left to a pool thread. A request already being destroyed
  // is answered by its destructor.
  static void interrupted(fuse_req_t, void* data) {
    std::shared_ptr<Request> self = static_cast<Request*>(data)->weak_from_this().lock();
    if (!self) return;
    {
      qm::MutexLock lock(self->mutex_);
      self->interrupted_ = true;
    }
    self->stop_.request_stop();
    post([self = std::move(self)] { self->answer(EINTR); });
  }

  bool pending() {
    qm::MutexLock lock(mutex_);
    return req_ != nullptr;
  }
  // The request, once: whoever takes it answers it. Its interrupt callback is gone when this returns
  // (libfuse waits for one that is running), so the callback never outlives the request.
  struct Taken {
    fuse_req_t req;
    bool interrupted;
  };
  Taken take() {
    Taken taken;
    {
      qm::MutexLock lock(mutex_);
      taken = {std::exchange(req_, nullptr), interrupted_};
    }
    if (taken.req) fuse_req_interrupt_func(taken.req, nullptr, nullptr);
    return taken;
  }

  FuseAdapter& adapter_;
  std::stop_source stop_;
  qm::Mutex mutex_;
  fuse_req_t req_ QM_GUARDED_BY(mutex_);
  bool interrupted_ QM_GUARDED_BY(mutex_) = false;
};

using RequestPtr = std::shared_ptr<FuseAdapter::Request>;

struct FuseAdapter::Ops {
  static FuseAdapter& adapterOf(fuse_req_t req) { return *static_cast<FuseAdapter*>(fuse_req_userdata(req)); }
  // A request of the kernel's, answered EINTR as soon as its caller is interrupted. The handler runs
  // its work under the request's stop token (TaskScope), which the interrupt stops.
  static RequestPtr start(fuse_req_t req) {
    auto r = std::make_shared<Request>(adapterOf(req), req);
    r->watchInterrupts();
    return r;
  }

  // Runs `job` on a pool thread under the request's stop token.
  static void postFor(const RequestPtr& r, std::function<void()> job) {
    post([stop = r->stopToken(), job = std::move(job)] {
      const qm::TaskScope scope(stop);
      job();
    });
  }

  // The item of an inode, or an answer ESTALE (the kernel names an inode it was never given or has
  // forgotten; only a bug gets here).
  static std::shared_ptr<Item> itemOr(const RequestPtr& r, fuse_ino_t ino) {
    auto item = r->adapter().inodes_.item(ino);
    if (!item) r->fail(ESTALE);
    return item;
  }

  static fuse_entry_param entryFor(const ItemAttributes& attributes, double entryTimeout, double attributeTimeout) {
    fuse_entry_param e{};
    e.ino = InodeTable::inodeFor(attributes.fileID);
    e.generation = 1;
    e.attr = toStat(attributes);
    e.attr_timeout = attributeTimeout;
    e.entry_timeout = entryTimeout;
    return e;
  }

  // Answers a name with its item; the lookup reference counts only if the kernel took the answer.
  static void replyEntry(const RequestPtr& r, const std::shared_ptr<Item>& item, const ItemAttributes& attributes,
                         bool exact) {
    FuseAdapter& a = r->adapter();
    const fuse_entry_param e = entryFor(attributes, exact ? a.options_.entryTimeout : 0.0, a.options_.attributeTimeout);
    a.inodes_.remember(attributes.fileID, item);
    if (r->send([&e](fuse_req_t req) { return fuse_reply_entry(req, &e); }) != 0) forgetAndReclaim(a, e.ino, 1);
  }

  static void replyAttributes(const RequestPtr& r, const ItemAttributes& attributes) {
    const struct stat st = toStat(attributes);
    const double timeout = r->adapter().options_.attributeTimeout;
    r->send([&st, timeout](fuse_req_t req) { return fuse_reply_attr(req, &st, timeout); });
  }

  static void forgetAndReclaim(FuseAdapter& a, std::uint64_t ino, std::uint64_t count) {
    if (auto dropped = a.inodes_.forget(ino, count)) a.volume_->reclaimItem(std::move(dropped), Reply<>([](int) {}));
  }

  // Attributes of an item, then `done`, on a pool thread (never inside the volume's reply).
  static void attributesThen(const RequestPtr& r, std::shared_ptr<Item> item,
                             std::function<void(const ItemAttributes&)> done) {
    r->adapter().volume_->getAttributes(item, Reply<ItemAttributes>([r, done](int error, ItemAttributes attributes) {
      if (error) return r->fail(error);
      const qm::TaskScope scope(r->stopToken());
      done(attributes);
    }));
  }

  // Finds `name` in `directory` through the volume's lookup, with the name the item has there.
  static void resolve(const RequestPtr& r, std::shared_ptr<Item> directory, const std::string& name,
                      std::function<void(int, Resolved)> done) {
    r->adapter().volume_->lookupItem(
        FileName::fromBytes(name), directory,
        Reply<std::shared_ptr<Item>, FileName>([r, name, done](int error, std::shared_ptr<Item> item, FileName found) {
          if (error) return done(error, {});
          postFor(r, [r, name, done, item, found] { finishResolve(r, item, found.bytes(), found.bytes() == name, done); });
        }));
  }

  static void finishResolve(const RequestPtr& r, std::shared_ptr<Item> item, std::string name, bool exact,
                            std::function<void(int, Resolved)> done) {
    r->adapter().volume_->getAttributes(
        item, Reply<ItemAttributes>([item, name, exact, done](int error, ItemAttributes attributes) {
          if (error) return done(error, {});
          done(0, Resolved{item, attributes, name, exact});
        }));
  }

  static void notifyEntry(FuseAdapter& a, fuse_ino_t parent, const std::string& name) {
    a.notifier_->post({FuseNotifier::Notice::Kind::entry, parent, name});
  }

  // ---- lifecycle

  static void init(void* userdata, fuse_conn_info* conn) {
    auto& a = *static_cast<FuseAdapter*>(userdata);
    const unsigned wanted = FUSE_CAP_ASYNC_READ | FUSE_CAP_PARALLEL_DIROPS;
    conn->want |= conn->capable & wanted;
    conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_EXPORT_SUPPORT);

    std::promise<std::shared_ptr<Item>> root;
    a.volume_->activate(Reply<std::shared_ptr<Item>>([&root](int error, std::shared_ptr<Item> item) {
      if (error) logger().error("activation failed (" + std::to_string(error) + ")");
      root.set_value(std::move(item));
    }));
    a.inodes_.setRoot(root.get_future().get());
  }

  static void destroy(void* userdata) {
    auto& a = *static_cast<FuseAdapter*>(userdata);
    std::promise<void> done;
    a.volume_->deactivate(Reply<>([&done](int) { done.set_value(); }));
    done.get_future().wait();
  }

  static void forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    forgetAndReclaim(adapterOf(req), ino, nlookup);
    fuse_reply_none(req);
  }

  static void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    FuseAdapter& a = adapterOf(req);
    for (size_t i = 0; i < count; ++i) forgetAndReclaim(a, forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  }

  // ---- names and attributes

  static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto directory = itemOr(r, parent);
    if (!directory) return;
    resolve(r, directory, name, [r](int error, Resolved found) {
      if (error) return r->fail(error);
      replyEntry(r, found.item, found.attributes, found.exact);
    });
  }

  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto item = itemOr(r, ino);
    if (!item) return;
    attributesThen(r, item, [r](const ItemAttributes& attributes) {
      replyAttributes(r, attributes);
    });
  }

  static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto item = itemOr(r, ino);
    if (!item) return;
    auto answer = [r](int error, ItemAttributes attributes) {
      if (error) return r->fail(error);
      replyAttributes(r, attributes);
    };
    // Only the size can change; mode, owner and times are accepted and ignored.
    if (toSet & FUSE_SET_ATTR_SIZE) {
      if (attr->st_size < 0) return r->fail(EINVAL);
      SetAttributesRequest request;
      request.size = static_cast<std::uint64_t>(attr->st_size);
      r->adapter().volume_->setAttributes(request, item, Reply<ItemAttributes>(answer));
    } else {
      r->adapter().volume_->getAttributes(item, Reply<ItemAttributes>(answer));
    }
  }

  static void readlink(fuse_req_t req, fuse_ino_t ino) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto item = itemOr(r, ino);
    if (!item) return;
    r->adapter().volume_->readSymbolicLink(item, Reply<FileName>([r](int error, FileName contents) {
      if (error) return r->fail(error);
      r->send([&contents](fuse_req_t req) { return fuse_reply_readlink(req, contents.bytes().c_str()); });
    }));
  }

  // ---- namespace changes

  // Creates a file or folder; with `openInfo`, also opens the new file and counts the open before
  // the kernel hears of it. A final name other than the one asked for is dropped from the kernel's
  // cache after the answer.
  static void createNode(fuse_req_t req, fuse_ino_t parent, const char* rawName, ItemType type, mode_t mode,
                         const fuse_file_info* openInfo) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto directory = itemOr(r, parent);
    if (!directory) return;
    std::optional<fuse_file_info> info;
    if (openInfo) info = *openInfo;
    const std::string name(rawName);
    ItemAttributes asked;
    asked.type = type;
    asked.mode = mode & 07777;
    r->adapter().volume_->createItem(
        FileName::fromBytes(name), type, directory, asked,
        Reply<std::shared_ptr<Item>, FileName>([r, parent, name, info](int error, std::shared_ptr<Item> item,
                                                                      FileName finalName) {
          if (error) return r->fail(error);
          postFor(r, [r, parent, name, info, item, finalName] {
            attributesThen(r, item, [r, parent, name, info, item, finalName](const ItemAttributes& attributes) {
              FuseAdapter& a = r->adapter();
              if (info) {
                openCreated(r, item, attributes, *info);
              } else {
                replyEntry(r, item, attributes, true);
              }
              if (finalName.bytes() != name) notifyEntry(a, parent, name);
            });
          });
        }));
  }

  static void openCreated(const RequestPtr& r, std::shared_ptr<Item> item, const ItemAttributes& attributes,
                          fuse_file_info info) {
    FuseAdapter& a = r->adapter();
    const OpenModes modes = modesOf(info.flags);
    const fuse_ino_t ino = a.inodes_.remember(attributes.fileID, item);
    a.inodes_.opened(ino, modes);
    a.volume_->openItem(item, modes, Reply<>([r, item, attributes, info, ino, modes](int error) mutable {
      FuseAdapter& a = r->adapter();
      if (error) {
        closeCounted(a, ino, item, modes);
        forgetAndReclaim(a, ino, 1);
        return r->fail(error);
      }
      const fuse_entry_param e = entryFor(attributes, a.options_.entryTimeout, a.options_.attributeTimeout);
      info.fh = encodeModes(modes);
      info.keep_cache = keepsCache(a, ino);
      if (r->send([&e, &info](fuse_req_t req) { return fuse_reply_create(req, &e, &info); }) != 0) {
        closeCounted(a, ino, item, modes);
        forgetAndReclaim(a, ino, 1);
      }
    }));
  }

  static void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    if (!S_ISREG(mode)) return (void)fuse_reply_err(req, EOPNOTSUPP);
    createNode(req, parent, name, ItemType::file, mode, nullptr);
  }

  static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    createNode(req, parent, name, ItemType::directory, mode, nullptr);
  }

  static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    createNode(req, parent, name, ItemType::file, mode, fi);
  }

  static void removeNode(fuse_req_t req, fuse_ino_t parent, const char* rawName) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto directory = itemOr(r, parent);
    if (!directory) return;
    const std::string name(rawName);
    resolve(r, directory, name, [r, directory, name, parent](int error, Resolved found) {
      if (error) return r->fail(error);
      r->adapter().volume_->removeItem(found.item, FileName::fromBytes(name), directory,
                                       Reply<>([r, found, name, parent](int error) {
                                         r->answer(error);
                                         if (!error && found.name != name) notifyEntry(r->adapter(), parent, found.name);
                                       }));
    });
  }

  static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeNode(req, parent, name); }
  static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeNode(req, parent, name); }

  static void rename(fuse_req_t req, fuse_ino_t parent, const char* rawName, fuse_ino_t newParent,
                     const char* rawNewName, unsigned int flags) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return r->fail(EINVAL);  // exchange, whiteout
    auto source = itemOr(r, parent);
    if (!source) return;
    auto destination = itemOr(r, newParent);
    if (!destination) return;
    const std::string name(rawName);
    const std::string newName(rawNewName);
    const bool noReplace = (flags & RENAME_NOREPLACE) != 0;
    resolve(r, source, name, [=](int error, Resolved moving) {
      if (error) return r->fail(error);
      resolve(r, destination, newName, [=](int error, Resolved target) {
        if (error && error != ENOENT) return r->fail(error);
        std::shared_ptr<Item> over = error ? nullptr : target.item;
        if (over && noReplace) return r->fail(EEXIST);
        r->adapter().volume_->renameItem(
            moving.item, source, FileName::fromBytes(name), FileName::fromBytes(newName), destination, over,
            Reply<FileName>([=](int error, FileName finalName) {
              r->answer(error);
              if (error) return;
              FuseAdapter& a = r->adapter();
              if (finalName.bytes() != newName) notifyEntry(a, newParent, newName);
              if (moving.name != name) notifyEntry(a, parent, moving.name);
            }));
      });
    });
  }

  static void symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto directory = itemOr(r, parent);
    if (!directory) return;
    ItemAttributes asked;
    asked.type = ItemType::symlink;
    asked.mode = 0777;
    r->adapter().volume_->createSymbolicLink(
        FileName::fromBytes(name), directory, asked, FileName::fromBytes(link),
        Reply<std::shared_ptr<Item>, FileName>([r](int error, std::shared_ptr<Item> item, FileName) {
          if (error) return r->fail(error);
          postFor(r, [r, item] {
            attributesThen(r, item, [r, item](const ItemAttributes& attributes) { replyEntry(r, item, attributes, true); });
          });
        }));
  }

  static void link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* name) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto item = itemOr(r, ino);
    if (!item) return;
    auto directory = itemOr(r, newParent);
    if (!directory) return;
    r->adapter().volume_->createLink(item, FileName::fromBytes(name), directory,
                                     Reply<FileName>([r, item](int error, FileName) {
                                       if (error) return r->fail(error);
                                       postFor(r, [r, item] {
                                         attributesThen(r, item, [r, item](const ItemAttributes& attributes) {
                                           replyEntry(r, item, attributes, true);
                                         });
                                       });
                                     }));
  }

  // ---- open files

  // The kernel keeps the pages it cached of a file across opens unless the volume reported a change
  // of its content since the last open. Every change is also sent as a notice that drops the pages
  // at once; this only covers an open answered before that notice goes out.
  static unsigned keepsCache(FuseAdapter& a, fuse_ino_t ino) { return a.inodes_.takeContentChanged(ino) ? 0 : 1; }

  // Ends an open counted in the inode table and tells the volume what the other opens still hold.
  static void closeCounted(FuseAdapter& a, fuse_ino_t ino, std::shared_ptr<Item> item, OpenModes modes) {
    const OpenModes remaining = a.inodes_.released(ino, modes);
    a.volume_->closeItem(std::move(item), remaining, Reply<>([](int) {}));
  }

  static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto item = itemOr(r, ino);
    if (!item) return;
    fuse_file_info info = *fi;
    const OpenModes modes = modesOf(info.flags);
    FuseAdapter& a = r->adapter();
    a.inodes_.opened(ino, modes);
    a.volume_->openItem(item, modes, Reply<>([r, item, info, ino, modes](int error) mutable {
      FuseAdapter& a = r->adapter();
      if (error) {
        closeCounted(a, ino, item, modes);
        return r->fail(error);
      }
      info.fh = encodeModes(modes);
      info.keep_cache = keepsCache(a, ino);
      if (r->send([&info](fuse_req_t req) { return fuse_reply_open(req, &info); }) != 0) {
        closeCounted(a, ino, item, modes);
      }
    }));
  }

  static void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    FuseAdapter& a = r->adapter();
    auto item = a.inodes_.item(ino);
    const OpenModes modes = decodeModes(fi->fh);
    const OpenModes remaining = a.inodes_.released(ino, modes);
    if (!item) return r->answer(0);
    a.volume_->closeItem(item, remaining, Reply<>([r](int) { r->answer(0); }));
  }

  static void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const OpenModes modes = decodeModes(fi->fh);
    if (!modes.write) return (void)fuse_reply_err(req, 0);
    auto r = start(req);
    auto item = r->adapter().inodes_.item(ino);
    if (!item) return r->answer(0);
    // The volume may write to disk before it answers: a pool thread, not a loop thread, waits for it.
    post([r, item, modes] {
      r->adapter().volume_->flushItem(item, modes, Reply<>([r](int error) { r->answer(error); }));
    });
  }

  static void fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    // Synchronizing writes staged files to disk: a pool thread, not a loop thread, waits for it.
    postFor(r, [r] { r->adapter().volume_->synchronize(Reply<>([r](int error) { r->answer(error); })); });
  }

  static void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto item = itemOr(r, ino);
    if (!item) return;
    readInto(r, item, std::make_shared<ReadParts>(size), off);
  }

  // The answers of the volume to one kernel read: usually one, more when one came out short.
  struct ReadParts {
    explicit ReadParts(std::size_t wanted) : wanted(wanted) {}
    const std::size_t wanted;
    std::size_t filled = 0;
    std::vector<std::pair<std::shared_ptr<FileDataBuffer>, std::size_t>> parts;  // buffer, bytes served
  };

  // Sends the bytes straight from the buffers (or the memory they were lent) in one write to the
  // kernel; the buffers, and so the chunks lent to them, live until that write is done.
  static void replyParts(const RequestPtr& r, const ReadParts& read) {
    std::vector<iovec> iov;
    for (const auto& [buffer, served] : read.parts) {
      for (const auto piece : buffer->pieces(served)) {
        iov.push_back(iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()});
      }
    }
    r->send([&iov](fuse_req_t req) { return fuse_reply_iov(req, iov.data(), static_cast<int>(iov.size())); });
  }

  // Asks the volume for the bytes from `offset` + what is filled on. A short answer before the end
  // of the file would be taken by the kernel as the end of the file, so the rest is asked for again;
  // a read that makes no progress before the end of the file fails with EIO.
  static void readInto(const RequestPtr& r, std::shared_ptr<Item> item, std::shared_ptr<ReadParts> read,
                       off_t offset) {
    const std::size_t wanted = read->wanted - read->filled;
    auto part = std::make_shared<FileDataBuffer>(wanted);
    r->adapter().volume_->read(
        item, offset + static_cast<off_t>(read->filled), wanted, part,
        Reply<std::size_t>([r, item, read, part, offset, wanted](int error, std::size_t served) {
          if (error) return r->fail(error);
          served = std::min(served, wanted);
          read->parts.emplace_back(part, served);
          read->filled += served;
          if (read->filled == read->wanted) return replyParts(r, *read);
          postFor(r, [r, item, read, offset, served] {
            attributesThen(r, item, [r, item, read, offset, served](const ItemAttributes& attributes) {
              const auto end = static_cast<std::uint64_t>(offset) + read->filled;
              if (end >= attributes.size) {
                replyParts(r, *read);
              } else if (served == 0) {
                logger().error("a read ended before the end of the file; answering EIO");
                r->fail(EIO);
              } else {
                readInto(r, item, read, offset);
              }
            });
          });
        }));
  }

  static void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    auto item = itemOr(r, ino);
    if (!item) return;
    // The kernel's buffer lives only for this call.
    std::string contents(buf, size);
    r->adapter().volume_->write(std::move(contents), item, off, Reply<std::size_t>([r](int error, std::size_t written) {
      if (error) return r->fail(error);
      r->send([written](fuse_req_t req) { return fuse_reply_write(req, written); });
    }));
  }

  // ---- directories

  static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    if (!itemOr(r, ino)) return;
    fuse_file_info info = *fi;
    info.fh = r->adapter().addDirectory();
    if (r->send([&info](fuse_req_t req) { return fuse_reply_open(req, &info); }) != 0) {
      r->adapter().removeDirectory(info.fh);
    }
  }

  static void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    adapterOf(req).removeDirectory(fi->fh);
    fuse_reply_err(req, 0);
  }

  static void fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

  static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    readdirCommon(req, ino, size, off, fi, false);
  }
  static void readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    readdirCommon(req, ino, size, off, fi, true);
  }

  static void readdirCommon(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
    auto r = start(req);
    const qm::TaskScope scope(r->stopToken());
    // The kernel releases the directory only after this request is answered.
    DirectoryHandle* handle = r->adapter().directory(fi->fh);
    if (!handle) return r->fail(EBADF);
    bool filled;
    {
      qm::MutexLock lock(handle->mutex);
      filled = handle->filled;
    }
    if (filled && off != 0) return serve(r, handle, size, off, plus);
    auto directory = itemOr(r, ino);
    if (!directory) return;
    attributesThen(r, directory, [r, directory, handle, size, off, plus](const ItemAttributes& own) {
      auto packer = std::make_shared<CollectingPacker>();
      r->adapter().volume_->enumerateDirectory(
          directory, 0, 0, true, packer, Reply<std::uint64_t>([r, handle, packer, own, size, off, plus](int error, std::uint64_t) {
            if (error) return r->fail(error);
            // The volume may answer while holding its lock: the rest happens elsewhere.
            postFor(r, [r, handle, packer, own, size, off, plus] {
              std::vector<CollectingPacker::Entry> entries;
              entries.reserve(packer->entries.size() + 2);
              entries.push_back({".", ItemType::directory, own.fileID, std::nullopt, nullptr});
              entries.push_back({"..", ItemType::directory, own.parentID, std::nullopt, nullptr});
              for (auto& entry : packer->entries) entries.push_back(std::move(entry));
              {
                qm::MutexLock lock(handle->mutex);
                handle->entries = std::move(entries);
                handle->filled = true;
              }
              serve(r, handle, size, off, plus);
            });
          }));
    });
  }

  static void serve(const RequestPtr& r, DirectoryHandle* handle, size_t size, off_t off, bool plus) {
    FuseAdapter& a = r->adapter();
    std::vector<std::pair<ItemID, std::shared_ptr<Item>>> referenced;
    const int sent = r->send([&](fuse_req_t req) { return packEntries(a, req, handle, size, off, plus, referenced); });
    if (sent != 0) {
      for (const auto& [id, item] : referenced) forgetAndReclaim(a, InodeTable::inodeFor(id), 1);
    }
  }

  // Answers a directory read from the open directory's listing. Every entry with an inode that reaches
  // the kernel is a lookup reference, counted before the answer goes and listed in `referenced`.
  static int packEntries(FuseAdapter& a, fuse_req_t req, DirectoryHandle* handle, size_t size, off_t off, bool plus,
                         std::vector<std::pair<ItemID, std::shared_ptr<Item>>>& referenced) {
    std::vector<char> buffer(size);
    std::size_t used = 0;
    {
      qm::MutexLock lock(handle->mutex);
      for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(off, 0)); i < handle->entries.size(); ++i) {
        const auto& entry = handle->entries[i];
        const auto next = static_cast<off_t>(i + 1);
        std::size_t needed;
        const bool linked = plus && i >= 2 && entry.item && entry.attributes;
        if (plus) {
          fuse_entry_param e{};
          if (linked) {
            e = entryFor(*entry.attributes, a.options_.entryTimeout, a.options_.attributeTimeout);
          } else {
            e.attr.st_ino = entry.id;
            e.attr.st_mode = typeBits(entry.type);
          }
          needed = fuse_add_direntry_plus(req, buffer.data() + used, size - used, entry.name.c_str(), &e, next);
        } else {
          struct stat st {};
          st.st_ino = entry.id;
          st.st_mode = typeBits(entry.type);
          needed = fuse_add_direntry(req, buffer.data() + used, size - used, entry.name.c_str(), &st, next);
        }
        if (needed > size - used) break;
        used += needed;
        if (linked) referenced.emplace_back(entry.id, entry.item);
      }
    }
    for (const auto& [id, item] : referenced) a.inodes_.remember(id, item);
    return fuse_reply_buf(req, buffer.data(), used);
  }

  // ---- the rest

  static void statfs(fuse_req_t req, fuse_ino_t) {
    FuseAdapter& a = adapterOf(req);
    const StatFSResult s = a.volume_->volumeStatistics();
    struct statvfs st {};
    st.f_bsize = s.blockSize;
    st.f_frsize = s.blockSize;
    st.f_blocks = s.totalBlocks;
    st.f_bfree = s.freeBlocks;
    st.f_bavail = s.availableBlocks;
    st.f_files = s.totalFiles;
    st.f_ffree = s.freeFiles;
    st.f_favail = s.freeFiles;
    st.f_namemax = a.volume_->maximumNameLength();
    fuse_reply_statfs(req, &st);
  }

  // No extended attributes: ENOSYS makes the kernel stop asking.
  static void setxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { fuse_reply_err(req, ENOSYS); }
  static void getxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, ENOSYS); }
  static void listxattr(fuse_req_t req, fuse_ino_t, size_t) { fuse_reply_err(req, ENOSYS); }
  static void removexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOSYS); }

  static fuse_lowlevel_ops table() {
    fuse_lowlevel_ops ops{};
    ops.init = init;
    ops.destroy = destroy;
    ops.lookup = lookup;
    ops.forget = forget;
    ops.forget_multi = forgetMulti;
    ops.getattr = getattr;
    ops.setattr = setattr;
    ops.readlink = readlink;
    ops.mknod = mknod;
    ops.mkdir = mkdir;
    ops.unlink = unlink;
    ops.rmdir = rmdir;
    ops.symlink = symlink;
    ops.rename = rename;
    ops.link = link;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.flush = flush;
    ops.release = release;
    ops.fsync = fsync;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.readdirplus = readdirplus;
    ops.releasedir = releasedir;
    ops.fsyncdir = fsyncdir;
    ops.statfs = statfs;
    ops.setxattr = setxattr;
    ops.getxattr = getxattr;
    ops.listxattr = listxattr;
    ops.removexattr = removexattr;
    ops.create = create;
    return ops;
  }
};

bool opensToOtherUsers(const std::string& mountOption) {
  return mountOption == "allow_other" || mountOption == "allow_root";
}

FuseAdapter::FuseAdapter(std::shared_ptr<Volume> volume, FuseAdapterOptions options)
    : volume_(std::move(volume)), options_(std::move(options)) {}

FuseAdapter::~FuseAdapter() { finish(); }

void FuseAdapter::mount(const std::string& mountPoint) {
  if (session_) throw FuseError("already mounted");
  std::string mountOptions = "fsname=Quillmere,subtype=quillmere";
  for (const auto& option : options_.mountOptions) {
    if (opensToOtherUsers(option)) throw FuseError("the option " + option + " is not supported");
    if (option.find(',') != std::string::npos) throw FuseError("invalid mount option: " + option);
    mountOptions += "," + option;
  }
  fuse_set_log_func(logFuseMessage);
  takeFuseMessage();

  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, "quillmere-fs");
  if (options_.debug) fuse_opt_add_arg(&args, "-d");
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, mountOptions.c_str());
  const fuse_lowlevel_ops ops = Ops::table();
  session_ = fuse_session_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!session_) {
    const std::string why = takeFuseMessage();
    throw FuseError(why.empty() ? "cannot start a FUSE session" : why);
  }

  fuse_session* session = session_;
  notifier_ = std::make_shared<FuseNotifier>(inodes_, [session](const FuseNotifier::Notice& notice) {
    switch (notice.kind) {
      case FuseNotifier::Notice::Kind::entry:
        fuse_lowlevel_notify_inval_entry(session, notice.inode, notice.name.c_str(), notice.name.size());
        break;
      case FuseNotifier::Notice::Kind::content:
        fuse_lowlevel_notify_inval_inode(session, notice.inode, 0, 0);
        break;
      case FuseNotifier::Notice::Kind::attributes:
        // A negative offset leaves the pages alone: only the attributes go.
        fuse_lowlevel_notify_inval_inode(session, notice.inode, -1, 0);
        break;
    }
  });
  volume_->setCacheInvalidator(notifier_);

  if (fuse_session_mount(session_, mountPoint.c_str()) != 0) {
    const std::string why = takeFuseMessage();
    notifier_->stop();
    volume_->setCacheInvalidator(nullptr);
    fuse_session_destroy(session_);
    session_ = nullptr;
    throw FuseError(why.empty() ? "cannot mount on " + mountPoint : why);
  }
  mountPoint_ = mountPoint;
  mounted_ = true;
}

void FuseAdapter::installSignalHandlers() {
  if (!session_ || signalHandlers_) return;
  if (fuse_set_signal_handlers(session_) == 0) signalHandlers_ = true;
}

int FuseAdapter::run() {
  if (!session_) throw FuseError("not mounted");
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, options_.maxThreads);
  fuse_loop_cfg_set_clone_fd(config, 0);
  const int result = fuse_session_loop_mt(session_, config);
  fuse_loop_cfg_destroy(config);
  return result;
}

void FuseAdapter::finish() {
  if (finished_) return;
  finished_ = true;
  if (!session_) return;
  notifier_->stop();
  // Unmounting closes the session's descriptor, and its number may then go to any file opened
  // meanwhile (a staging file of the flush below): no answer may be under way or still to come.
  closeReplies();
  if (mounted_) {
    fuse_session_unmount(session_);
    mounted_ = false;
  }
  // Pending uploads are delivered however long they take.
  std::promise<void> flushed;
  volume_->unmount(Reply<>([&flushed](int) { flushed.set_value(); }));
  flushed.get_future().wait();
  waitForRequests();
  volume_->setCacheInvalidator(nullptr);
  if (signalHandlers_) fuse_remove_signal_handlers(session_);
  fuse_session_destroy(session_);  // deactivates the volume when it was activated
  session_ = nullptr;
  qm::MutexLock lock(directoriesMutex_);
  directories_.clear();
}

std::uint64_t FuseAdapter::addDirectory() {
  qm::MutexLock lock(directoriesMutex_);
  const std::uint64_t handle = nextDirectory_++;
  directories_.emplace(handle, std::make_unique<DirectoryHandle>());
  return handle;
}

FuseAdapter::DirectoryHandle* FuseAdapter::directory(std::uint64_t handle) {
  qm::MutexLock lock(directoriesMutex_);
  auto it = directories_.find(handle);
  return it == directories_.end() ? nullptr : it->second.get();
}

void FuseAdapter::removeDirectory(std::uint64_t handle) {
  qm::MutexLock lock(directoriesMutex_);
  directories_.erase(handle);
}

void FuseAdapter::requestStarted() {
  qm::MutexLock lock(requestsMutex_);
  ++requestsInFlight_;
}

void FuseAdapter::requestEnded() {
  qm::MutexLock lock(requestsMutex_);
  if (--requestsInFlight_ == 0) requestsDone_.notify_all();
}

bool FuseAdapter::beginReply() {
  qm::MutexLock lock(requestsMutex_);
  if (repliesClosed_) return false;
  ++repliesUnderWay_;
  return true;
}

void FuseAdapter::endReply() {
  qm::MutexLock lock(requestsMutex_);
  if (--repliesUnderWay_ == 0) requestsDone_.notify_all();
}

void FuseAdapter::closeReplies() {
  qm::MutexLock lock(requestsMutex_);
  repliesClosed_ = true;
  lock.wait(requestsDone_, [this]() QM_REQUIRES(requestsMutex_) { return repliesUnderWay_ == 0; });
}

void FuseAdapter::waitForRequests() {
  qm::MutexLock lock(requestsMutex_);
  lock.wait(requestsDone_, [this]() QM_REQUIRES(requestsMutex_) { return requestsInFlight_ == 0; });
}

}  // namespace fsk
