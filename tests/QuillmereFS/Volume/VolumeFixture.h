#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Clock.h"
#include "Platform/FileSystem/DirectoryEntryPacker.h"
#include "Platform/Scheduler.h"
#include "QuillmereFS/Volume/QuillmereVolume.h"
#include "QuillmereKit/Library/ProviderFactory.h"
#include "tests/QuillmereFS/Volume/FakeCloudProvider.h"
#include "tests/support/TempDir.h"

namespace qm::fs::testing {

template <class... T>
struct Outcome {
  int error = 0;
  std::tuple<T...> values;
  template <std::size_t I>
  const auto& value() const {
    return std::get<I>(values);
  }
};

// A reply whose answer a test waits for (at most 10 s, then the test fails instead of hanging).
template <class... T>
class Awaited {
 public:
  Awaited() : promise_(std::make_shared<std::promise<Outcome<T...>>>()), future_(promise_->get_future()) {}

  fsk::Reply<T...> reply() {
    return fsk::Reply<T...>([promise = promise_](int error, T... values) {
      promise->set_value(Outcome<T...>{error, std::tuple<T...>(std::move(values)...)});
    });
  }
  bool isAnswered() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  Outcome<T...> get() {
    if (future_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 10 s";
      return Outcome<T...>{ETIMEDOUT, {}};
    }
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<Outcome<T...>>> promise_;
  std::future<Outcome<T...>> future_;
};

// A packer with room for `capacity` entries.
class CapacityPacker : public fsk::DirectoryEntryPacker {
 public:
  struct Entry {
    std::string name;
    fsk::ItemType type;
    fsk::ItemID id;
    std::uint64_t nextCookie;
    std::optional<fsk::ItemAttributes> attributes;
  };
  explicit CapacityPacker(std::size_t capacity = 1000) : capacity_(capacity) {}
  bool pack(const fsk::FileName& name, fsk::ItemType type, fsk::ItemID id, std::uint64_t nextCookie,
            const std::optional<fsk::ItemAttributes>& attributes, const std::shared_ptr<fsk::Item>&) override {
    if (entries.size() >= capacity_) return false;
    entries.push_back({name.bytes(), type, id, nextCookie, attributes});
    return true;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
  std::vector<Entry> entries;

 private:
  std::size_t capacity_;
};

// One volume with one Google Drive account over a FakeCloudProvider, a manual clock and scheduler, and
// upload records in a temporary data folder.
class VolumeFixture : public ::testing::Test {
 protected:
  VolumeFixture();
  ~VolumeFixture() override;

  // Made on first use; tests may set `uniqueNames` or `accounts` before.
  std::shared_ptr<QuillmereVolume> volume();
  FakeCloudProvider& provider() {
    volume();
    return *providers_.at(0);
  }

  NodePtr root() { return volume()->tree()->root(); }
  // The account's folder, through a lookup of its name in the root.
  NodePtr accountFolder();
  // Lookup; fails the test on an error.
  NodePtr lookup(const NodePtr& directory, const std::string& name);
  Outcome<std::shared_ptr<fsk::Item>, fsk::FileName> lookupOutcome(const NodePtr& directory, const std::string& name);
  fsk::ItemAttributes attributes(const NodePtr& node);
  Outcome<std::uint64_t> enumerate(const NodePtr& directory, std::uint64_t cookie, bool attributes,
                                   CapacityPacker& packer);
  Outcome<std::size_t> read(const NodePtr& file, std::int64_t offset, std::size_t length,
                            std::size_t bufferLength, std::string* bytes = nullptr);
  Outcome<std::size_t> write(const NodePtr& file, std::int64_t offset, const std::string& bytes);
  Outcome<std::shared_ptr<fsk::Item>, fsk::FileName> create(const NodePtr& directory, const std::string& name,
                                                            fsk::ItemType type);
  Outcome<fsk::FileName> rename(const NodePtr& item, const NodePtr& from, const std::string& newName,
                                const NodePtr& to, const NodePtr& over = nullptr);
  Outcome<> remove(const NodePtr& item, const NodePtr& from, const std::string& name);
  Outcome<fsk::ItemAttributes> setSize(const NodePtr& item, std::uint64_t size);
  void open(const NodePtr& node);
  void close(const NodePtr& node, bool keepingModes = false);
  // Runs the timers due within `seconds` of manual time.
  void advance(double seconds) { scheduler_->advance(seconds); }
  // Ends the volume as a killed process would (only the upload records and data files on disk are
  // left) and loads a new one, which resumes them; returns once its start-up sweep ended.
  void restart();
  // Lists the folder again now, as a change seen by the watcher does.
  void relist(const NodePtr& folder);

  template <class F>
  auto locked(F&& f) {
    TreeLock::Guard guard(volume()->tree()->lock());
    return f(guard);
  }

  bool uniqueNames = false;
  std::vector<CloudAccount> accounts;
  // The accounts' providers; FakeCloudProviders when empty. Set, the volume reads and preloads content
  // through the content layer, as it does at run time.
  ProviderFactory::Maker makeProvider;
  std::shared_ptr<PosixIo> io;  // write-back's file calls; the real ones when null
  qm::testing::ScopedEnvironment env_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualScheduler> scheduler_;
  std::vector<std::shared_ptr<FakeCloudProvider>> providers_;
  std::shared_ptr<QuillmereVolume> volume_;
  bool restarted_ = false;
  static constexpr std::time_t kMountedAt = 1700000000;
};

}  // namespace qm::fs::testing
