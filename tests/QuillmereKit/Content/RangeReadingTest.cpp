/*
 * Exercises readRange and copyRange on top of a provider's download links. A read resolves a link,
 * keeps it for later reads, waits while the service is busy and replaces the link when it expires;
 * a copy splits its range into 16 MiB extents, fetches up to four at a time and writes each at its
 * own file offset. The first fixture scripts the transport, by a queue or by a handler that runs
 * on the fetching threads and can force an order of events. The second uses curl against a local
 * server and compares the bytes. The provider's count of resolutions shows whether a link was
 * kept.
 */
#include "QuillmereKit/Content/RangeReading.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/FileIO.h"
#include "Platform/Http/CurlTransport.h"
#include "Platform/Task.h"
#include "QuillmereDemoCloud/Fakes/FakeFileServer.h"
#include "QuillmereKit/Auth/AuthorizedHTTPClient.h"
#include "QuillmereKit/Auth/TokenManager.h"
#include "QuillmereKit/Content/ChunkCache.h"
#include "QuillmereKit/Content/ContentChangedError.h"
#include "QuillmereKit/Model/CloudError.h"
#include "tests/QuillmereKit/Content/FakeRangeProvider.h"
#include "tests/support/ScriptedTransport.h"
#include "tests/support/TempDir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::FakeFileServer;
using testing::FakeRangeProvider;
using testing::ScopedEnvironment;
using testing::ScriptedReply;
using testing::ScriptedTransport;
using testing::SentRequest;
using testing::StubProvider;
using testing::TempDir;
using Fault = FakeFileServer::Fault;

constexpr std::int64_t MiB = 1024 * 1024;

// The body is ignored, so expected errors in these tests carry an empty message, such as http(501,
// "").
CloudError mapError(std::int64_t status, const std::string&) {
  return status == 404 ? CloudError::notFound() : CloudError::http(static_cast<int>(status), "");
}

std::shared_ptr<AuthorizedHTTPClient> makeClient(std::shared_ptr<HttpTransport> transport,
                                                 std::shared_ptr<Sleeper> sleeper) {
  // The token endpoint takes a copy of the transport before the return statement moves it into the
  // client. The other way round, the endpoint would be left with a null pointer.
  auto tokens = std::make_shared<TokenManager>(Uuid::random(), ProviderKind::dropbox,
                                               OAuthTokens{"at", "rt", std::nullopt}, false,
                                               TokenEndpoint(transport, std::make_shared<ManualClock>()));
  return std::make_shared<AuthorizedHTTPClient>(tokens, mapError, std::move(transport), std::move(sleeper));
}

// The size matters beyond the copy's length: readRange compares it with the size a reply states
// and takes a difference as a changed file.
CloudItem fileItem(std::int64_t size, std::string name = "report.pdf") {
  return CloudItem{.provider = ProviderKind::dropbox, .remoteID = "id:1", .name = std::move(name), .size = size};
}

// The start of the "bytes=a-b" header of a request.
std::int64_t rangeStart(const SentRequest& request) {
  const auto range = request.header("Range").value_or("");
  // "bytes=" is six characters long. In "bytes=16777216-33554431" the dash is at index 14, so the
  // eight characters from index 6 are parsed. A request without the header makes substr throw,
  // which shows up as a failed test.
  return std::stoll(range.substr(6, range.find('-') - 6));
}

// A missing file reads as empty, so a copy that created nothing fails the comparison instead of
// ending the test with an exception.
std::string readFile(const std::filesystem::path& path) { return readFileIfExists(path).value_or(""); }

FileDescriptor openForWriting(const std::filesystem::path& path) {
  // O_TRUNC is not given, so bytes already in the file stay until they are overwritten. The tests
  // start from an empty file because each has a new temporary folder.
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "open");
  return fd;
}

// Wire-level: a scripted transport behind the provider's links.
class RangeReadingTest : public ::testing::Test {
 protected:
  // The links are numbered from 1, so the URL of a request tells which resolution it came from.
  // The counter is atomic because reads on several threads may resolve links.
  ContentLocation nextLink() { return ContentLocation{"https://links.example/" + std::to_string(++links), false, {}}; }

  ScopedEnvironment env;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  std::atomic<int> links = 0;
  // The provider comes last because its initialiser uses the transport and the sleeper, and its
  // callback reaches the link counter through this fixture.
  FakeRangeProvider provider{makeClient(transport, sleeper), [this](const CloudItem&) { return nextLink(); }};
};

