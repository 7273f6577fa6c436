/*
 * Pins down that a reply is answered exactly once: with values, with an error, or with EIO when it
 * is dropped unanswered. Most tests record the answers in a vector, so that their number can be
 * checked as well as their content. The last test covers file names whose bytes are not valid
 * text.
 */
#include "Platform/FileSystem/Reply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/FileSystem/FileName.h"
#include "Platform/FileSystem/Item.h"
#include "tests/support/LogLines.h"

namespace fsk {
namespace {

struct Answer {
  int error = -1;
  std::string value;
};

// The reply keeps a reference to the vector, so the vector must be declared first: a reply dropped
// at the end of a scope still writes to it.
Reply<std::string> recordingReply(std::vector<Answer>& answers) {
  return Reply<std::string>([&answers](int error, std::string value) { answers.push_back({error, value}); });
}

TEST(ReplyTest, AnswersOnceWithValuesOrError) {
  std::vector<Answer> answers;
  {
    auto reply = recordingReply(answers);
    EXPECT_TRUE(reply.isPending());
    reply("done");
    EXPECT_FALSE(reply.isPending());
  }
  {
    auto reply = recordingReply(answers);
    reply.fail(ENOENT);
  }
  {
    auto reply = recordingReply(answers);
    // Unlike fail(), which leaves the values at their defaults, answer() passes an error and a
    // value together.
    reply.answer(ENOTDIR, "kept");
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].error, 0);
  EXPECT_EQ(answers[0].value, "done");
  EXPECT_EQ(answers[1].error, ENOENT);
  EXPECT_EQ(answers[1].value, "");
  EXPECT_EQ(answers[2].error, ENOTDIR);
  EXPECT_EQ(answers[2].value, "kept");
}

TEST(ReplyTest, FailureWithZeroIsNeverSuccess) {
  std::vector<Answer> answers;
  // Zero would read as success in the callback, so it becomes EIO. The temporary dies right after,
  // and the single entry shows that it does not answer again.
  recordingReply(answers).fail(0);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error, EIO);
}

TEST(ReplyTest, DroppedReplyAnswersEioAndLogs) {
  qm::testing::LogLines log;
  std::vector<Answer> answers;
  { auto reply = recordingReply(answers); }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error, EIO);
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST(ReplyTest, MovingPassesTheDutyOnAndOverwritingAnswersTheOldOne) {
  qm::testing::LogLines log;
  std::vector<Answer> answers;
  auto first = recordingReply(answers);
  Reply<std::string> moved(std::move(first));
  EXPECT_FALSE(first.isPending());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_TRUE(moved.isPending());
  // Moving is not an answer, and the emptied reply owes none.
  EXPECT_TRUE(answers.empty());

  std::vector<Answer> others;
  moved = recordingReply(others);  // the reply it held is dropped: EIO
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error, EIO);
  moved("ok");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].error, 0);
}

TEST(ReplyTest, ValuesTypesOfTheVolumeDefaultOnFailure) {
  // Both start with something other than the default, so the checks below prove that the callback
  // received defaults.
  std::shared_ptr<Item> item = std::make_shared<Item>();
  FileName name = FileName::fromString("x");
  Reply<std::shared_ptr<Item>, FileName> reply([&](int error, std::shared_ptr<Item> i, FileName n) {
    EXPECT_EQ(error, EACCES);
    item = std::move(i);
    name = std::move(n);
  });
  reply.fail(EACCES);
  EXPECT_EQ(item, nullptr);
  EXPECT_FALSE(name.string().has_value());
}

#ifndef NDEBUG
TEST(ReplyDeathTest, SecondAnswerStopsDebugBuilds) {
  // This style starts the test program anew for the child instead of only forking, which matters
  // once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Reply<> reply([](int) {});
        reply();
        reply();
      },
      "answered twice");
}
#endif

TEST(FileNameTest, TextIsAbsentForInvalidUtf8) {
  // The bytes c3 a9 form one valid UTF-8 character, while ff never occurs in UTF-8. The invalid
  // name has no text but keeps its bytes.
  EXPECT_EQ(FileName::fromBytes("caf\xc3\xa9").string(), std::optional<std::string>("caf\xc3\xa9"));
  const auto invalid = FileName::fromBytes("bad\xff");
  EXPECT_FALSE(invalid.string().has_value());
  EXPECT_EQ(invalid.bytes(), "bad\xff");
  EXPECT_FALSE(FileName().string().has_value());
}

}  // namespace
}  // namespace fsk
