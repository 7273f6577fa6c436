// Download links, downloads, and uploads in one request or through upload sessions, on the wire.

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/FileIO.h"
#include "Platform/Task.h"
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"
#include "tests/QuillmereKit/Providers/OneDrive/OneDriveTestSupport.h"
#include "tests/support/TestData.h"

namespace qm::testing {
namespace {

using Json = nlohmann::json;

// On a host outside Graph, which lets the tests pick out session traffic by its URL and check that
// the access token never goes there.
constexpr const char* kUploadURL = "https://upload.example/up/session-1";
// The default fragment of 10,485,760 bytes is exactly 32 of these. The small provider's 128 bytes
// are no multiple, so the check against this applies to provider_ alone.
constexpr std::int64_t kFragmentMultiple = 327'680;  // the service's 320 KiB

class OneDriveContentTest : public ScriptedOneDrive {
 protected:
  // A file of `size` zero bytes (sparse, so large ones cost nothing to make).
  std::filesystem::path fileOf(std::int64_t size) {
    // The counter gives each call its own name, so a test can hold several files at once.
    const auto path = dir_ / ("upload-" + std::to_string(files_++) + ".bin");
    // resize_file needs an existing file, so an empty one is made first and then stretched.
    writeFileAtomically(path, "");
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
    return path;
  }

  // Creates sessions at kUploadURL, takes fragments (202 until the last byte, then 201 with the item)
  // and answers simple uploads with the item.
  void serveUploads() {
    // Replies a test queues itself are used before this handler, which answers whatever is left.
    // Tests rely on that to script a few steps and leave the rest to it.
    transport_->setHandler([](const SentRequest& request) {
      if (request.url.find("/createUploadSession") != std::string::npos) {
        return ScriptedReply::json(200, Json{{"uploadUrl", kUploadURL}}.dump());
      }
      if (request.url == kUploadURL && request.method == "PUT") {
        const std::string range = request.header("Content-Range").value_or("");
        const auto dash = range.find('-');
        const auto slash = range.find('/');
        // For "bytes 0-127/257" the dash is at 7 and the slash at 11, so last is 127 and total
        // 257. As 128 is below 257, the answer is 202 asking for "128-". For "bytes 256-256/257",
        // 257 is not below 257, so the item is returned.
        const auto last = std::stoll(range.substr(dash + 1, slash - dash - 1));
        const auto total = std::stoll(range.substr(slash + 1));
        if (last + 1 < total) {
          return ScriptedReply::json(202, Json{{"nextExpectedRanges", {std::to_string(last + 1) + "-"}}}.dump());
        }
        return ScriptedReply::json(201, graphItem("N!1", "big.bin", "R").dump());
      }
      if (request.url == kUploadURL && request.method == "DELETE") return ScriptedReply{204, {}, ""};
      // Everything not matched above lands here, whatever its method. A DELETE of an item would
      // get this 201 too, so tests that delete items queue a 204 themselves.
      return ScriptedReply::json(201, graphItem("N!1", "small.bin", "R").dump());
    });
  }

  // Copies of the matching requests in the order they were sent, over the whole test and not just
  // its latest call.
  std::vector<SentRequest> requestsTo(const std::string& url, const std::string& method) const {
    std::vector<SentRequest> out;
    for (const auto& request : transport_->requests()) {
      if (request.url == url && request.method == method) out.push_back(request);
    }
    return out;
  }