TEST_F(RangeReadingTest, WhatCanBeReadByRanges) {
  StubProvider plain(CloudAccount{.provider = ProviderKind::dropbox});
  auto doc = fileItem(10, "Budget");
  // Google's own document types have no stored bytes, only exports, so there is nothing a byte
  // range could refer to. The size of 10 must not be enough to make the item readable.
  doc.mimeType = "application/vnd.google-apps.spreadsheet";
  auto folder = fileItem(0, "Photos");
  folder.isFolder = true;
  auto pdf = fileItem(10);
  pdf.mimeType = "application/pdf";

  EXPECT_TRUE(supportsRangeReads(provider, pdf));
  EXPECT_FALSE(supportsRangeReads(provider, doc));
  EXPECT_FALSE(supportsRangeReads(provider, folder));
  EXPECT_FALSE(supportsRangeReads(plain, pdf));

  const struct {
    CloudProvider* provider;
    CloudItem item;
    std::string message;
  } refusals[] = {
      {&provider, doc, "Partial reads aren't available for \u201CBudget\u201D."},
      {&provider, folder, "Partial reads aren't available for \u201CPhotos\u201D."},
      {&plain, pdf, "Partial reads aren't available for \u201Creport.pdf\u201D."},
  };
  for (const auto& r : refusals) {
    for (const bool copy : {false, true}) {
      try {
        if (copy) {
          // The descriptor -1 cannot be written to. The copy has to refuse the item before it
          // touches the file, or a write error would surface in place of the message checked
          // below.
          copyRange(*r.provider, r.item, 0, 10, -1);
        } else {
          readRange(*r.provider, r.item, 0, 10);
        }
        ADD_FAILURE() << r.message << ": not refused";
      } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::unsupported(r.message));
      }
    }
  }
  // Neither a link nor a request may be spent on an item that is refused.
  EXPECT_EQ(transport->requestCount(), 0u);
  EXPECT_EQ(provider.resolutions(), 0);
}

TEST_F(RangeReadingTest, ReadsAreCappedAndEmptyReadsSendNothing) {
  EXPECT_EQ(readRange(provider, fileItem(100 * MiB), 0, 0), "");
  EXPECT_EQ(provider.resolutions(), 0);
  EXPECT_EQ(transport->requestCount(), 0u);

  transport->reply(206, "bytes");
  EXPECT_EQ(readRange(provider, fileItem(100 * MiB), 0, 40 * MiB), "bytes");
  // 40 MiB are asked for but one read is capped at 32 MiB: 32 * 1,048,576 - 1 = 33,554,431. The
  // caller must go by what it gets back, which is five bytes here, and not by what it asked for.
  EXPECT_EQ(transport->request(0).header("Range"), "bytes=0-33554431");
}

TEST_F(RangeReadingTest, ABusyServiceIsWaitedForThreeTimes) {
  // The waits come from each reply in turn: 2 from the header, then 1 for the 429 and 1 for the
  // 500, which have none. The fourth attempt gets the data.
  transport->reply(503, "", {{"Retry-After", "2"}}).reply(429).reply(500).reply(206, "ok");
  EXPECT_EQ(readRange(provider, fileItem(100), 0, 2), "ok");
  EXPECT_EQ(sleeper->recorded(), (std::vector<double>{2, 1, 1}));

  // Four busy replies use up the first attempt and the three waits after it, and the read then
  // fails as rate limited. With the read above that makes 3 + 3 waits and 4 + 4 requests.
  for (int i = 0; i < 4; ++i) transport->reply(503);
  EXPECT_THROW(
      try { readRange(provider, fileItem(100), 0, 2); } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::rateLimited());
        throw;
      },
      CloudError);
  EXPECT_EQ(sleeper->recorded().size(), 6u);
  EXPECT_EQ(transport->requestCount(), 8u);
  EXPECT_EQ(provider.resolutions(), 1);  // one link served every attempt
}

