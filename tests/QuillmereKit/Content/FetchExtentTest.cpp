/*
 * Checks how a requested byte range is widened, aligned and clipped to the file, by running one
 * table of inputs through FetchExtent::covering and comparing each result with the expected
 * extent.
 */
#include "QuillmereKit/Content/FetchExtent.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;

struct Case {
  const char* name;
  std::int64_t offset, length, alignment, minimum, fileSize;
  FetchExtent expected;
};

TEST(FetchExtentTest, Covering) {
  // In the first row 5,000,000 rounds down to 1220 * 4096 = 4,997,120 and the 1,000 bytes asked
  // for grow to 8 MiB. A start of -10 with length 30 still ends at 20, so clipping the start gives
  // {0, 20}, not {0, 30}.
  const Case cases[] = {
      {"widened to the minimum and aligned", 5'000'000, 1'000, 4096, 8 * MiB, 100 * MiB, {4'997'120, 8'388'608}},
      {"cut short by the end of the file", 99 * MiB, 2 * MiB, 4096, 8 * MiB, 100 * MiB, {103'809'024, 1'048'576}},
      {"beyond the end gives the last block", 5'000, 10, 1, 0, 1'000, {999, 1}},
      {"beyond the end, aligned", 5'000, 10, 256, 0, 1'000, {768, 232}},
      {"empty file", 10, 10, 4096, 8 * MiB, 0, {0, 0}},
      {"negative file size", 0, 10, 4096, 0, -5, {0, 0}},
      {"alignment 0 behaves as 1", 3, 4, 0, 0, 100, {3, 4}},
      {"negative alignment behaves as 1", 3, 4, -8, 0, 100, {3, 4}},
      {"length 0 counts as 1", 10, 0, 1, 0, 100, {10, 1}},
      {"negative offset counts as 0 for the start", -10, 30, 1, 0, 100, {0, 20}},
      {"request larger than the minimum", 0, 20 * MiB, 4096, 8 * MiB, 100 * MiB, {0, 20 * MiB}},
      {"unaligned end rounded up", 4096, 5000, 4096, 0, 100 * MiB, {4096, 8192}},
      {"huge length stays inside the file", 0, INT64_MAX, 4096, 0, 100, {0, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FetchExtent::covering(c.offset, c.length, c.alignment, c.minimum, c.fileSize), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qm