  TempDir dir_;
  int files_ = 0;
  // Sessions above 100 bytes, in fragments of 128: the same paths as the service's sizes, cheaply.
  OneDriveProvider small_{oneDriveAccount(), tokens_,
                          OneDriveProvider::Options{.transport = transport_,
                                                    .sleeper = sleeper_,
                                                    .clock = clock_,
                                                    .simpleUploadLimit = 100,
                                                    .uploadChunkSize = 128}};
};

// Up to 4 MiB a file goes up in one PUT; above that through a session in 10 MiB fragments, each a
// multiple of 320 KiB but the last, ranges counted from 0 and inclusive. Progress follows the fragments.
TEST_F(OneDriveContentTest, UploadSizeTable) {
  struct Case {
    OneDriveProvider* provider;
    std::int64_t size;
    std::vector<std::string> ranges;  // empty: one simple PUT
  };
  // The limit is inclusive: 4,194,304 bytes still fit one PUT, and one byte more opens a session
  // with a single fragment. 10,485,761 is one full fragment plus one byte. At 128 bytes the small
  // provider fills its fragment exactly, and no empty one may follow.
  const Case cases[] = {
      {&provider_, 0, {}},
      {&provider_, 4'194'304, {}},
      {&provider_, 4'194'305, {"bytes 0-4194304/4194305"}},
      {&provider_, 10'485'761, {"bytes 0-10485759/10485761", "bytes 10485760-10485760/10485761"}},
      // The same rules at the small provider's sizes (sessions above 100 bytes, fragments of 128).
      {&small_, 100, {}},
      {&small_, 128, {"bytes 0-127/128"}},
      {&small_, 257, {"bytes 0-127/257", "bytes 128-255/257", "bytes 256-256/257"}},
  };
  serveUploads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The transport keeps its log across the cases, so each case counts and indexes from here.
    const size_t before = transport_->requestCount();
    std::vector<double> progress;
    const auto file = fileOf(c.size);
    const CloudItem item =
        c.provider->upload(file, "big.bin", provider_.rootFolder(), [&](double f) { progress.push_back(f); });
    EXPECT_EQ(item.remoteID, "N!1");
    const size_t count = transport_->requestCount() - before;
    if (c.ranges.empty()) {
      ASSERT_EQ(count, 1u);
      const SentRequest put = transport_->request(before);
      EXPECT_EQ(put.method, "PUT");
      // A plain upload asks the service to rename on a clash; replaceContents sends "replace" and
      // uploadNewFile sends "fail" for a name it takes as free.
      EXPECT_EQ(put.url, graph("/me/drive/root:/big.bin:/content?%40microsoft.graph.conflictBehavior=rename"));
      EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(put.header("Authorization"), "Bearer tok-1");
      EXPECT_TRUE(put.bodyFromFile);
      EXPECT_EQ(static_cast<std::int64_t>(put.body.size()), c.size);
      EXPECT_EQ(put.deadlineSeconds, 0) << "a file's contents have no overall deadline";
      continue;
    }
    // One request creates the session and one follows per range. The exact count also shows that a
    // finished session is neither discarded nor followed by a lookup of the item.
    ASSERT_EQ(count, c.ranges.size() + 1);
    const SentRequest create = transport_->request(before);
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.url, graph("/me/drive/root:/big.bin:/createUploadSession"));
    EXPECT_EQ(Json::parse(create.body), (Json{{"item", {{"@microsoft.graph.conflictBehavior", "rename"}}}}));
    EXPECT_EQ(create.header("Authorization"), "Bearer tok-1");
    // Creating the session is a short exchange and has a limit of 60 seconds, unlike the
    // fragments, which carry file contents and have none.
    EXPECT_EQ(create.deadlineSeconds, 60);
    ASSERT_EQ(progress.size(), c.ranges.size());
    std::int64_t total = 0;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      const SentRequest put = transport_->request(before + 1 + i);
      EXPECT_EQ(put.method, "PUT");
      EXPECT_EQ(put.url, kUploadURL);
      EXPECT_EQ(put.header("Content-Range"), c.ranges[i]);
      EXPECT_EQ(put.header("Content-Length"), std::to_string(put.body.size()));
      EXPECT_FALSE(put.header("Authorization")) << "an upload URL never gets the token";
      EXPECT_EQ(put.deadlineSeconds, 0);
      // The last fragment is whatever remains and may have any length, so it is left out.
      if (c.provider == &provider_ && i + 1 < c.ranges.size()) {
        EXPECT_EQ(put.body.size() % kFragmentMultiple, 0u);
      }
      total += static_cast<std::int64_t>(put.body.size());
      // Progress counts the bytes sent so far, this fragment included: for 257 bytes it goes
      // 128/257, 256/257 and then 1.
      EXPECT_DOUBLE_EQ(progress[i], static_cast<double>(total) / static_cast<double>(c.size));
    }
    EXPECT_EQ(total, c.size);
  }
}

TEST_F(OneDriveContentTest, ReplacementGoesToTheItemItselfWithReplace) {
  serveUploads();
  // Ten bytes go up in one PUT; the 101 bytes below are just over the small provider's limit and
  // take a session. That makes three requests: the PUT, the session and its single fragment.
  provider_.replaceContents(oneDriveItem("A!5", "a.txt"), fileOf(10), {});
  small_.replaceContents(oneDriveItem("A!5", "a.txt"), fileOf(101), {});
  const auto sent = transport_->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, graph("/me/drive/items/A!5/content?%40microsoft.graph.conflictBehavior=replace"));
  EXPECT_EQ(sent[1].url, graph("/me/drive/items/A!5/createUploadSession"));
  EXPECT_EQ(Json::parse(sent[1].body), (Json{{"item", {{"@microsoft.graph.conflictBehavior", "replace"}}}}));
}