TEST_F(RangeReadingTest, AnExpiredLinkIsReplacedOnce) {
  transport->reply(404).reply(206, "ok");
  EXPECT_EQ(readRange(provider, fileItem(100), 0, 2), "ok");
  EXPECT_EQ(provider.resolutions(), 2);
  EXPECT_EQ(transport->request(0).url, "https://links.example/1");
  EXPECT_EQ(transport->request(1).url, "https://links.example/2");

  // This read starts with link 2, kept from the read above. Its 410 brings link 3, whose 404 ends
  // the read, so the total is three resolutions and not four.
  transport->reply(410).reply(404);
  try {
    readRange(provider, fileItem(100), 0, 2);
    FAIL() << "a replaced link that fails too must throw";
  } catch (const CloudError& error) {
    EXPECT_EQ(error, CloudError::invalidResponse("The download link for this file stopped working."));
  }
  EXPECT_EQ(provider.resolutions(), 3);
}

TEST_F(RangeReadingTest, ReadersThatSeeTheSameLinkExpireReplaceItOnce) {
  // Two reads fetch with link 1 at once; the second learns it expired only after the first has put
  // link 2 in its place, which it must keep rather than drop for a third.
  std::mutex mutex;
  std::condition_variable changed;
  int onFirstLink = 0;
  bool secondLinkUsed = false;
  transport->setHandler([&](const SentRequest& request) {
    std::unique_lock lock(mutex);
    if (request.url != "https://links.example/1") {
      secondLinkUsed = true;
      changed.notify_all();
      return ScriptedReply{206, {}, "ok"};
    }
    // The first arrival waits until both reads have used link 1, so neither can start with link 2.
    // The second is held back until link 2 has been requested, which puts its 404 after the
    // replacement.
    const int arrival = ++onFirstLink;
    changed.notify_all();
    // The time limit turns a read that never comes into a failed expectation. Without it the test
    // would hang in join.
    const bool ready = changed.wait_for(lock, 10s, [&] { return arrival == 1 ? onFirstLink == 2 : secondLinkUsed; });
    EXPECT_TRUE(ready);
    return ScriptedReply{404, {}, ""};
  });
  std::string first, second;
  std::thread a([&] { first = readRange(provider, fileItem(100), 0, 2); });
  std::thread b([&] { second = readRange(provider, fileItem(100), 0, 2); });
  a.join();
  b.join();
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "ok");
  EXPECT_EQ(provider.resolutions(), 2);
}

