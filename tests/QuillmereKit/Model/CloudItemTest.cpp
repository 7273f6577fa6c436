#include "QuillmereKit/Model/CloudItem.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

CloudItem minimalItem() {
  return CloudItem{.accountID = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF"),
                   .provider = ProviderKind::dropbox,
                   .remoteID = "abc",
                   .name = "Report.PDF",
                   .isFolder = false};
}

TEST(CloudItemTest, IdJoinsAccountAndRemoteID) {
  EXPECT_EQ(minimalItem().id(), "00112233-4455-6677-8899-AABBCCDDEEFF|abc");
}

}  // namespace
}  // namespace qm
