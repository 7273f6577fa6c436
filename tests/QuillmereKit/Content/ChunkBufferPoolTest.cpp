#include "QuillmereKit/Content/ChunkBufferPool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace qm {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

TEST(ChunkBufferTest, ALargeBufferIsAlignedAndFaultedInWhenMade) {
  ChunkBuffer buffer(4 * MiB);
  ASSERT_TRUE(buffer.isMapped());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.room().data()) % (2 * MiB), 0u);
  ASSERT_EQ(buffer.room().size(), 4 * MiB);
  // Filling a pre-faulted buffer costs no page faults of its own; touching 4 MiB of fresh small pages
  // would cost 1,024. (Under a sanitizer, its shadow memory may fault a little.)
  const long before = minorFaults();
  for (std::size_t at = 0; at < buffer.capacity(); at += 4096) buffer.room()[at] = 'x';
  EXPECT_LT(minorFaults() - before, 512);
}

TEST(ChunkBufferTest, SizeStaysWithinTheRoom) {
  for (const std::size_t capacity : {std::size_t{100}, 3 * MiB}) {
    ChunkBuffer buffer(capacity);
    EXPECT_EQ(buffer.isMapped(), capacity >= 2 * MiB);
    std::memcpy(buffer.room().data() + capacity - 3, "end", 3);
    buffer.setSize(capacity + 10);
    ASSERT_EQ(buffer.size(), capacity);
    EXPECT_EQ(buffer.bytes().substr(capacity - 3), "end");
    buffer.setSize(5);
    EXPECT_EQ(buffer.bytes().size(), 5u);
  }
}

TEST(ChunkBufferPoolTest, ABufferComesBackWhenItsLastHolderLetsGo) {
  ChunkBufferPool pool(100, 2);
  auto first = pool.take();
  const ChunkBuffer* memory = first.get();
  first->setSize(50);
  auto reader = first;  // a reader still copying out of an evicted chunk
  first.reset();
  EXPECT_EQ(pool.keptBuffers(), 0u);
  reader.reset();
  EXPECT_EQ(pool.keptBuffers(), 1u);

  const auto again = pool.take();
  EXPECT_EQ(again.get(), memory);
  EXPECT_EQ(again->size(), 0u) << "a reused buffer starts empty";
  EXPECT_EQ(pool.madeBuffers(), 1u);
}

TEST(ChunkBufferPoolTest, KeepsAtMostItsBoundAndBuffersMayOutliveIt) {
  auto pool = std::make_unique<ChunkBufferPool>(100, 2);
  std::vector<std::shared_ptr<ChunkBuffer>> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(pool->take());
  EXPECT_EQ(pool->madeBuffers(), 5u);
  taken.resize(1);
  EXPECT_EQ(pool->keptBuffers(), 2u);
  pool.reset();
  taken.clear();  // returned to a pool that is gone: freed (the sanitizer build sees any misstep)
}

TEST(ChunkBufferPoolTest, AFillMakesEveryBufferAheadOfTheTakers) {
  ChunkBufferPool pool(2 * MiB, 3);
  pool.fillInBackground();
  pool.fillInBackground();  // a second call starts nothing more
  for (int i = 0; i < 5000 && pool.keptBuffers() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pool.keptBuffers(), 3u);
  std::vector<std::shared_ptr<ChunkBuffer>> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(pool.take());
  EXPECT_EQ(pool.madeBuffers(), 3u) << "the takers found the filled buffers";
  EXPECT_TRUE(taken.front()->isMapped());
}

TEST(ChunkBufferPoolTest, APoolMayGoWhileItFills) {
  // Many large buffers: the pool goes long before the fill could end; it stops after the buffer it
  // is making.
  for (int i = 0; i < 3; ++i) {
    ChunkBufferPool pool(4 * MiB, 1000);
    pool.fillInBackground();
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(i));
  }
}

}  // namespace
}  // namespace qm