// What a new file's upload tells its caller before each request that may make the file: the name
// sent and the quickXorHash of the bytes sent.
struct Told {
  std::string name;
  std::optional<ContentHash> digest;
  // Lets whole vectors of calls be compared at once, names and digests in order.
  bool operator==(const Told&) const = default;
};

// A request as these tests compare them: method, URL, and the If-Match it carried.
std::string described(const SentRequest& request) {
  // A request without If-Match gets no suffix, so comparing these strings also proves that an
  // unguarded request was sent without one.
  return request.method + " " + request.url + (request.header("If-Match") ? " if " + *request.header("If-Match") : "");
}

// A file at "v.txt" holding bytes of this quickXorHash (5 bytes, as many as "hello").
Json occupant(const std::string& hash, const std::string& name = "v.txt") {
  // The other contents used below, "hullo" and "other", are five bytes long as well. The size
  // therefore can't tell them apart, and only the hash decides.
  Json item = graphItem("V!1", name, "R");
  item["size"] = 5;
  item["eTag"] = "\"{V!1},2\"";
  item["file"]["hashes"] = {{"quickXorHash", hash}};
  return item;
}

// A new file goes only to a name that holds nothing ("fail": not even where the same bytes are); at
// the name an earlier attempt claims, the file there is looked at first, and it is this file only when
// it holds bytes the claim names (never for holding the bytes about to be sent), then left as it is when
// it holds these bytes already, else written only while its eTag is the one seen.
TEST_F(OneDriveContentTest, ANewFileTakesOnlyAFreeNameOrTheFileItsClaimNames) {
  // The staged file's own name never reaches the service; the name to use is passed separately.
  const auto path = dir_ / "staged";
  writeFileAtomically(path, "hello");
  // ours is the hash of the bytes about to be sent, claimed that of different bytes which an
  // earlier attempt sent. Keeping them apart shows which of the two a decision rests on.
  const ContentHash ours{HashAlgorithm::quickXor, FakeGraph::quickXorHash("hello")};
  const std::string claimed = FakeGraph::quickXorHash("hullo");
  const NewFileClaim claim{.name = "v.txt", .hashes = {{HashAlgorithm::quickXor, claimed}}};
  const std::string create = "PUT " + graph("/me/drive/root:/v.txt:/content?%40microsoft.graph.conflictBehavior=fail");
  const std::string createNext =
      "PUT " + graph("/me/drive/root:/v%201.txt:/content?%40microsoft.graph.conflictBehavior=fail");
  const std::string lookUp = "GET " + graph("/me/drive/root:/v.txt:");
  // The claimed file is written by its id and with its eTag as If-Match. Both come from the
  // lookup, so a file that has changed since is refused by the service instead of overwritten.
  const std::string replace =
      "PUT " + graph("/me/drive/items/V!1/content?%40microsoft.graph.conflictBehavior=replace") + " if \"{V!1},2\"";
  const Json taken = {{"error", {{"code", "nameAlreadyExists"}, {"message", "taken"}}}};
  const Json changed = {{"error", {{"code", "resourceModified"}, {"message", "ETag does not match"}}}};
  const Json missing = {{"error", {{"code", "itemNotFound"}, {"message", "none"}}}};
  const Json made = graphItem("N!1", "v.txt", "R");
  const Told here{"v.txt", ours};
  // The second name of the series: when "v.txt" can't be used, "v 1.txt" is tried next.
  const Told next{"v 1.txt", ours};
  struct Case {
    const char* what;
    std::optional<NewFileClaim> earlier;
    std::vector<std::pair<int, Json>> replies;
    // Compared in full and in order, so a needless lookup or a missing guard fails the case.
    std::vector<std::string> sent;
    // Lookups are not announced, only requests that may make the file. The list is empty where the
    // lookup alone settles the case.
    std::vector<Told> told;
    std::string result;
  };
  // In the case of the file that changed after the lookup, the GET finds a claimed digest, the
  // guarded PUT is announced under "v.txt" and refused with 412, and the upload moves on to "v
  // 1.txt", announced again. The caller thus hears of two names although one file is made.
  const Case cases[] = {
      {"no claim, the name taken", std::nullopt, {{409, taken}, {201, made}}, {create, createNext}, {here, next}, "N!1"},
      {"the claimed name empty", claim, {{404, missing}, {201, made}}, {lookUp, create}, {here}, "N!1"},
      {"the claimed name holding a claimed digest", claim, {{200, occupant(claimed)}, {200, made}}, {lookUp, replace},
       {here}, "N!1"},
      {"the claimed name holding these bytes, which no attempt sent", claim,
       {{200, occupant(ours.value)}, {201, made}}, {lookUp, createNext}, {next}, "N!1"},
      {"the claimed name holding these bytes already, as an attempt sent them",
       NewFileClaim{.name = "v.txt", .hashes = {{HashAlgorithm::quickXor, claimed}, ours}},
       {{200, occupant(ours.value)}}, {lookUp}, {}, "V!1"},
      {"the claimed name holding bytes no attempt sent", claim,
       {{200, occupant(FakeGraph::quickXorHash("other"))}, {201, made}}, {lookUp, createNext}, {next}, "N!1"},
      {"a claimed digest under the name in other letters", claim, {{200, occupant(claimed, "V.txt")}, {201, made}},
       {lookUp, createNext}, {next}, "N!1"},
      {"the claimed file changed since it was looked at", claim,
       {{200, occupant(claimed)}, {412, changed}, {201, made}}, {lookUp, replace, createNext}, {here, next}, "N!1"},
      {"a later name of the series claimed: looked at before anything is sent",
       NewFileClaim{.name = "v 1.txt", .hashes = {ours}}, {{200, occupant(ours.value, "v 1.txt")}},
       {"GET " + graph("/me/drive/root:/v%201.txt:")}, {}, "V!1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = transport_->requestCount();
    // The replies have to be queued in the order of the expected requests, since each request
    // takes the next one.
    for (const auto& [status, body] : c.replies) replyJson(body, status);
    std::vector<Told> told;
    const CloudItem item = provider_.uploadNewFile(
        path, "v.txt", provider_.rootFolder(), std::nullopt, c.earlier,
        [&](const std::string& name, const std::optional<ContentHash>& digest) { told.push_back({name, digest}); }, {});
    EXPECT_EQ(item.remoteID, c.result);
    std::vector<std::string> sent;
    for (size_t i = before; i < transport_->requestCount(); ++i) sent.push_back(described(transport_->request(i)));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(told, c.told);
    // A reply left over would mean that a step was skipped, and it would answer the first request
    // of the next case.
    EXPECT_EQ(transport_->pendingSteps(), 0u);
  }
}

// A new file's session is hashed as its fragments are read, and its caller told just before the last
// fragment, the one that makes the file.
TEST_F(OneDriveContentTest, ANewFilesSessionIsToldItsDigestBeforeTheLastFragment) {
  serveUploads();
  const auto path = dir_ / "staged";
  const std::string content = patterned(257, 7);
  writeFileAtomically(path, content);
  // The request count is taken inside the callback, because the finished log can't show when the
  // caller was told.
  std::vector<std::pair<Told, size_t>> told;  // with the requests sent by then
  small_.uploadNewFile(
      path, "big.bin", small_.rootFolder(), std::nullopt, std::nullopt,
      [&](const std::string& name, const std::optional<ContentHash>& digest) {
        told.push_back({{name, digest}, transport_->requestCount()});
      },
      {});
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, (Told{"big.bin", ContentHash{HashAlgorithm::quickXor, FakeGraph::quickXorHash(content)}}));
  EXPECT_EQ(told[0].second, 3u) << "the session and two of its three fragments";
  // The fragment 256-256 is sent only after the callback, which leaves the caller time to note the
  // digest before the file can exist.
  EXPECT_EQ(transport_->requestCount(), 4u);
  EXPECT_EQ(Json::parse(transport_->request(0).body), (Json{{"item", {{"@microsoft.graph.conflictBehavior", "fail"}}}}));
}

