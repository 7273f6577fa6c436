/*
 * Drives BrowserRoundTrip::perform over loopback HTTP, with StandInBrowser in the place of a
 * user's browser. perform takes two callbacks: the first builds the address from the port and the
 * state, the second opens it. Most tests return the redirect address itself from the first
 * callback, so the query they choose decides at once whether the reply is accepted. A refused
 * reply does not end the wait, so tests that expect one run perform in a task and cancel it to get
 * it back.
 */
#include "QuillmereKit/Auth/BrowserRoundTrip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

#include "Platform/Task.h"
#include "Platform/Uuid.h"
#include "QuillmereDemoCloud/Fakes/StandInBrowser.h"
#include "QuillmereKit/Auth/LoopbackRedirectServer.h"
#include "QuillmereKit/Model/CloudError.h"

namespace qm {
namespace {

using testing::BrowserPage;
using testing::StandInBrowser;
using Items = std::vector<UrlComponents::QueryItem>;


// Runs a round trip whose page sends the browser back with the query that `reply` makes from the
// port and the state. Returns the items, or the error's message.
struct Outcome {
  std::optional<Items> items;
  std::string error;
  std::vector<BrowserPage> pages;
  std::uint16_t port = 0;
};

// Blocks until perform returns or throws, so use it only with queries that carry the right state.
// A refused reply would leave it waiting.
Outcome roundTrip(const std::function<std::string(const std::string& state)>& query) {
  Outcome outcome;
  StandInBrowser browser;
  try {
    outcome.items = BrowserRoundTrip::perform(
        "/done", "Connected", "Back to the app.",
        [&](std::uint16_t port, const std::string& state) {
          outcome.port = port;
          return "http://127.0.0.1:" + std::to_string(port) + "/done?" + query(state);
        },
        [&](const std::string& url) { browser.open(url); });
  } catch (const CloudError& error) {
    // An error of another kind fails the test here, but its message is still kept for the caller's
    // assertion output.
    EXPECT_EQ(error.kind(), CloudError::Case::authorizationFailed);
    outcome.error = error.message();
  }
  // Reached after success and after a CloudError alike, so the pages can be checked in both cases.
  outcome.pages = browser.finish();
  return outcome;
}

TEST(BrowserRoundTripTest, AMatchingStateReturnsEveryItemInOrder) {
  std::string sentState;
  const Outcome outcome = roundTrip([&](const std::string& state) {
    // The state exists only once perform has called back, so it is copied out for the checks
    // below.
    sentState = state;
    // Covers three shapes of item: an escaped value ("t%201" becomes "t 1"), a plain one, and a
    // name without "=", which must come back as nullopt and not as an empty string.
    return "token=t%201&state=" + state + "&extra";
  });
  ASSERT_TRUE(outcome.items) << outcome.error;
  EXPECT_NE(outcome.port, 0);
  EXPECT_TRUE(Uuid::parse(sentState));
  EXPECT_EQ(sentState, Uuid::parse(sentState)->uuidString());  // upper case
  const Items expected = {{"token", "t 1"}, {"state", sentState}, {"extra", std::nullopt}};
  EXPECT_EQ(*outcome.items, expected);
  ASSERT_EQ(outcome.pages.size(), 1u);
  EXPECT_EQ(outcome.pages[0].status, 200);
  EXPECT_NE(outcome.pages[0].body.find("<h1>Connected</h1><p>Back to the app.</p>"), std::string::npos);
}

TEST(BrowserRoundTripTest, AnErrorItemWithTheRightStateIsReturnedForTheCallerToJudge) {
  // The state matches, so perform returns normally despite the error item; only the page shown to
  // the user differs.
  const Outcome outcome = roundTrip([](const std::string& state) { return "error=denied&state=" + state; });
  ASSERT_TRUE(outcome.items) << outcome.error;
  EXPECT_EQ(outcome.items->front().name, "error");
  EXPECT_NE(outcome.pages.at(0).body.find("Sign-in was not completed"), std::string::npos);
}

TEST(BrowserRoundTripTest, RepliesThatDoNotCarryTheStateFirstAreRefused) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> query;
    bool matches;
  };
  const auto lower = [](std::string text) {
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // With two state items the first one decides: "state=X" before the right state is refused, and
  // after it is harmless.
  const std::vector<Case> cases = {
      {"no state", [](const std::string&) { return std::string("code=1"); }, false},
      {"state without value", [](const std::string&) { return std::string("state"); }, false},
      {"empty state", [](const std::string&) { return std::string("state="); }, false},
      // (A state without letters would read the same in lower case; mark it so it still differs.)
      {"lower-case state", [&](const std::string& s) { return "state=" + lower(s) + (lower(s) == s ? "x" : ""); },
       false},
      {"other state first", [](const std::string& s) { return "state=X&state=" + s; }, false},
      {"right state first", [](const std::string& s) { return "state=" + s + "&state=X"; }, true},
  };
  for (const auto& c : cases) {
    if (!c.matches) continue;
    const Outcome outcome = roundTrip(c.query);
    EXPECT_TRUE(outcome.items.has_value()) << c.name;
  }
  // A reply without this request's state is answered with a 400 and ignored; the round trip goes on
  // waiting, here until it is cancelled.
  for (const auto& c : cases) {
    if (c.matches) continue;
    StandInBrowser browser;
    // Lets the test wait until open() has returned inside the task; only then may finish() collect
    // the pages.
    std::promise<void> opened;
    const auto task = runTask([&] {
      return BrowserRoundTrip::perform(
          "/done", "Connected", "Back to the app.",
          [&](std::uint16_t port, const std::string& state) {
            return "http://127.0.0.1:" + std::to_string(port) + "/done?" + c.query(state);
          },
          [&](const std::string& url) {
            browser.open(url);
            opened.set_value();
          });
    });
    opened.get_future().wait();
    const auto pages = browser.finish();
    ASSERT_EQ(pages.size(), 1u) << c.name;
    EXPECT_EQ(pages[0].status, 400) << c.name;
    // The browser already has its 400 by now, so a task still running shows that the reply did not
    // end the wait.
    EXPECT_FALSE(task.isDone()) << c.name;
    task.cancel();
    try {
      task.value();
      ADD_FAILURE() << c.name << ": returned";
    } catch (const CloudError& error) {
      EXPECT_EQ(error, CloudError::authorizationCancelled()) << c.name;
    }
  }
}

TEST(BrowserRoundTripTest, OtherPathsGet404AndCancellingTheWaitReleasesThePort) {
  // Written by the task's callback and read by the test's thread, so it has to be atomic. Zero
  // means that nothing has been opened yet.
  std::atomic<std::uint16_t> port = 0;
  auto task = runTask([&] {
    return BrowserRoundTrip::perform(
        "/done", "t", "m", [&](std::uint16_t p, const std::string&) { return std::to_string(p); },
        [&](const std::string& url) { port = static_cast<std::uint16_t>(std::stoi(url)); });
  });
  while (port == 0 && !task.isDone()) std::this_thread::yield();
  // Still zero if the task ended before it opened anything; the loop's isDone() check keeps that
  // from hanging the test.
  ASSERT_NE(port.load(), 0);
  const auto page = StandInBrowser::visit("http://127.0.0.1:" + std::to_string(port) + "/favicon.ico");
  EXPECT_EQ(page.at(0).status, 404);
  EXPECT_FALSE(task.isDone());

  task.cancel();
  try {
    task.value();
    FAIL() << "the round trip ended without an error";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.kind(), CloudError::Case::authorizationCancelled);
  }
  // Starts a second server on the same port, which works only if the first has let go of it. This
  // must come after value() has reported the cancellation.
  LoopbackRedirectServer next(port, "/done", "t", "m");
  EXPECT_NO_THROW(next.start());
}

}  // namespace
}  // namespace qm
