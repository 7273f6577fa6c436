#include "QuillmereFS/WriteBack/UploadRecordWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/FileIO.h"
#include "QuillmereKit/State/UploadQueue.h"
#include "tests/support/TempDir.h"

namespace qm::fs {
namespace {

using Outcome = UploadRecordWriter::Outcome;

PendingUpload recordWith(const Uuid& id, PendingUpload::State state) {
  PendingUpload record;
  record.id = id;
  record.accountID = Uuid::random();
  record.name = "a.txt";
  record.state = std::move(state);
  return record;
}

std::optional<PendingUpload> stored(const Uuid& id) {
  for (auto& record : UploadQueue::all()) {
    if (record.id == id) return record;
  }
  return std::nullopt;
}

class UploadRecordWriterTest : public ::testing::Test {
 protected:
  testing::ScopedEnvironment env;
  UploadRecordWriter& writer = UploadRecordWriter::shared();
};

TEST_F(UploadRecordWriterTest, SavesLandInTheOrderTheyWereQueued) {
  const Uuid id = Uuid::random();
  const auto older = writer.queueSave(recordWith(id, PendingUpload::State::writing()));
  const auto newer = writer.queueSave(recordWith(id, PendingUpload::State::waiting()));
  // Waiting for the newer one first still writes the older one before it.
  EXPECT_EQ(writer.wait(newer), Outcome::written);
  EXPECT_EQ(writer.wait(older), Outcome::written);
  EXPECT_EQ(stored(id)->state, PendingUpload::State::waiting());
}

TEST_F(UploadRecordWriterTest, AWaiterGoesOnceItsOwnOperationIsInPlaceLeavingLaterOnesToTheirs) {
  const Uuid first = Uuid::random();
  const Uuid second = Uuid::random();
  const Uuid third = Uuid::random();
  const auto before = writer.queueSave(recordWith(first, PendingUpload::State::waiting()));
  const auto own = writer.queueSave(recordWith(second, PendingUpload::State::writing()));
  const auto after = writer.queueSave(recordWith(third, PendingUpload::State::uploading()));
  EXPECT_EQ(writer.wait(own), Outcome::written);
  // The one queued before it is in place too, the one behind it not yet.
  EXPECT_EQ(before->outcome, Outcome::written);
  EXPECT_TRUE(stored(first));
  EXPECT_FALSE(stored(third));
  EXPECT_EQ(writer.wait(after), Outcome::written);
  EXPECT_EQ(writer.wait(before), Outcome::written);
  EXPECT_EQ(stored(third)->state, PendingUpload::State::uploading());
}

TEST_F(UploadRecordWriterTest, AnAttemptsRecordIsSyncedByItsOwnWaiterNotByTheSavesBehindIt) {
  const Uuid attempt = Uuid::random();
  const Uuid other = Uuid::random();
  const auto uploading = writer.queueSave(recordWith(attempt, PendingUpload::State::uploading()));
  const auto waiting = writer.queueSave(recordWith(other, PendingUpload::State::waiting()));
  EXPECT_EQ(writer.wait(waiting), Outcome::written);
  // In place in its turn, before the save behind it; its fsyncs are left to its own waiter.
  EXPECT_EQ(stored(attempt)->state, PendingUpload::State::uploading());
  EXPECT_TRUE(uploading->syncPending);
  EXPECT_EQ(writer.wait(uploading), Outcome::written);
  EXPECT_FALSE(uploading->syncPending);
  EXPECT_EQ(stored(attempt)->state, PendingUpload::State::uploading());
}

TEST_F(UploadRecordWriterTest, ASaveQueuedAfterTheRemovalIsDropped) {
  const Uuid id = Uuid::random();
  EXPECT_EQ(writer.wait(writer.queueSave(recordWith(id, PendingUpload::State::waiting()))), Outcome::written);
  writeFileAtomically(UploadQueue::dataURL(id), "bytes");
  bool afterRan = false;
  writer.queueRemoval(id, [&] { afterRan = true; });
  EXPECT_EQ(writer.wait(writer.queueSave(recordWith(id, PendingUpload::State::uploading()))), Outcome::dropped);
  writer.drain();
  EXPECT_TRUE(afterRan);
  EXPECT_FALSE(pathExists(UploadQueue::recordURL(id)));
  EXPECT_FALSE(pathExists(UploadQueue::dataURL(id)));
}

TEST_F(UploadRecordWriterTest, ASaveOfAPresentRecordKeepsAHostCancel) {
  const Uuid id = Uuid::random();
  const auto ticket = writer.queueSave(recordWith(id, PendingUpload::State::failed("x")), /*onlyIfPresent=*/true);
  EXPECT_EQ(writer.wait(ticket), Outcome::dropped);
  EXPECT_FALSE(pathExists(UploadQueue::recordURL(id)));
}

TEST_F(UploadRecordWriterTest, AFailedSaveSaysSo) {
  // A file where the uploads folder should be: nothing can be written below it.
  createDirectories(UploadQueue::directory().parent_path());
  writeFileAtomically(UploadQueue::directory(), "not a folder");
  const auto ticket = writer.queueSave(recordWith(Uuid::random(), PendingUpload::State::writing()));
  EXPECT_EQ(writer.wait(ticket), Outcome::failed);
}

TEST_F(UploadRecordWriterTest, RemovalsAreCarriedOutWithoutAWaiter) {
  const Uuid id = Uuid::random();
  ASSERT_EQ(writer.wait(writer.queueSave(recordWith(id, PendingUpload::State::waiting()))), Outcome::written);
  const auto ticket = writer.queueRemoval(id);
  for (int i = 0; i < 500 && ticket->outcome != Outcome::written; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ticket->outcome, Outcome::written);
  EXPECT_FALSE(pathExists(UploadQueue::recordURL(id)));
}

TEST_F(UploadRecordWriterTest, OnlyTheWaiterWhoseTurnItIsWakes) {
  // One waiter holds the turn on the first save while eight others wait for theirs; once it goes,
  // each of the eight must wake only when its own save is in place or the turn passes to it.
  constexpr int kWaiters = 8;
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false;
  int parked = 0;
  std::atomic<int> wokeForNothing = 0;
  std::vector<UploadRecordWriter::Ticket> tickets;
  UploadRecordWriter::Hooks hooks;
  hooks.carryingOut = [&](const UploadRecordWriter::Operation& operation) {
    if (&operation != tickets.front().get()) return;
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  hooks.parked = [&] {
    std::lock_guard lock(mutex);
    ++parked;
    changed.notify_all();
  };
  hooks.wokeForNothing = [&] { ++wokeForNothing; };
  UploadRecordWriter own(std::move(hooks));

  for (int i = 0; i <= kWaiters; ++i) {
    tickets.push_back(own.queueSave(recordWith(Uuid::random(), PendingUpload::State::waiting())));
  }
  std::vector<std::thread> threads;
  std::vector<Outcome> outcomes(tickets.size(), Outcome::pending);
  threads.emplace_back([&] { outcomes[0] = own.wait(tickets[0]); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  for (int i = 1; i <= kWaiters; ++i) threads.emplace_back([&, i] { outcomes[i] = own.wait(tickets[i]); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return parked == kWaiters; });
    released = true;
  }
  changed.notify_all();
  for (auto& thread : threads) thread.join();

  for (std::size_t i = 0; i < tickets.size(); ++i) {
    EXPECT_EQ(outcomes[i], Outcome::written) << i;
    EXPECT_TRUE(stored(tickets[i]->id)) << i;
  }
  EXPECT_EQ(wokeForNothing, 0);
}

TEST_F(UploadRecordWriterTest, APoolTaskCarryingOutRemovalsDoesNotWaitForAnotherThreadsRemoval) {
  // The removal of `first` is being finished on one pool task (its `after` is held); the task that
  // then carries out the removal of `second` ends once that is done, without waiting for `first`:
  // under a steady stream of finished uploads, such waits kept pool threads blocked and woke them all
  // at every removal finished.
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false;
  int drainTasksEnded = 0;
  UploadRecordWriter::Hooks hooks;
  hooks.drainTaskEnded = [&] {
    std::lock_guard lock(mutex);
    ++drainTasksEnded;
    changed.notify_all();
  };
  UploadRecordWriter own(std::move(hooks));
  const Uuid first = Uuid::random();
  const Uuid second = Uuid::random();
  for (const Uuid& id : {first, second}) {
    ASSERT_EQ(own.wait(own.queueSave(recordWith(id, PendingUpload::State::waiting()))), Outcome::written);
  }
  const auto firstRemoval = own.queueRemoval(first, [&] {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
  }
  const auto secondRemoval = own.queueRemoval(second);
  bool endedWhileHeld = false;
  {
    std::unique_lock lock(mutex);
    endedWhileHeld = changed.wait_for(lock, std::chrono::seconds(10), [&] { return drainTasksEnded > 0; });
    released = true;
  }
  changed.notify_all();
  own.drain();
  EXPECT_TRUE(endedWhileHeld);
  EXPECT_EQ(secondRemoval->outcome, Outcome::written);
  EXPECT_EQ(firstRemoval->outcome, Outcome::written);
  EXPECT_FALSE(pathExists(UploadQueue::recordURL(second)));
  // Every pool task of this writer has ended before it goes.
  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(10), [&] { return drainTasksEnded == 2; });
}

}  // namespace
}  // namespace qm::fs
