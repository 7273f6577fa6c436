#include "QuillmereHost/BrowserCommand.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Commands = std::vector<std::vector<std::string>>;

TEST(BrowserCommandTest, BrowserVariableBecomesArgumentListsWithTheURL) {
  const std::string url = "http://127.0.0.1:1/auth?a=1&b=%20";
  const struct {
    std::string variable;
    Commands expected;
  } cases[] = {
      {"firefox", {{"firefox", url}}},
      {"firefox --new-window", {{"firefox", "--new-window", url}}},
      {"w3m %s", {{"w3m", url}}},
      {"lynx -dump '%s'x", {{"lynx", "-dump", "'" + url + "'x"}}},
      {"a:b %s::c", {{"a", url}, {"b", url}, {"c", url}}},
      {"", {}},
      {" : ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserCommand::commandsFor(c.variable, url), c.expected) << c.variable;
}

TEST(BrowserCommandTest, AProgramThatDoesNotExistCannotBeStarted) {
  EXPECT_FALSE(BrowserCommand::start({"/nonexistent/quillmere-browser", "http://127.0.0.1/"}));
  EXPECT_FALSE(BrowserCommand::start({}));
  EXPECT_TRUE(BrowserCommand::start({"true"}));
}

}  // namespace
}  // namespace qm