// The file a claim names is found at its name and carries its eTag as its revision; a replacement or
// deletion of it then holds only while the eTag does, and a refusal is a conflict.
TEST_F(OneDriveContentTest, AClaimedFileIsWrittenAndDeletedOnlyAsItWasLookedAt) {
  const std::string hash = FakeGraph::quickXorHash("hello");
  const NewFileClaim claim{.name = "v.txt", .hashes = {{HashAlgorithm::quickXor, hash}}};
  replyJson(occupant(hash));
  // Inside a folder the name is looked up relative to the folder's id, here F!2, where the root
  // has its own path.
  const std::optional<CloudItem> found = provider_.claimedFile(oneDriveItem("F!2", "Folder", true), claim);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->revision, "\"{V!1},2\"");
  EXPECT_EQ(transport_->request(0).url, graph("/me/drive/items/F!2:/v.txt:"));
  // A file with the right name but a digest the claim doesn't list is not the claimed one. The
  // result is empty, just as for the 404 after it, which is no error here.
  replyJson(occupant(FakeGraph::quickXorHash("other")));
  EXPECT_EQ(provider_.claimedFile(provider_.rootFolder(), claim), std::nullopt);
  replyJson({{"error", {{"code", "itemNotFound"}, {"message", "none"}}}}, 404);
  EXPECT_EQ(provider_.claimedFile(provider_.rootFolder(), claim), std::nullopt);

  serveUploads();
  // Counted from here, request 0 is the guarded PUT, 1 the guarded session, 2 its fragment, 3 the
  // unguarded PUT, 4 the guarded deletion and 5 the unguarded one.
  const size_t before = transport_->requestCount();
  small_.replaceContents(*found, fileOf(10), {});
  small_.replaceContents(*found, fileOf(101), {});  // a session: its fragment is the next request
  // This item wasn't found through a claim and brings no eTag, so its request goes out without a
  // condition.
  small_.replaceContents(oneDriveItem("V!1", "v.txt"), fileOf(10), {});
  // Needed because the handler would answer this deletion with an item and a 201.
  transport_->reply(204);
  small_.deleteIfUnchanged(*found);
  transport_->reply(204);
  small_.deleteIfUnchanged(oneDriveItem("V!1", "v.txt"));
  const std::string guard = " if \"{V!1},2\"";
  const std::string replace = "PUT " + graph("/me/drive/items/V!1/content?%40microsoft.graph.conflictBehavior=replace");
  EXPECT_EQ(described(transport_->request(before)), replace + guard);
  // For a session the condition goes on the request that creates it.
  EXPECT_EQ(described(transport_->request(before + 1)), "POST " + graph("/me/drive/items/V!1/createUploadSession") + guard);
  EXPECT_EQ(described(transport_->request(before + 3)), replace);
  EXPECT_EQ(described(transport_->request(before + 4)), "DELETE " + graph("/me/drive/items/V!1") + guard);
  EXPECT_EQ(described(transport_->request(before + 5)), "DELETE " + graph("/me/drive/items/V!1"));

  // The service refuses with 412 when the eTag no longer matches, and the caller must see a
  // conflict to tell this from other failures.
  transport_->reply(412, R"({"error":{"code":"resourceModified","message":"ETag does not match"}})");
  EXPECT_EQ(cloudErrorOf([&] { small_.deleteIfUnchanged(*found); })->kind(), CloudError::Case::conflict);
}