// A reply that states another size than the item's comes from another version of the file: the read
// fails with what the service holds now, hands none of those bytes on as they land, and the link
// (which serves that version) goes, so a read of the new item resolves its own.
TEST_F(RangeReadingTest, AReplyFromAnotherVersionOfTheFileFailsTheRead) {
  struct Case {
    const char* label;
    std::int64_t offset;
    ScriptedReply reply;
    std::optional<std::int64_t> changedTo;  // none: the read succeeds
    std::string bytes;
  };
  const Case cases[] = {
      {"206 of a shorter file", 0, {206, {{"Content-Range", "bytes 0-1/50"}}, "ab"}, 50, ""},
      {"206 of a longer file", 98, {206, {{"Content-Range", "bytes 98-99/300"}}, "ab"}, 300, ""},
      {"416 of a shorter file", 60, {416, {{"Content-Range", "bytes */50"}}, ""}, 50, ""},
      {"416 naming no size, inside the item", 60, {416, {}, ""}, std::nullopt, ""},
      {"200 of a shorter file", 0, {200, {{"Content-Length", "3"}}, "abc"}, 3, ""},
      {"206 of the same size", 98, {206, {{"Content-Range", "bytes 98-99/100"}}, "ab"}, std::nullopt, "ab"},
      {"416 at the item's end", 100, {416, {{"Content-Range", "bytes */100"}}, ""}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A 416 is judged by the offset: at 60 an item of 100 bytes should still have data, so the
    // file must have changed even if the reply gives no size. At 100 it is the ordinary end of the
    // file. For other replies the expected new size decides.
    const bool changed = c.reply.status == 416 ? c.offset < 100 : c.changedTo.has_value();
    transport->reply(c.reply.status, c.reply.body, c.reply.headers);
    std::string room(2, '\0');
    std::int64_t handedOn = 0;
    try {
      const std::int64_t got = readRange(provider, fileItem(100), c.offset, std::span<char>(room),
                                         [&](std::int64_t count) { handedOn = count; });
      EXPECT_FALSE(changed) << "read " << got << " bytes of another version";
      EXPECT_EQ(room.substr(0, static_cast<std::size_t>(got)), c.bytes);
      // A read that succeeds keeps its link, so only the rows that failed go on to the checks
      // below.
      continue;
    } catch (const ContentChangedError& error) {
      EXPECT_TRUE(changed);
      EXPECT_EQ(error.size(), c.changedTo);
      EXPECT_EQ(error.message(), "The file changed at the service while it was read.");
    }
    EXPECT_EQ(handedOn, 0) << "bytes of another version were handed on";
    // The count is taken after the failed read, so the one extra resolution can only come from the
    // new read. If the old link had been kept, the number would not move.
    const int resolutions = provider.resolutions();
    transport->reply(206, "ok");
    readRange(provider, fileItem(100), 0, 2);
    EXPECT_EQ(provider.resolutions(), resolutions + 1) << "the link of the other version was kept";
  }
}

TEST_F(RangeReadingTest, LinkErrorsAndCancellationEndTheRead) {
  FakeRangeProvider failing(makeClient(transport, sleeper),
                            [](const CloudItem&) -> ContentLocation { throw CloudError::notFound(); });
  EXPECT_THROW(
      try { readRange(failing, fileItem(100), 0, 2); } catch (const CloudError& error) {
        EXPECT_EQ(error, CloudError::notFound());
        throw;
      },
      CloudError);

  std::stop_source stop;
  // The stop is requested before the scope is entered, so the read starts out cancelled and must
  // end before it sends its request.
  stop.request_stop();
  TaskScope cancelled(stop.get_token());
  EXPECT_THROW(readRange(provider, fileItem(100), 0, 2), CancellationError);
  EXPECT_EQ(transport->requestCount(), 0u);
}

TEST_F(RangeReadingTest, CopyKeepsFourExtentsInFlightAndStartsTheNextWhenOneEnds) {
  constexpr std::int64_t kSize = 65 * MiB;  // five extents, the last one 1 MiB
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int maxRunning = 0;
  std::vector<std::int64_t> finished;
  transport->setHandler([&](const SentRequest& request) {
    const std::int64_t start = rangeStart(request);
    std::unique_lock lock(mutex);
    // The highest number is recorded on arrival, before the wait, and the lock covers it together
    // with the list of finished extents, since the handler runs on several threads at once.
    maxRunning = std::max(maxRunning, ++running);
    changed.notify_all();
    // The first four wait until all four are in flight; the extent at 16 MiB finishes first.
    changed.wait(lock, [&] { return maxRunning == 4 && (start == 16 * MiB || !finished.empty()); });
    --running;
    finished.push_back(start);
    changed.notify_all();
    // The body has to fill its extent or the copy would ask for the rest. At 64 MiB that is
    // min(16, 65 - 64) = 1 MiB.
    return ScriptedReply{206, {}, std::string(static_cast<std::size_t>(std::min(16 * MiB, kSize - start)), 'x')};
  });
  const FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // The vector has no lock, so this test relies on the progress calls not overlapping, even though
  // the extents end on different threads.
  std::vector<std::int64_t> totals;
  EXPECT_EQ(copyRange(provider, fileItem(kSize), 0, kSize, devNull.get(),
                      [&](std::int64_t total) { totals.push_back(total); }),
            kSize);
  // The handler lets nothing finish before four extents are in flight, so fewer would hang here.
  // The comparison rules out more than four.
  EXPECT_EQ(maxRunning, 4);
  ASSERT_EQ(transport->requestCount(), 5u);
  // The fifth extent was asked for only after the one at 16 MiB had ended.
  EXPECT_EQ(finished.front(), 16 * MiB);
  // The last extent starts at 64 * 1,048,576 = 67,108,864 and ends one byte before 65 MiB, at
  // 68,157,439.
  EXPECT_EQ(transport->request(4).header("Range"), "bytes=67108864-68157439");
  EXPECT_EQ(totals.size(), 5u);
  EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
  EXPECT_EQ(totals.back(), kSize);
  EXPECT_EQ(provider.resolutions(), 1);
}

TEST_F(RangeReadingTest, AFailingExtentCancelsTheOthersAndItsErrorSurfaces) {
  std::atomic<int> cancelledExtents = 0;
  std::atomic<int> arrived = 0;
  transport->setHandler([&](const SentRequest& request) -> ScriptedReply {
    ++arrived;
    // The third extent fails, so there are others both before and after it that have to be
    // cancelled.
    if (rangeStart(request) == 32 * MiB) {
      // Fails once all four extents are under way: an extent cancelled before its request went out
      // would never arrive here.
      for (int i = 0; i < 10000 && arrived < 4; ++i) std::this_thread::sleep_for(1ms);
      return ScriptedReply{501, {}, ""};
    }
    // The others hang until their extent is cancelled, as a slow transfer would.
    while (!Task::isCancelled()) std::this_thread::sleep_for(1ms);
    ++cancelledExtents;
    throw CancellationError();
  });
  const FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  try {
    copyRange(provider, fileItem(100 * MiB), 0, 100 * MiB, devNull.get());
    FAIL() << "the failing extent's error must surface";
  } catch (const CloudError& error) {
    EXPECT_EQ(error, CloudError::http(501, ""));
  }
  // 100 MiB make seven extents, but only the four already under way were requested. After the
  // failure no further extent may start.
  EXPECT_EQ(transport->requestCount(), 4u);
  // The copy may return only after the cancelled extents have ended. The handler uses local
  // variables of this test, and a thread still running would outlive them.
  EXPECT_EQ(cancelledExtents, 3);
}

TEST_F(RangeReadingTest, CancellingTheCopyCancelsItsExtents) {
  std::atomic<int> arrived = 0;
  transport->setHandler([&](const SentRequest&) -> ScriptedReply {
    ++arrived;
    while (!Task::isCancelled()) std::this_thread::sleep_for(1ms);
    throw CancellationError();
  });
  const FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // The copy runs in a task of its own so that this thread can cancel it. Cancelling waits for
  // four arrivals, which makes sure that the stop has to reach requests already in flight.
  auto copy = runTask([&] { return copyRange(provider, fileItem(100 * MiB), 0, 100 * MiB, devNull.get()); });
  while (arrived < 4) std::this_thread::sleep_for(1ms);
  copy.cancel();
  // value() waits for the copy to end and passes on its exception, so the descriptor captured by
  // reference is still open for as long as the copy runs.
  EXPECT_THROW(copy.value(), CancellationError);
  EXPECT_EQ(transport->requestCount(), 4u);
}

TEST_F(RangeReadingTest, AWriteFailureEndsTheCopy) {
  transport->setHandler([](const SentRequest&) { return ScriptedReply{206, {}, "data"}; });
  TempDir dir;
  // A folder where the copy expects a file: every write fails, whoever runs the test.
  const FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure on the local side keeps its own type and is not turned into a CloudError, so callers
  // can tell a disk problem from one at the service.
  EXPECT_THROW(copyRange(provider, fileItem(4), 0, 4, folder.get()), std::system_error);
}

TEST_F(RangeReadingTest, AnExtentWithoutTheRestOfItsBytesFails) {
  // The service answers 100 bytes, then nothing more for the rest of a file it says is 1,000 long.
  transport->reply(206, std::string(100, 'a')).reply(416);
  TempDir dir;
  const auto fd = openForWriting(dir / "copy");
  try {
    copyRange(provider, fileItem(1000), 0, 1000, fd.get());
    FAIL() << "a copy with a hole must fail";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.kind(), CloudError::Case::invalidResponse);
  }
  // The second request starts where the first answer stopped and asks only for the remaining 900
  // bytes.
  EXPECT_EQ(transport->request(1).header("Range"), "bytes=100-999");

  // Past the file's end there is nothing to fetch: the copy ends where the file does.
  transport->reply(206, std::string(100, 'b')).reply(416);
  // The result is the number of bytes copied, which is below the length asked for when the item
  // ends first. That is different from the case above, where the item's size promised more.
  EXPECT_EQ(copyRange(provider, fileItem(100), 0, 1000, fd.get()), 100);
}

