// Which names the volume takes: one rule for lookup, create, mkdir and rename.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "QuillmereFS/Volume/QuillmereVolume.h"
#include "tests/QuillmereFS/Volume/VolumeFixture.h"

namespace qm::fs::testing {
namespace {

class NamePolicyTest : public VolumeFixture {};

// A name longer than any local disk allows is too long wherever it comes in, so that stat, open, unlink,
// rmdir, truncate and a rename from it answer what they answer on a local disk, not "no such file".
// The kernel hands such names to the volume: only the volume refuses them.
TEST_F(NamePolicyTest, ANameOver255BytesIsTooLongForLookupCreateMkdirAndRename) {
  provider().addFile("a.txt", provider().rootFolder(), "a");
  const NodePtr account = accountFolder();
  const NodePtr file = lookup(account, "a.txt");
  // A stale list: a lookup that reached the listing would start a refresh.
  clock_->advance(31);
  provider().clearCalls();

  struct Case {
    const char* label;
    std::function<int(const std::string&)> request;
  };
  const Case cases[] = {
      {"lookup", [&](const std::string& name) { return lookupOutcome(account, name).error; }},
      {"create", [&](const std::string& name) { return create(account, name, fsk::ItemType::file).error; }},
      {"mkdir", [&](const std::string& name) { return create(account, name, fsk::ItemType::directory).error; }},
      {"rename", [&](const std::string& name) { return rename(file, account, name, account).error; }},
  };
  for (const std::size_t length : {256u, 1025u}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + " of " + std::to_string(length) + " bytes");
      EXPECT_EQ(c.request(std::string(length, 'q')), ENAMETOOLONG);
    }
  }
  EXPECT_TRUE(provider().calls().empty()) << ::testing::PrintToString(provider().calls());
  // The longest name is looked for like any other.
  EXPECT_EQ(lookupOutcome(account, std::string(255, 'q')).error, ENOENT);
}

}  // namespace
}  // namespace qm::fs::testing