// What each attempt notes is the quickXorHash as the service reports it: Base64, letter case and
// all, so that it equals the file's hash at the service exactly. No request is sent for it.
TEST_F(OneDriveContentTest, AnAttemptIsNotedByItsQuickXorHashAsTheServiceWritesIt) {
  // Each call rewrites the same file, so the hash has to be read from the contents every time.
  const auto noted = [&](const std::string& bytes) {
    const auto path = dir_ / "staged";
    writeFileAtomically(path, bytes);
    return provider_.newFileAttemptHash(path);
  };
  // Written out instead of taken from FakeGraph, so that a mistake shared by the provider and the
  // fake would still show.
  EXPECT_EQ(noted("hello world"), (ContentHash{HashAlgorithm::quickXor, "aCgDG9jwBhDc4Q1yawMZAAAAAAA="}));
  EXPECT_EQ(noted(""), (ContentHash{HashAlgorithm::quickXor, "AAAAAAAAAAAAAAAAAAAAAAAAAAA="}));
  const std::string longer = patterned(300'000, 5);
  EXPECT_EQ(noted(longer), (ContentHash{HashAlgorithm::quickXor, FakeGraph::quickXorHash(longer)}));
  // An empty file has a hash of its own, as above, so no result at all is left to mean that the
  // file couldn't be read.
  EXPECT_EQ(provider_.newFileAttemptHash(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(transport_->requestCount(), 0u);
}

TEST_F(OneDriveContentTest, UploadNamesAreEncodedAsOneSegment) {
  serveUploads();
  // The slash becomes %2F and the question mark %3F. Left as they are, the first would split the
  // name into two path segments and the second would start the query.
  provider_.upload(fileOf(3), "my report/v2?.txt", oneDriveItem("F!2", "Folder", true), {});
  EXPECT_EQ(transport_->request(0).url,
            graph("/me/drive/items/F!2:/my%20report%2Fv2%3F.txt:/content?%40microsoft.graph.conflictBehavior=rename"));
}

TEST_F(OneDriveContentTest, ASimpleUploadWhoseReplyIsNoItemFails) {
  // The reply has an id but no name, so it can't be turned into an item; a 201 alone is not taken
  // as success.
  replyJson({{"id", "N!1"}}, 201);
  EXPECT_EQ(cloudErrorOf([&] { provider_.upload(fileOf(3), "a", provider_.rootFolder(), {}); }),
            CloudError::invalidResponse("Upload finished but the file metadata couldn't be read."));
}

// How a session upload ends when something goes wrong, and whether the session is discarded.
TEST_F(OneDriveContentTest, SessionFailureTable) {
  struct Case {
    const char* what;
    // Gets the file as well, so that a step can alter it between the creation of the session and
    // the reading of the contents.
    std::function<void(ScriptedTransport&, const std::filesystem::path&)> script;
    // Takes the upload as a function because one case ends in a std::system_error, which a
    // comparison of cloud errors can't express.
    std::function<void(const std::function<void()>&)> expectError;
    int deletes;
    int puts;
  };
  // The expected error is copied into the returned function, which runs only later, in the loop.
  const auto expectCloudError = [](CloudError expected) {
    return [expected](const std::function<void()>& run) { EXPECT_EQ(cloudErrorOf(run), expected); };
  };
  const CloudError sizeChanged = CloudError::invalidResponse("The file changed size while uploading.");
  const auto session = [](const std::string& url) { return ScriptedReply::json(200, Json{{"uploadUrl", url}}.dump()); };
  const Case cases[] = {
      {"upload URL that may not be fetched",
       [&](ScriptedTransport& t, const auto&) { t.reply(session("http://upload.example/up/1")); },
       expectCloudError(CloudError::invalidResponse("Invalid upload session.")), 0, 0},
      {"file shrinks before it is read",
       [&](ScriptedTransport& t, const auto& file) {
         // The change runs while the session request is being answered, after the upload was begun
         // for 101 bytes and before any of them is sent.
         t.reply(session(kUploadURL), [file](const SentRequest&) { std::filesystem::resize_file(file, 0); });
       },
       expectCloudError(sizeChanged), 0, 0},
      {"file grows before it is read",
       [&](ScriptedTransport& t, const auto& file) {
         // 120 bytes still fit one 128-byte fragment, so the growth shows in the first read. No
         // fragment is sent, and the session is discarded.
         t.reply(session(kUploadURL),
                             [file](const SentRequest&) { std::filesystem::resize_file(file, 120); });
         t.reply(204);
       },
       expectCloudError(sizeChanged), 1, 0},
      {"file gone before it is opened",
       [&](ScriptedTransport& t, const auto& file) {
         // The failure to open the file passes through as the system error it is, not wrapped in a
         // cloud error.
         t.reply(session(kUploadURL), [file](const SentRequest&) { std::filesystem::remove(file); });
       },
       [](const std::function<void()>& run) { EXPECT_THROW(run(), std::system_error); }, 0, 0},
      {"fragment refused",
       [&](ScriptedTransport& t, const auto&) {
         t.reply(session(kUploadURL));
         // The service's own error has to survive: the discard that follows is answered with 204
         // and must not replace it.
         t.reply(ScriptedReply::json(500, R"({"error": {"code": "generalException", "message": "x"}})"));
         t.reply(204);
       },
       expectCloudError(CloudError::http(500, "x")), 1, 1},
      {"final reply is no item",
       [&](ScriptedTransport& t, const auto&) {
         t.reply(session(kUploadURL));
         t.reply(ScriptedReply::json(201, R"({"id": "N!1"})"));
         t.reply(500);  // the discard's own outcome does not matter
       },
       expectCloudError(CloudError::invalidResponse("Upload finished but the file metadata couldn't be read.")), 1, 1},
      {"all bytes sent without a final reply",
       [&](ScriptedTransport& t, const auto&) {
         t.reply(session(kUploadURL));
         // The only fragment covered bytes 0 to 100, yet the service asks for more from 101.
         // Nothing is left to send, so the upload ends with the size error instead of waiting.
         t.reply(ScriptedReply::json(202, R"({"nextExpectedRanges": ["101-"]})"));
       },
       expectCloudError(sizeChanged), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = transport_->requestCount();
    // One byte over the small provider's limit: the smallest file that needs a session, sent in a
    // single fragment.
    const auto file = fileOf(101);
    c.script(*transport_, file);
    c.expectError([&] { small_.upload(file, "big.bin", small_.rootFolder(), {}); });
    int deletes = 0;
    int puts = 0;
    const auto all = transport_->requests();
    for (size_t i = before; i < all.size(); ++i) {
      // Leaves out the request that creates the session, which goes to Graph and does carry the
      // token.
      if (all[i].url != kUploadURL) continue;
      deletes += all[i].method == "DELETE";
      puts += all[i].method == "PUT";
      EXPECT_FALSE(all[i].header("Authorization"));
    }
    EXPECT_EQ(deletes, c.deletes);
    EXPECT_EQ(puts, c.puts);
    // Shows that each scripted step was reached, including the reply meant for the discard.
    EXPECT_EQ(transport_->pendingSteps(), 0u);
  }
}

// Cancelling between fragments ends the session on the service although the task is cancelled.
TEST_F(OneDriveContentTest, CancellingBetweenFragmentsDiscardsTheSession) {
  // The two replies queued below come first; the handler is there for the DELETE that follows the
  // cancellation.
  serveUploads();
  std::stop_source stop;
  transport_->reply(ScriptedReply::json(200, Json{{"uploadUrl", kUploadURL}}.dump()));
  // The stop is requested while the first fragment is being answered, so the upload can notice it
  // only before the second.
  transport_->reply(ScriptedReply::json(202, R"({"nextExpectedRanges": ["128-"]})"),
                    [&](const SentRequest&) { stop.request_stop(); });
  {
    // upload takes no stop token as an argument; it learns of the cancellation through this scope.
    const TaskScope scope(stop.get_token());
    EXPECT_THROW(small_.upload(fileOf(200), "big.bin", small_.rootFolder(), {}), CancellationError);
  }
  // 200 bytes would take two fragments, 0-127 and 128-199. Only the first may be sent.
  EXPECT_EQ(requestsTo(kUploadURL, "PUT").size(), 1u);
  const auto deletes = requestsTo(kUploadURL, "DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_FALSE(deletes[0].header("Authorization"));
}

TEST_F(OneDriveContentTest, DownloadLinkLookups) {
  struct Case {
    const char* what;
    std::vector<Json> replies;
    // Each case sets either the link or the error, and the loop chooses its checks by whether
    // there is a link.
    std::optional<std::string> link;
    std::optional<std::string> error;
  };
  // The first lookup asks for a few fields only. If it brings no usable link, the full item is
  // fetched once more, even for a package. A plain http link counts as none, so that case goes on
  // to the second lookup as well.
  const Case cases[] = {
      {"graph link", {Json{{"@microsoft.graph.downloadUrl", "https://dl.example/1"}}}, "https://dl.example/1", {}},
      {"legacy link", {Json{{"@content.downloadUrl", "https://dl.example/2"}}}, "https://dl.example/2", {}},
      {"link only in the full item", {Json{{"id", "A!5"}}, Json{{"@microsoft.graph.downloadUrl", "https://dl.example/3"}}},
       "https://dl.example/3", {}},
      {"link that may not be fetched, then none",
       {Json{{"@microsoft.graph.downloadUrl", "http://dl.example/plain"}}, Json{{"id", "A!5"}}}, {},
       "OneDrive didn't provide a download link for \u201Ca.one\u201D. Try again, or open it on the web."},
      {"package", {Json{{"id", "A!5"}, {"package", {{"type", "oneNote"}}}}, Json{{"id", "A!5"}}}, {},
       "\u201Ca.one\u201D is a OneNote notebook or other OneDrive package, which can only be opened on the web."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = transport_->requestCount();
    for (const auto& reply : c.replies) replyJson(reply);
    const CloudItem item = oneDriveItem("A!5", "a.one");
    if (c.link) {
      EXPECT_EQ(provider_.downloadURL(item), *c.link);
    } else {
      EXPECT_EQ(cloudErrorOf([&] { provider_.downloadURL(item); }), CloudError::unsupported(*c.error));
      // contentLocation does its own lookups, so the same replies are queued a second time.
      for (const auto& reply : c.replies) replyJson(reply);
      EXPECT_EQ(cloudErrorOf([&] { provider_.contentLocation(item); }), CloudError::unsupported(*c.error));
    }
    const auto all = transport_->requests();
    // A minimum and not an exact number, since the failing cases have made their lookups twice by
    // now.
    ASSERT_GE(all.size(), before + c.replies.size());
    EXPECT_EQ(all[before].url, graph("/me/drive/items/A!5?%24select=id%2Cpackage%2C%40microsoft.graph.downloadUrl"));
    if (c.replies.size() > 1) {
      EXPECT_EQ(all[before + 1].url, graph("/me/drive/items/A!5"));
    }
    EXPECT_EQ(transport_->pendingSteps(), 0u);
  }
}

TEST_F(OneDriveContentTest, ContentLocationIsUnauthorisedAndTrustedFor45Minutes) {
  replyJson({{"@microsoft.graph.downloadUrl", "https://dl.example/1"}});
  const auto location = provider_.contentLocation(oneDriveItem("A!5", "a.txt"));
  // 2700 seconds are the 45 minutes. The time comes from the test's clock, which allows an exact
  // comparison.
  EXPECT_EQ(location, (ContentLocation{"https://dl.example/1", false, clock_->now().addingSeconds(2700)}));
  const auto fetcher = provider_.rangeFetcher();
  // The fetcher works with the provider's own HTTP client and link cache rather than with a set of
  // its own.
  EXPECT_EQ(fetcher.http, provider_.http());
  EXPECT_EQ(fetcher.cache, provider_.linkCache());
}

TEST_F(OneDriveContentTest, DownloadWritesAFreeNameWithoutTheToken) {
  // A folder is refused before its link is looked up, hence no request at all.
  EXPECT_EQ(cloudErrorOf([&] { provider_.download(oneDriveItem("F!1", "F", true), dir_.path(), false, {}); }),
            CloudError::unsupported("Folders are downloaded item by item."));
  EXPECT_EQ(transport_->requestCount(), 0u);

  writeFileAtomically(dir_ / "a.txt", "old");
  // A download takes two replies, first the link and then the bytes.
  replyJson({{"@microsoft.graph.downloadUrl", "https://dl.example/1"}});
  transport_->reply(200, "new bytes");
  std::vector<double> progress;
  const auto written =
      provider_.download(oneDriveItem("A!5", "a.txt"), dir_.path(), true, [&](double f) { progress.push_back(f); });
  // The name a.txt is taken, so the number goes before the extension and starts at 2; the older
  // file keeps its contents.
  EXPECT_EQ(written, dir_ / "a 2.txt");
  EXPECT_EQ(readFileIfExists(written), "new bytes");
  EXPECT_EQ(readFileIfExists(dir_ / "a.txt"), "old");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  const SentRequest get = transport_->request(1);
  EXPECT_EQ(get.url, "https://dl.example/1");
  EXPECT_FALSE(get.header("Authorization"));
  EXPECT_EQ(get.deadlineSeconds, 0);

  // A file that takes the name while the bytes arrive is kept; the download moves on to a free name.
  replyJson({{"@microsoft.graph.downloadUrl", "https://dl.example/1"}});
  // At this point a.txt and "a 2.txt" exist, so "a 3.txt" is free until this step writes it. The
  // name therefore has to be claimed when the finished file is put in place, without overwriting;
  // a check made before the transfer would be out of date.
  transport_->reply(ScriptedReply{200, {}, "late bytes"},
                    [&](const SentRequest&) { writeFileAtomically(dir_ / "a 3.txt", "saved meanwhile"); });
  const auto late = provider_.download(oneDriveItem("A!5", "a.txt"), dir_.path(), false, {});
  EXPECT_EQ(late, dir_ / "a 4.txt");
  EXPECT_EQ(readFileIfExists(late), "late bytes");
  EXPECT_EQ(readFileIfExists(dir_ / "a 3.txt"), "saved meanwhile");

  // A link that stopped working answers with whatever status; the mapping decides (401 included).
  replyJson({{"@microsoft.graph.downloadUrl", "https://dl.example/2"}});
  transport_->reply(401, "");
  EXPECT_EQ(cloudErrorOf([&] { provider_.download(oneDriveItem("A!5", "a.txt"), dir_.path(), false, {}); }),
            CloudError::http(401, ""));
  // Nothing but the three published files is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 4);
}

}  // namespace
}  // namespace qm::testing
