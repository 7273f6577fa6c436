/*
 * Gives extension tests everything from a registered domain up to a host, and the means to wait
 * for work done on other threads. A test either sends requests through host_, or calls extension_
 * directly with the handler of a Completion and then blocks in wait. For conditions that have no
 * callback there is eventually, which polls. A handler points back at its Completion, so the
 * Completion must live until the request has finished.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/FileProvider/Manager.h"
#include "Platform/FileProvider/SystemHost.h"
#include "QuillmereFileProvider/FileProviderExtension.h"
#include "QuillmereFileProvider/ItemID.h"
#include "tests/QuillmereFileProvider/FileProviderTestSupport.h"

namespace qm::testing {

// An extension for a registered domain over FakeClouds, a manual clock, a counter of content-changed
// posts, and a host playing the system.
class ExtensionTest : public FileProviderTest {
 protected:
  // The base class goes first, because the domain directory lies in its environment. The extension
  // needs the domain, and the host needs the extension.
  void SetUp() override {
    FileProviderTest::SetUp();
    fp::ManagerRegistry::add(domain_, env_.root() / "domain");
    extension_ = std::make_unique<FileProviderExtension>(
        domain_, FileProviderExtension::Environment{.makeProvider = maker(), .clock = clock_,
                                                    .postContentChanged = [this] { ++posts_; }});
    host_ = std::make_unique<fp::SystemHost>(*extension_, temporaryDirectory(), std::chrono::seconds(20));
    host_->setIdentifierCheck([](const fp::ItemIdentifier& id) { return ItemID::parse(id).has_value(); });
  }
  // Undoes SetUp in reverse order. The host may already be gone, so it is checked before its
  // violations are read.
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->violations(), std::vector<std::string>{});
    }
    host_.reset();
    extension_.reset();
    fp::ManagerRegistry::remove(domain_);
    FileProviderTest::TearDown();
  }
  std::filesystem::path temporaryDirectory() const { return fp::Manager(env_.root() / "domain").temporaryDirectoryURL(); }

  static fp::ItemIdentifier id(const CloudItem& item) { return ItemID::item(item.accountID, item.remoteID).identifier(); }
  static fp::ItemIdentifier id(const CloudAccount& account) { return ItemID::account(account.id).identifier(); }

  // Runs `call`, expecting an fp::Error, and returns it.
  template <class F>
  static fp::Error errorOf(F&& call) {
    // Only fp::Error is caught, so an exception of another type escapes and fails the test.
    try {
      call();
    } catch (const fp::Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return fp::Error("none", 0);
  }

  // Waits (up to 20 s) until `predicate` holds.
  template <class P>
  static bool eventually(P predicate) {
    // 4000 rounds of 5 ms make the 20 s. The predicate is tried once more after the last sleep.
    for (int i = 0; i < 4000; ++i) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
  }

  const fp::Domain domain_{"org.quillmere.test", "Quillmere"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Atomic because a post may come from another thread than the one reading the count.
  std::atomic<int> posts_{0};
  std::unique_ptr<FileProviderExtension> extension_;
  std::unique_ptr<fp::SystemHost> host_;
};

// Collects one completion of a request and counts the calls.
template <class... Values>
class Completion {
 public:
  std::function<void(Values...)> handler() {
    return [this](Values... values) {
      std::lock_guard lock(mutex_);
      // Only the first result is kept. Later calls just raise the count, so that a test can notice
      // a handler that ran twice.
      if (++calls_ == 1) value_.emplace(std::move(values)...);
      cv_.notify_all();
    };
  }
  std::tuple<Values...> wait() {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a handler that ran before wait was called is not
    // missed.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ > 0; }));
    return *value_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::optional<std::tuple<Values...>> value_;
};

}  // namespace qm::testing
