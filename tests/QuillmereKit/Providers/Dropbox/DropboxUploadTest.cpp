// Wire-level tests of Dropbox uploads: the commit arguments, the choice between one request and an
// upload session, and the session's chunks, offsets, progress and failures.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stop_token>
#include <variant>

#include "Platform/FileIO.h"
#include "Platform/Task.h"
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"
#include "tests/QuillmereKit/Providers/Dropbox/DropboxTestSupport.h"
#include "tests/support/TestData.h"

namespace qm::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kFileReply =
    R"({"id":"id:up","name":"a.txt","path_display":"/a.txt","size":1,"content_hash":"AB"})";

std::string bytes(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// One request of a session as it went out: route, the header argument, and the chunk.
struct Sent {
  std::string route;
  Json argument;
  std::string body;
};

std::vector<Sent> sessionRequests(const ScriptedTransport& transport) {
  std::vector<Sent> out;
  for (const auto& request : transport.requests()) {
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    out.push_back({request.url.substr(std::string("https://content.dropboxapi.com/2/").size()),
                   parseJson(request.header("Dropbox-API-Arg").value_or("null")), request.body});
  }
  return out;
}

// Replies to a session: a session id for the start, null for appends, a file for the finish.
void answerSessions(ScriptedTransport& transport) {
  transport.setHandler([](const SentRequest& request) {
    if (request.url.ends_with("/start")) return ScriptedReply::json(200, R"({"session_id":"S1"})");
    if (request.url.ends_with("/append_v2")) return ScriptedReply::json(200, "null");
    return ScriptedReply::json(200, kFileReply);
  });
}

class DropboxUploadTest : public ScriptedDropbox {
 protected:
  std::filesystem::path file(const std::string& contents) {
    const auto path = dir_ / "upload.bin";
    writeFileAtomically(path, contents);
    return path;
  }
  TempDir dir_;
};

TEST_F(DropboxUploadTest, OneRequestCarriesTheCommitArgumentsAndTheWholeFile) {
  const auto path = file("hello");
  struct Case {
    std::function<CloudItem(DropboxProvider&, const FractionProgress&)> call;
    std::string argument;
  };
  const CloudItem docs = dropboxItem("id:docs", "/Docs", true);
  const Case cases[] = {
      {[&](auto& p, auto& progress) { return p.upload(path, "a.txt", p.rootFolder(), progress); },
       R"({"autorename":true,"mode":"add","mute":false,"path":"\/a.txt"})"},
      {[&](auto& p, auto& progress) { return p.upload(path, "é.txt", docs, progress); },
       R"({"autorename":true,"mode":"add","mute":false,"path":"\/Docs\/\u00e9.txt"})"},
      {[&](auto& p, auto& progress) { return p.replaceContents(dropboxItem("id:a", "/Docs/a.txt"), path, progress); },
       R"({"autorename":false,"mode":"overwrite","mute":false,"path":"\/Docs\/a.txt"})"},
      // With its revision known, the write lands only on that very file.
      {[&](auto& p, auto& progress) {
         CloudItem known = dropboxItem("id:a", "/Docs/a.txt");
         known.revision = "015f8a3c2b0e1d4";
         return p.replaceContents(known, path, progress);
       },
       R"({"autorename":false,"mode":{".tag":"update","update":"015f8a3c2b0e1d4"},"mute":false,"path":"\/Docs\/a.txt"})"},
  };
  for (const auto& c : cases) {
    transport_->reply(200, kFileReply);
    std::vector<double> fractions;
    const CloudItem item = c.call(provider_, [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(item.remoteID, "id:up");
    EXPECT_EQ(item.hashes.at(0).value, "ab");
    EXPECT_EQ(fractions.back(), 1.0);
    const auto sent = transport_->request(transport_->requestCount() - 1);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, std::string(kContent) + "files/upload");
    EXPECT_EQ(sent.header("Dropbox-API-Arg"), c.argument);
    EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(sent.bodyFromFile);
    EXPECT_EQ(sent.body, "hello");
    EXPECT_EQ(sent.idleTimeoutSeconds, 60);
    EXPECT_EQ(sent.deadlineSeconds, 0) << "a file's contents have no overall deadline";
  }
}

TEST_F(DropboxUploadTest, UnreadableUploadRepliesAndRefusalsFail) {
  const auto path = file("x");
  const CloudError unreadable = CloudError::invalidResponse("Upload finished but the file metadata couldn't be read.");
  for (const char* reply : {"", R"({"name":"a.txt"})", R"({".tag":"deleted","id":"id:1","name":"a"})"}) {
    transport_->reply(200, reply);
    EXPECT_EQ(cloudErrorOf([&] { provider_.upload(path, "a.txt", provider_.rootFolder(), {}); }), unreadable) << reply;
  }
  transport_->reply(409, R"({"error_summary":"path/insufficient_space/..","error":{}})");
  EXPECT_EQ(cloudErrorOf([&] { provider_.upload(path, "a.txt", provider_.rootFolder(), {}); }),
            CloudError::quotaExceeded());
}

// What a new file's upload tells its caller before each request that may make the file: the name
// sent and the content_hash of the bytes sent.
struct Told {
  std::string name;
  std::optional<ContentHash> digest;
  bool operator==(const Told&) const = default;
};

// A new file goes only to a name that holds nothing ("strict_conflict": not even where the same bytes
// are); at the name an earlier attempt claims, the file there is looked at first, and it is this file
// only when it holds bytes the claim names (never for holding the bytes about to be sent), then left as
// it is when it holds these bytes already, else written at the revision seen.
TEST_F(DropboxUploadTest, ANewFileTakesOnlyAFreeNameOrTheFileItsClaimNames) {
  const auto path = file("hello");
  const ContentHash ours = ContentHash::make(HashAlgorithm::dropboxContentHash, FakeDropbox::contentHash("hello"));
  const std::string conflict =
      R"({"error_summary":"path/conflict/file/..","error":{".tag":"path","reason":{".tag":"conflict"}}})";
  const std::string notFound = R"({"error_summary":"path/not_found/..","error":{}})";
  const std::string earlier = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  const auto atTheName = [](const std::string& hash, const std::string& name = "v.txt") {
    return Json{{".tag", "file"}, {"id", "id:v"}, {"name", name},     {"path_display", "/" + name},
                {"rev", "015f1"}, {"size", 5},    {"content_hash", hash}}
        .dump();
  };
  const auto commit = [](const std::string& path, const Json& mode) {
    return Json{{"autorename", false}, {"mode", mode}, {"mute", false}, {"path", path}, {"strict_conflict", true}};
  };
  const Json add = commit("/v.txt", "add");
  const Json addNext = commit("/v (2).txt", "add");
  const Json update = commit("/v.txt", {{".tag", "update"}, {"update", "015f1"}});
  const Json lookUp = {{"path", "/v.txt"}};
  const NewFileClaim claim{.name = "v.txt", .hashes = {ContentHash::make(HashAlgorithm::dropboxContentHash, earlier)}};
  const Told here{"v.txt", ours};
  const Told next{"v (2).txt", ours};
  struct Case {
    const char* what;
    std::optional<NewFileClaim> earlier;
    std::vector<std::pair<int, std::string>> replies;
    std::vector<Json> sent;  // upload arguments, or get_metadata's body
    std::vector<Told> told;
    std::string result;
  };
  const Case cases[] = {
      {"no claim, the name taken", std::nullopt, {{409, conflict}, {200, kFileReply}}, {add, addNext}, {here, next},
       "id:up"},
      {"the claimed name empty", claim, {{409, notFound}, {200, kFileReply}}, {lookUp, add}, {here}, "id:up"},
      {"the claimed name holding a claimed digest, reported in capitals",
       claim,
       {{200, atTheName("5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03")}, {200, kFileReply}},
       {lookUp, update},
       {here},
       "id:up"},
      {"the claimed name holding these bytes, which no attempt sent",
       claim,
       {{200, atTheName(ours.value)}, {200, kFileReply}},
       {lookUp, addNext},
       {next},
       "id:up"},
      {"the claimed name holding these bytes already, as an attempt sent them",
       NewFileClaim{.name = "v.txt", .hashes = {claim.hashes.front(), ours}},
       {{200, atTheName(ours.value)}},
       {lookUp},
       {},
       "id:v"},
      {"the claimed name holding bytes no attempt sent",
       claim,
       {{200, atTheName(std::string(64, 'e'))}, {200, kFileReply}},
       {lookUp, addNext},
       {next},
       "id:up"},
      {"the claimed file changed since it was looked at",
       claim,
       {{200, atTheName(earlier)}, {409, conflict}, {200, kFileReply}},
       {lookUp, update, addNext},
       {here, next},
       "id:up"},
      {"the claimed name taken after it was looked at, by the earlier attempt landing late",
       claim,
       {{409, notFound}, {409, conflict}, {200, atTheName(earlier)}, {200, kFileReply}},
       {lookUp, add, lookUp, update},
       {here, here},
       "id:up"},
      {"a later name of the series claimed: looked at before anything is sent",
       NewFileClaim{.name = "v (2).txt", .hashes = {ours}},
       {{200, atTheName(ours.value, "v (2).txt")}},
       {Json{{"path", "/v (2).txt"}}},
       {},
       "id:v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = transport_->requestCount();
    for (const auto& [status, body] : c.replies) transport_->reply(status, body);
    std::vector<Told> told;
    const CloudItem made = provider_.uploadNewFile(
        path, "v.txt", provider_.rootFolder(), std::nullopt, c.earlier,
        [&](const std::string& name, const std::optional<ContentHash>& digest) { told.push_back({name, digest}); }, {});
    EXPECT_EQ(made.remoteID, c.result);
    std::vector<Json> sent;
    for (std::size_t i = before; i < transport_->requestCount(); ++i) {
      const auto request = transport_->request(i);
      sent.push_back(request.url == std::string(kAPI) + "files/get_metadata"
                         ? parseJson(request.body)
                         : parseJson(request.header("Dropbox-API-Arg").value_or("null")));
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(transport_->pendingSteps(), 0u);
  }
}

// A caller that cannot keep its claim ends the attempt before the request goes out whole.
TEST_F(DropboxUploadTest, ANewFileIsNotSentWhenItsCallerCannotKeepItsClaim) {
  const auto refuse = [](const std::string&, const std::optional<ContentHash>&) {
    throw std::runtime_error("disk full");
  };
  EXPECT_THROW(provider_.uploadNewFile(file("hello"), "v.txt", provider_.rootFolder(), std::nullopt, std::nullopt,
                                       refuse, {}),
               std::runtime_error);
  EXPECT_EQ(transport_->requestCount(), 0u);
}

// What each attempt notes is the service's content_hash of its bytes, 4 MiB block by block (the
// published vectors, and the blocks' edges), without a request.
TEST_F(DropboxUploadTest, AnAttemptIsNotedByItsContentHash) {
  constexpr std::size_t kBlock = 4 * 1024 * 1024;
  const auto noted = [&](const std::string& bytes) {
    return provider_.newFileAttemptHash(file(bytes)).value_or(ContentHash{}).value;
  };
  EXPECT_EQ(noted(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(noted("hello world"), "bc62d4b80d9e36da29c16c5d4d9f11731f36052c72401a76c23c0fb5a9b74423");
  EXPECT_EQ(noted(patterned(kBlock + 1, 0)), "4cbe6c3801a7708e3067f989a7fee908c87623876241605499202eb794a83c29");
  for (const std::size_t size : {kBlock - 1, kBlock, 2 * kBlock}) {
    const std::string bytes = patterned(size, 3);
    EXPECT_EQ(noted(bytes), FakeDropbox::contentHash(bytes)) << size;
  }
  EXPECT_EQ(provider_.newFileAttemptHash(file("x"))->algorithm, HashAlgorithm::dropboxContentHash);
  EXPECT_EQ(provider_.newFileAttemptHash(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(transport_->requestCount(), 0u);
}

// Records what each session request carried without keeping the chunks: the real limits move 128 MiB.
class SizeRecordingTransport : public HttpTransport {
 public:
  struct Request {
    std::string url;
    Json argument;
    std::size_t bodySize = 0;
  };

  HttpResponse send(const HttpRequest& request, const TransferOptions&) override {
    const auto* body = std::get_if<std::string>(&request.body);
    requests.push_back(
        {request.url, parseJson(request.headers.value("Dropbox-API-Arg").value_or("null")), body ? body->size() : 0});
    std::string reply = request.url.ends_with("/start")       ? R"({"session_id":"S1"})"
                        : request.url.ends_with("/append_v2") ? "null"
                                                              : kFileReply;
    return HttpResponse{.status = 200, .body = std::move(reply), .url = request.url};
  }

  std::vector<Request> requests;
};

TEST_F(DropboxUploadTest, TheRealLimitsSendOneByteOverInASessionOf17Requests) {
  // A sparse file: 128 MiB and one byte, without writing them.
  const auto path = dir_ / "big.bin";
  {
    const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), DropboxProvider::kLargestSingleUpload + 1), 0);
  }
  const auto transport = std::make_shared<SizeRecordingTransport>();
  DropboxProvider provider(dropboxAccount(), tokens_, {.transport = transport, .sleeper = sleeper_, .clock = clock_});
  provider.upload(path, "big.bin", provider.rootFolder(), {});

  const auto& sent = transport->requests;
  ASSERT_EQ(sent.size(), 17u);
  EXPECT_EQ(sent[0].url, std::string(kContent) + "files/upload_session/start");
  EXPECT_EQ(sent[0].argument, Json({{"close", false}}));
  EXPECT_EQ(sent[0].bodySize, 8'388'608u);
  for (int i = 1; i <= 15; ++i) {
    EXPECT_EQ(sent[i].url, std::string(kContent) + "files/upload_session/append_v2");
    EXPECT_EQ(sent[i].argument["cursor"]["offset"], std::int64_t{8'388'608} * i);
    EXPECT_EQ(sent[i].bodySize, 8'388'608u);
  }
  EXPECT_EQ(sent[16].url, std::string(kContent) + "files/upload_session/finish");
  EXPECT_EQ(sent[16].argument["cursor"]["offset"], 134'217'728);
  EXPECT_EQ(sent[16].bodySize, 1u);
}

class DropboxSmallSessionTest : public ScriptedDropbox {
 protected:
  // A single request takes up to 16 bytes; sessions send chunks of 4.
  DropboxSmallSessionTest() : ScriptedDropbox(16, 4) {}

  std::filesystem::path file(const std::string& contents) {
    const auto path = dir_ / "upload.bin";
    writeFileAtomically(path, contents);
    return path;
  }
  TempDir dir_;
};

TEST_F(DropboxSmallSessionTest, SizesDecideBetweenOneRequestAndASession) {
  struct Case {
    std::size_t size;
    std::vector<std::string> routes;
    std::vector<std::int64_t> offsets;  // of appends and finish
    std::size_t lastChunk;
  };
  const Case cases[] = {
      {16, {"files/upload"}, {}, 16},  // the limit itself: one request
      {17, {"start", "append_v2", "append_v2", "append_v2", "finish"}, {4, 8, 12, 16}, 1},  // the limit plus one
      {24, {"start", "append_v2", "append_v2", "append_v2", "append_v2", "finish"}, {4, 8, 12, 16, 20}, 4},
      {25,
       {"start", "append_v2", "append_v2", "append_v2", "append_v2", "append_v2", "finish"},
       {4, 8, 12, 16, 20, 24},
       1},
  };
  const Json commit = Json{{"autorename", true}, {"mode", "add"}, {"mute", false}, {"path", "/a.bin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    transport_ = std::make_shared<ScriptedTransport>();
    DropboxProvider provider(dropboxAccount(), tokens_,
                             {.transport = transport_,
                              .sleeper = sleeper_,
                              .clock = clock_,
                              .largestSingleUpload = 16,
                              .uploadChunkSize = 4});
    answerSessions(*transport_);
    const std::string content = bytes(c.size);
    std::vector<double> fractions;
    provider.upload(file(content), "a.bin", provider.rootFolder(), [&](double f) { fractions.push_back(f); });

    const auto sent = sessionRequests(*transport_);
    ASSERT_EQ(sent.size(), c.routes.size());
    std::string uploaded;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(sent[i].route.ends_with(c.routes[i])) << sent[i].route;
      uploaded += sent[i].body;
      if (i > 0) {
        EXPECT_EQ(sent[i].argument["cursor"], Json({{"session_id", "S1"}, {"offset", c.offsets[i - 1]}}));
        EXPECT_EQ(sent[i].body.size(), i + 1 == sent.size() ? c.lastChunk : 4u);
      }
    }
    EXPECT_EQ(uploaded, content);
    if (sent.size() == 1) continue;
    EXPECT_EQ(sent[1].argument, Json({{"close", false}, {"cursor", {{"offset", 4}, {"session_id", "S1"}}}}));
    EXPECT_EQ(sent.back().argument["commit"], commit);
    // After each chunk: the share sent so far; 1.0 with the finish.
    std::vector<double> expected;
    for (std::int64_t offset = 4; offset < static_cast<std::int64_t>(c.size); offset += 4) {
      expected.push_back(static_cast<double>(offset) / static_cast<double>(c.size));
    }
    expected.push_back(1.0);
    EXPECT_THAT(fractions, ElementsAreArray(expected));
  }
}

// A new file's session is hashed as its chunks are read, and its caller told just before the finish,
// the one request that makes the file.
TEST_F(DropboxSmallSessionTest, ANewFilesSessionIsToldItsDigestBeforeTheFinish) {
  answerSessions(*transport_);
  const std::string content = bytes(17);
  std::vector<std::pair<std::optional<ContentHash>, std::size_t>> told;  // with the requests sent by then
  provider_.uploadNewFile(
      file(content), "a.bin", provider_.rootFolder(), std::nullopt, std::nullopt,
      [&](const std::string& name, const std::optional<ContentHash>& digest) {
        EXPECT_EQ(name, "a.bin");
        told.emplace_back(digest, transport_->requestCount());
      },
      {});
  const auto sent = sessionRequests(*transport_);
  ASSERT_EQ(sent.size(), 5u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, ContentHash::make(HashAlgorithm::dropboxContentHash, FakeDropbox::contentHash(content)));
  EXPECT_EQ(told[0].second, 4u);
  EXPECT_TRUE(sent[4].route.ends_with("finish"));
  EXPECT_EQ(sent[4].argument["commit"]["strict_conflict"], true);
}

TEST_F(DropboxSmallSessionTest, AStartWithoutSessionIDFails) {
  transport_->reply(200, R"({"id":"x"})");
  EXPECT_EQ(cloudErrorOf([&] { provider_.upload(file(bytes(20)), "a", provider_.rootFolder(), {}); }),
            CloudError::invalidResponse("Dropbox didn't start an upload session."));
  EXPECT_EQ(transport_->requestCount(), 1u);
}

TEST_F(DropboxSmallSessionTest, AFileThatShrinksFailsAndOneThatGrowsEndsAtTheFinish) {
  auto path = file(bytes(17));
  transport_->reply(ScriptedReply::json(200, R"({"session_id":"S1"})"),
                    [&](const SentRequest&) { std::filesystem::resize_file(path, 6); });
  transport_->reply(200, "null");
  EXPECT_EQ(cloudErrorOf([&] { provider_.upload(path, "a", provider_.rootFolder(), {}); }),
            CloudError::invalidResponse("The file changed size while uploading."));
  auto sent = sessionRequests(*transport_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body.size(), 2u);

  // Grown from 17 to 22 bytes during the upload: the chunk that passes 17 bytes finishes the session.
  transport_ = std::make_shared<ScriptedTransport>();
  DropboxProvider provider(
      dropboxAccount(), tokens_,
      {.transport = transport_, .sleeper = sleeper_, .clock = clock_, .largestSingleUpload = 16, .uploadChunkSize = 4});
  path = file(bytes(17));
  transport_->reply(ScriptedReply::json(200, R"({"session_id":"S1"})"),
                    [&](const SentRequest&) { std::ofstream(path, std::ios::app) << "vwxyz"; });
  answerSessions(*transport_);
  provider.upload(path, "a", provider.rootFolder(), {});
  sent = sessionRequests(*transport_);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(sent[4].route.ends_with("finish"));
  EXPECT_EQ(sent[4].argument["cursor"]["offset"], 16);
  EXPECT_EQ(sent[4].body.size(), 4u);
}

TEST_F(DropboxSmallSessionTest, CancellationStopsBeforeTheNextChunk) {
  std::stop_source stop;
  transport_->reply(ScriptedReply::json(200, R"({"session_id":"S1"})"));
  transport_->reply(ScriptedReply::json(200, "null"), [&](const SentRequest&) { stop.request_stop(); });
  {
    TaskScope scope(stop.get_token());
    EXPECT_THROW(provider_.upload(file(bytes(20)), "a", provider_.rootFolder(), {}), CancellationError);
  }
  EXPECT_EQ(transport_->requestCount(), 2u);
}

}  // namespace
}  // namespace qm::testing