// End to end: curl against the fake file server on 127.0.0.1.
class RangeCopyOverCurlTest : public ::testing::Test {
 protected:
  RangeCopyOverCurlTest() { server.addFile("f", kSize); }

  // 40 MiB give three extents of 16, 16 and 8 MiB, few enough to be in flight together.
  static constexpr std::int64_t kSize = 40 * MiB;
  ScopedEnvironment env;
  FakeFileServer server;
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  // The same address is returned for each resolution. The callback reads it from the server member
  // when it is called, so the server has to outlive the provider and is declared above it.
  FakeRangeProvider provider{makeClient(std::make_shared<CurlTransport>(), sleeper), [this](const CloudItem&) {
                               return ContentLocation{server.fileURL("f"), false, std::nullopt};
                             }};
  TempDir dir;
};

TEST_F(RangeCopyOverCurlTest, CopiesExtentsAtTheirOwnOffsets) {
  const auto fd = openForWriting(dir / "copy");
  std::vector<std::int64_t> totals;
  EXPECT_EQ(copyRange(provider, fileItem(kSize), 0, kSize, fd.get(), [&](std::int64_t t) { totals.push_back(t); }),
            kSize);
  // Progress is reported once per extent, as a running total: whichever extent ends last brings it
  // to 40 * 1,048,576 = 41,943,040.
  ASSERT_EQ(totals.size(), 3u);
  EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));
  EXPECT_EQ(totals.back(), 41'943'040);
  auto ranges = server.rangesRequested("f");
  // The extents are requested side by side and reach the server in no fixed order, so the list is
  // sorted before it is compared.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-33554431", "bytes=33554432-41943039"}));
  // EXPECT_TRUE around the comparison keeps a mismatch from printing two strings of 40 MiB.
  EXPECT_TRUE(readFile(dir / "copy") == FakeFileServer::bytes(0, kSize));
}

