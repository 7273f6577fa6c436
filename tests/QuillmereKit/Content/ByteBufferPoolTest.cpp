#include "QuillmereKit/Content/ByteBufferPool.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

std::string bufferOf(std::size_t capacity) {
  std::string buffer;
  buffer.reserve(capacity);
  buffer.append("some bytes");
  return buffer;
}

TEST(ByteBufferPoolTest, HandsBackKeptMemoryForBodiesOfASimilarSize) {
  ByteBufferPool pool(4, 64 * MiB);
  std::string chunk = bufferOf(4 * MiB);
  const char* memory = chunk.data();
  pool.give(std::move(chunk));

  EXPECT_GE(pool.take(32 * MiB).capacity(), 32 * MiB);  // too small to serve: a new one
  EXPECT_EQ(pool.keptBuffers(), 1u);
  EXPECT_GE(pool.take(1 * MiB).capacity(), 1 * MiB);    // more than twice the room: kept back
  EXPECT_EQ(pool.keptBuffers(), 1u);

  const std::string again = pool.take(4 * MiB);
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool.keptBuffers(), 0u);
}

TEST(ByteBufferPoolTest, KeepsOnlyLargeBuffersWithinItsBounds) {
  ByteBufferPool pool(2, 10 * MiB);
  pool.give(bufferOf(64 * 1024));  // small: freed
  EXPECT_EQ(pool.keptBuffers(), 0u);
  pool.give(bufferOf(4 * MiB));
  pool.give(bufferOf(4 * MiB));
  pool.give(bufferOf(1 * MiB));  // a third buffer: over the count
  EXPECT_EQ(pool.keptBuffers(), 2u);

  ByteBufferPool bytesBound(8, 6 * MiB);
  bytesBound.give(bufferOf(4 * MiB));
  bytesBound.give(bufferOf(4 * MiB));  // over the bytes
  EXPECT_EQ(bytesBound.keptBuffers(), 1u);
}

}  // namespace
}  // namespace qm