TEST_F(RangeCopyOverCurlTest, AShortExtentIsFetchedOnNotLeftAsAHole) {
  const auto fd = openForWriting(dir / "copy");
  // The first extent covers 1 MiB to 17 MiB, counted from the start of the copy and not from a
  // multiple of 16 MiB. This fault answers it with its first 1 MiB only.
  server.addFault("f", Fault{.match = {.rangeStart = 1 * MiB}, .kind = Fault::Kind::shortReply, .bytes = 1 * MiB});
  // From 1 MiB on, into a new file: the bytes land at their own offsets and the first MiB stays a hole.
  EXPECT_EQ(copyRange(provider, fileItem(kSize), 1 * MiB, 17 * MiB, fd.get()), 17 * MiB);
  const std::string copy = readFile(dir / "copy");
  ASSERT_EQ(copy.size(), static_cast<std::size_t>(18 * MiB));
  EXPECT_EQ(copy.substr(0, 1 * MiB), std::string(1 * MiB, '\0'));
  EXPECT_TRUE(copy.substr(1 * MiB) == FakeFileServer::bytes(1 * MiB, 17 * MiB));
  const auto ranges = server.rangesRequested("f");
  // The rest of that extent is asked for from 2 MiB = 2,097,152 to the extent's old end, 17 *
  // 1,048,576 - 1 = 17,825,791.
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=2097152-17825791"), ranges.end());
}

TEST_F(RangeCopyOverCurlTest, TheChunkCacheReadsThroughReadRange) {
  ChunkCache cache(ChunkCache::kDefaultChunkSize, 3, 32);
  const auto item = fileItem(kSize);
  // The cache hands in the part of its own memory to fill, and readRange writes straight into it
  // and returns the count. An error from the service passes through the cache as an exception.
  const ChunkCache::Fetch fetch = [&](std::int64_t offset, std::span<char> into) {
    return readRange(provider, item, offset, into);
  };
  // Reads into one reused buffer, as the kernel's are.
  std::string buffer(128 * 1024, '\0');
  const auto read = [&](std::int64_t offset, std::int64_t length) {
    // The buffer first grows to the length asked for and is then cut to the count returned, so
    // leftovers of an earlier read cannot take part in a comparison.
    buffer.resize(static_cast<std::size_t>(length));
    buffer.resize(static_cast<std::size_t>(cache.read("f", kSize, offset, std::span<char>(buffer), fetch)));
    return buffer;
  };
  for (std::int64_t offset = 0; offset < 12 * MiB; offset += 128 * 1024) {
    ASSERT_EQ(read(offset, 128 * 1024), FakeFileServer::bytes(offset, 128 * 1024));
  }
  // A failed chunk (a busy service that stays busy) fails its read; the next read fetches again.
  for (int i = 0; i < 4; ++i) {
    // One fault answers one attempt, so four of them cover the first try and the three after the
    // waits. They match only requests that start at 36 MiB, where the chunk being read begins.
    auto busy = Fault::withStatus(503);
    busy.match.rangeStart = 36 * MiB;
    server.addFault("f", busy);
  }
  EXPECT_THROW(read(36 * MiB, 10), CloudError);
  // The chunk that failed must not stay behind as an empty or broken entry: with the faults used
  // up, the same read now goes to the server again and succeeds.
  EXPECT_EQ(read(36 * MiB, 10), FakeFileServer::bytes(36 * MiB, 10));
}

}  // namespace
}  // namespace qm
