/*
 * Serves an in-memory drive in the shape of the Microsoft Graph API from three HTTP servers that
 * share one State and one mutex: one for the API, one for downloads, uploads and copy monitors,
 * and one that accepts both sets of paths. A request enters State::serve, which takes the lock,
 * picks up an injected fault and routes by path to a handler. Handlers and the public seeding
 * methods change the tree through the same helpers, which keep the child index, folder sizes,
 * quota total and change log in step. The log stores rendered snapshots, and the delta listing is
 * cut from it. Download links, upload sessions and monitors are entries under random tokens that a
 * later request brings back in its path.
 */
#include "QuillmereDemoCloud/Fakes/FakeGraph.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "Platform/Date.h"
#include "QuillmereDemoCloud/Fakes/FaultPlan.h"
#include "QuillmereDemoCloud/Fakes/ServeBytes.h"

namespace qm::testing {

namespace {

using Json = nlohmann::json;

// A fragment that does not end the file must have a length divisible by this; serveSession exempts
// the last one.
constexpr std::int64_t kFragmentMultiple = 327'680;     // 320 KiB
// An upper bound on one fragment's body, itself still accepted; a longer one is answered with 413.
constexpr std::int64_t kMaxFragment = 60 * 1024 * 1024;  // 60 MiB
// The simulated clock starts here and moves one second per recorded change, so dates in replies
// depend on the calls made and not on when they run.
constexpr double kStartUnixSeconds = 1'714'557'600;      // 2024-05-01T10:00:00Z

// The ranges are spelled out rather than left to isalnum, so the locale has no say, and bytes of
// 0x80 and up count as reserved and get escaped.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Encodes one path segment the way Graph writes its links and parent paths ("!" stays, as in ids).
std::string encodeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: with a negative char the shift below would give a negative index
  // into kHex.
  for (const unsigned char c : text) {
    if (isUnreserved(c) || c == '!') {
      out += static_cast<char>(c);
    } else {
      // Escapes byte by byte, so UTF-8 text needs no special case: a space becomes "%20" and the
      // two bytes C3 A9 become "%C3%A9". A slash becomes "%2F" and so cannot add a level to a
      // path.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Gives -1 for a character that is no hex digit, which is how percentDecode recognises a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a malformed escape is kept as it is.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the percent sign. In "%41" at index 0 the test is 2 < 3 and
    // passes; a trailing "%4" fails it and is copied as text.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's own step this passes the whole escape, so decoded output is not
        // scanned again: "%2541" gives "%41", not "A". A plus sign is left as it is.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Gives the form under which names are indexed and compared. The lambda takes unsigned char
// because std::tolower is undefined for negative values, which bytes of UTF-8 text can be where
// char is signed.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Keeps empty parts, so there is at least one: "" gives one empty part and "a//b" gives three.
// Callers rely on this, parseQuery to skip empty pairs and parseApiPath to refuse empty segments.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Each started group of three bytes takes four characters: a 20-byte hash needs 4 * ((20 + 2) / 3)
// = 28.
std::string base64(const unsigned char* data, size_t length) {
  std::string out(4 * ((length + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a terminating NUL that its result does not count. It lands on the
  // string's own terminator, so the buffer needs no extra byte.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
  out.resize(static_cast<size_t>(written));
  return out;
}

// Returns upper-case hex, 64 characters for the 32 bytes of a SHA-256 digest. The length that
// EVP_Digest reports bounds the loop, since the buffer is sized for the largest digest.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string isoDate(double unixSeconds) { return Date::fromUnixSeconds(unixSeconds).iso8601WholeSeconds(); }

// Supplies the code when an injected fault gives a status but no body of its own; handlers name
// their codes themselves. A status outside the list, such as 500, becomes "generalException".
std::string defaultErrorCode(int status) {
  switch (status) {
    case 400: return "invalidRequest";
    case 401: return "InvalidAuthenticationToken";
    case 403: return "accessDenied";
    case 404: return "itemNotFound";
    case 409: return "nameAlreadyExists";
    case 410: return "resyncRequired";
    case 413: return "requestTooLarge";
    case 416: return "invalidRange";
    case 429: return "TooManyRequests";
    case 503: return "serviceNotAvailable";
    case 507: return "quotaLimitReached";
    default: return "generalException";
  }
}

// The request id and date are constants, so equal errors have equal bytes. The inner code carries
// the finer reason, such as "fragmentOverlap", and is left out when there is none.
std::string errorBody(const std::string& code, const std::string& message, const std::string& innerCode = "") {
  Json inner = {{"request-id", "0a1b2c3d-fake"}, {"date", "2024-05-01T10:00:00"}};
  if (!innerCode.empty()) inner["code"] = innerCode;
  return Json{{"error", {{"code", code}, {"message", message}, {"innerError", inner}}}}.dump();
}

// Returns nothing, so a handler can refuse and leave in one statement with "return
// sendError(...)".
void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message,
               const std::string& innerCode = "") {
  res.status = status;
  res.set_content(errorBody(code, message, innerCode), "application/json");
}

// An If-Match that the item no longer matches.
void sendPreconditionFailed(httplib::Response& res) {
  sendError(res, 412, "resourceModified", "ETag does not match current item's value.");
}

// Text placed in the body must be valid UTF-8, because dump() throws on anything else.
void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The raw query of a target, decoded pair by pair.
std::map<std::string, std::string> parseQuery(std::string_view target) {
  std::map<std::string, std::string> query;
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  // The query is cut at "&" and "=" before anything is decoded, so an escaped separator stays
  // inside its value: "a=b%26c" gives "b&c" for "a". Names are decoded as well, which makes
  // "%24top" and "$top" the same key. When a name is repeated, the last value wins.
  for (const auto& pair : split(target.substr(mark + 1), '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      query[percentDecode(pair)] = "";
    } else {
      query[percentDecode(pair.substr(0, eq))] = percentDecode(pair.substr(eq + 1));
    }
  }
  return query;
}

// Keeps an absent parameter apart from an empty one. This matters for "$select": without it an
// item is returned whole, while "$select=" reduces it to its id.
std::optional<std::string> queryValue(const std::map<std::string, std::string>& query, const std::string& name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// The offset is the "$skiptoken" itself: the index of the page's first item in the full listing.
// The top is at least 1 once pagingOf has returned it.
struct Paging {
  int top;
  std::size_t offset;
};

// "$top" and "$skiptoken" of a listing; nothing, with the 400 already sent, when they are invalid.
std::optional<Paging> pagingOf(const std::map<std::string, std::string>& query, int defaultTop,
                               httplib::Response& res) {
  Paging paging{defaultTop, 0};
  // std::stoi and std::stoul throw on text without a number and on one too large for the type.
  // Both exceptions derive from std::exception, so both end in the same 400.
  try {
    if (auto value = queryValue(query, "$top")) paging.top = std::stoi(*value);
    if (auto value = queryValue(query, "$skiptoken")) paging.offset = std::stoul(*value);
  } catch (const std::exception&) {
    sendError(res, 400, "invalidRequest", "Invalid paging parameter.");
    return std::nullopt;
  }
  // With a top of 0 a page would hold nothing and its next link would carry the same offset, so a
  // client following links would never finish.
  if (paging.top < 1) {
    sendError(res, 400, "invalidRequest", "Invalid $top.");
    return std::nullopt;
  }
  return paging;
}

// Applied to names that arrive in requests; the seeding methods store theirs without it. The limit
// counts bytes, not characters. The empty test has to come first because front() and back() are
// undefined on an empty string.
bool validName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.find_first_of("\"*:<>?/\\|") != std::string::npos) return false;
  if (name.front() == ' ' || name.back() == ' ' || name.back() == '.') return false;
  return true;
}

// "report 1.txt", "report 2.txt", ... as the service renames on a clash.
std::string numberedName(const std::string& name, int n) {
  // The number goes before the last extension: "a.tar.gz" becomes "a.tar 1.gz". A name without a
  // dot, or whose one dot comes first, takes it at the end: ".profile" becomes ".profile 1".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " " + std::to_string(n);
  return name.substr(0, dot) + " " + std::to_string(n) + name.substr(dot);
}

// The parts of an API path: the addressed item, a relative path after it, and the action.
struct ApiPath {
  enum class Kind { me, drive, item, children, content, copy, createUploadSession, delta, search, unknown };
  // Stays unknown until the path has been understood to its end; serveApi turns unknown into a
  // 400.
  Kind kind = Kind::unknown;
  std::string baseID;  // "root" or an item id
  // Decoded names leading down from the base item, empty when the item is addressed directly. The
  // upload handlers use that difference to choose between replacing by id and storing by name.
  std::vector<std::string> relative;
  std::string searchText;
};

// Takes the path without "/v1.0" and without the query, still percent-encoded.
// "/me/drive/root:/Docs/a%20b.txt:/content" gives base "root", relative parts "Docs" and "a
// b.txt", and the kind content.
ApiPath parseApiPath(std::string_view raw) {
  ApiPath result;
  if (raw == "/me") return {.kind = ApiPath::Kind::me};
  if (raw == "/me/drive") return {.kind = ApiPath::Kind::drive};
  std::string_view rest;
  if (raw.starts_with("/me/drive/root")) {
    result.baseID = "root";
    rest = raw.substr(std::string_view("/me/drive/root").size());
  } else if (raw.starts_with("/me/drive/items/")) {
    raw.remove_prefix(std::string_view("/me/drive/items/").size());
    // The id runs up to the next slash or colon and is decoded after the cut, so a client may send
    // the "!" of an id as "%21".
    const size_t end = raw.find_first_of("/:");
    result.baseID = percentDecode(raw.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : raw.substr(end);
    // An empty id leaves the kind unknown, so the request is refused rather than looked up.
    if (result.baseID.empty()) return result;
  } else {
    return result;
  }
  // ":/" opens a path relative to the base item. It runs to the next colon, after which the action
  // follows, or to the end of the text when the item itself is meant.
  if (rest.starts_with(":/")) {
    rest.remove_prefix(2);
    const size_t close = rest.find(':');
    const std::string_view relative = rest.substr(0, close);
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    // Splitting comes before decoding, so an escaped slash stays part of one name instead of
    // adding a level.
    for (const auto& segment : split(relative, '/')) {
      // Returns a fresh result of unknown kind, dropping the parts collected so far: "a//b" and a
      // path that ends in a slash are refused.
      if (segment.empty()) return {};
      result.relative.push_back(percentDecode(segment));
    }
  } else if (rest.starts_with(":")) {
    // A colon with no path after it, as in "/me/drive/root:", addresses the item itself.
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest == "/") {
    result.kind = ApiPath::Kind::item;
  } else if (rest == "/children") {
    result.kind = ApiPath::Kind::children;
  } else if (rest == "/content") {
    result.kind = ApiPath::Kind::content;
  } else if (rest == "/copy") {
    result.kind = ApiPath::Kind::copy;
  } else if (rest == "/createUploadSession") {
    result.kind = ApiPath::Kind::createUploadSession;
  } else if (rest == "/delta") {
    result.kind = ApiPath::Kind::delta;
  } else if (rest.starts_with("/search(q='") && rest.ends_with("')")) {
    // The opening "/search(q='" is 11 characters and the closing "')" is 2, hence 13 off the
    // length: "/search(q='ab')" has 15 and leaves the 2 of "ab".
    const std::string_view inner = rest.substr(11, rest.size() - 13);
    std::string text = percentDecode(inner);
    // Inside the quoted literal an apostrophe travels doubled.
    std::string unescaped;
    // Runs on decoded text, because the apostrophes may arrive as "%27". The second of a pair is
    // skipped, so "it''s" gives "it's", while a single one is kept.
    for (size_t i = 0; i < text.size(); ++i) {
      unescaped += text[i];
      if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
    }
    result.kind = ApiPath::Kind::search;
    result.searchText = unescaped;
  }
  return result;
}

// Both ends are inclusive, so a fragment holds last - first + 1 bytes; "bytes 0-99/100" is a whole
// file of 100.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
};

std::optional<ContentRange> parseContentRange(const std::string& text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  // The search starts at 6, just behind "bytes ". In "bytes 0-99/100" the dash is at 7 and the
  // slash at 10, which gives "0", "99" and "100".
  const size_t dash = text.find('-', 6);
  const size_t slash = text.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return std::nullopt;
  try {
    // std::stoll stops at the first character it cannot use; comparing the used count with the
    // length is what rejects "12x".
    size_t used = 0;
    ContentRange range;
    const std::string first = text.substr(6, dash - 6);
    const std::string last = text.substr(dash + 1, slash - dash - 1);
    const std::string total = text.substr(slash + 1);
    range.first = std::stoll(first, &used);
    if (used != first.size()) return std::nullopt;
    range.last = std::stoll(last, &used);
    if (used != last.size()) return std::nullopt;
    range.total = std::stoll(total, &used);
    if (used != total.size()) return std::nullopt;
    // A range therefore covers at least one byte, so a PUT with an empty body cannot match its own
    // header.
    if (range.first < 0 || range.last < range.first) return std::nullopt;
    return range;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// --- State ------------------------------------------------------------------------------------------

struct FakeGraph::State {
  // One item of the drive, live or deleted. The index and the handlers hold pointers to these, so
  // a node is changed in place and not replaced by another object.
  struct Node {
    Entry entry;
    // Both dates are Unix seconds read from the simulated clock.
    double created = 0;
    double modified = 0;
    // Raised by recordChange, so by a new name or folder as well as by new content. The tags and
    // the reuse of download links depend on it. A folder whose children change keeps its number.
    int version = 1;
    // A folder's size: the bytes of everything live below it, kept as items change so rendering a
    // folder does not walk its subtree.
    std::int64_t bytesBelow = 0;
    // Hashes of the content, computed by insert and setContent so that rendering need not read the
    // bytes. Both stay empty for folders.
    std::string quickXor;
    std::string sha256;
  };
  // One line of the change log. The snapshot is the item's JSON at the moment of the change, so a
  // delta page sent later shows the item as it was then, not as it is now.
  struct LogEntry {
    std::int64_t seq;
    std::string id;
    Json snapshot;
    bool deleted;
  };
  // A download link serves the content the item held when the link was issued, as the service may:
  // a client that keeps a link across a change of content must not get the new bytes from it.
  struct Link {
    // The version is that of the item when the link was made: downloadURL hands the link out again
    // while the two agree. An expired status of 0 means usable; any other value is the status the
    // link answers with.
    std::string itemID;
    int version = 0;
    std::string content;
    int expiredStatus = 0;
  };
  // Either existingID is set, or parentID and name together say where the file goes. The data's
  // length is also the offset at which the next fragment must start.
  struct Session {
    std::string parentID;
    std::string name;
    std::string existingID;  // set when the session replaces an item's content
    std::string conflictBehavior;
    // Unset until the first accepted fragment declares it; later fragments must repeat the same
    // number.
    std::optional<std::int64_t> total;
    std::string data;
  };
  // The outcome is settled when the copy is requested; a monitor just delays telling the client.
  // The resource id stays empty for a copy that failed.
  struct Monitor {
    int polls = 0;
    // Taken from the State's switch when the copy is requested, so changing the switch later
    // leaves open monitors as they are.
    bool neverFinishes = false;
    std::optional<std::string> failure;  // a message ("" for none) when the copy failed
    std::string resourceID;
  };

  explicit State(Options o) : options(std::move(o)) {}

  Options options;
  std::function<bool(const std::string&)> acceptsToken;  // set before start()
  // Three servers with their own base URLs over one set of data. The Origin passed to serve()
  // tells them apart and decides which paths they accept.
  FakeHttpServer api;
  FakeHttpServer content;
  FakeHttpServer foreign;

  // Taken once on entry, by serve() or by a public method. It is not recursive, so the helpers and
  // handlers of State expect it held and must not lock it themselves.
  mutable std::mutex mutex;
  // std::map keeps its elements at their addresses while others are added, and no code here erases
  // one, so the Node pointers kept in the index stay good.
  std::map<std::string, Node> nodes;  // deleted items stay, as tombstones for the delta feed
  // The live children of each folder under (name in ASCII lower case, id): the order of listings, and
  // a lookup by name that does not grow with everything the drive ever held.
  std::map<std::string, std::map<std::pair<std::string, std::string>, Node*>> childrenByFolder;
  std::string rootID = "D4648F06C91D9D3D!101";
  std::string driveID = "d4648f06c91d9d3d";
  // Counts upward without reuse, starting just above the root's 101, so the id of a deleted item
  // does not come back for another.
  std::int64_t nextNumber = 102;
  // The sequence number of the newest log entry. Each entry takes the next one, and a delta token
  // stores the number up to which its holder has seen the log.
  std::int64_t seq = 0;
  double clock = kStartUnixSeconds;
  std::vector<LogEntry> log;  // in rising sequence: a delta token finds its place by bisection
  std::int64_t liveFileBytes = 0;  // the quota's "used", kept as items change
  // Written into each delta token. Raising it makes the tokens handed out before answer 410,
  // without keeping a list of them.
  int deltaEpoch = 1;
  // When set, a delta round reports the last entry of each item in its span; otherwise every
  // logged step is sent.
  bool deltaCoalesces = true;
  // Takes the place of the general page size for the delta feed; a "$top" in the request overrides
  // both.
  std::optional<int> deltaPageSize;
  // Keeps links that have been superseded too: currentLink moves on to the newest link of an item,
  // while older ones remain here and go on serving the content they were made with.
  std::map<std::string, Link> links;
  std::map<std::string, std::string> currentLink;  // item id -> link token
  std::map<std::string, Session> sessions;
  std::vector<std::string> cancelledSessions;
  std::map<std::string, Monitor> monitors;
  int monitorPollCount = 0;
  // Used up by the next copy that gets as far as its monitor. An empty message still makes that
  // copy fail, just without an error object in the report.
  std::optional<std::string> nextCopyFailure;
  bool copiesNeverFinish = false;
  bool omitCopyLocation = false;
  // When false, a link named in "$select" is silently left out, while a reply without "$select"
  // still carries it.
  bool downloadUrlSelectable = true;
  bool legacyDownloadKey = false;
  bool ignoreRange = false;
  // Chooses where paging and delta links point. Download, upload and monitor addresses are built
  // on the content server whatever this says.
  Origin linkOrigin = Origin::api;
  FaultPlan faults;
  // Once set it stays set; clearing the recorded requests does not reset it.
  bool authorizationOffApi = false;
  // The seed is fixed, so the same sequence of calls yields the same tokens on each run.
  std::mt19937_64 random{20240501};
  // The reply to "/me", replaced as a whole by setUser. serveDrive takes the owner's id and
  // display name from it.
  Json me = {{"id", "6f2e4d10c91d9d3d"},
             {"displayName", "Avery Quill"},
             {"mail", "avery@example.com"},
             {"userPrincipalName", "avery@example.com"}};

  // --- store helpers (mutex held) ---

  std::string newID() { return "D4648F06C91D9D3D!" + std::to_string(nextNumber++); }

  // 24 lower-case hex digits, each from the low four bits of one random number. They need no
  // escaping in a URL and contain no slash that would confuse the path prefixes.
  std::string token() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 24; ++i) out += kHex[random() & 15];
    return out;
  }

  // Advances the clock and returns the new time, so no two recorded changes share a timestamp.
  double tick() { return clock += 1; }

  // Finds live items: a tombstone counts as absent, and "root" stands for the real root id. The
  // empty id finds nothing, which is what ends the upward walks, since the root has an empty
  // parent.
  Node* find(const std::string& id) {
    const auto it = nodes.find(id == "root" ? rootID : id);
    if (it == nodes.end() || it->second.entry.deleted) return nullptr;
    return &it->second;
  }

  // The key is built from the node's current name and folder. Either one may change only after
  // unindex has removed the old key, or the old entry would be left behind.
  void index(Node& node) { childrenByFolder[node.entry.parentID][{asciiLower(node.entry.name), node.entry.id}] = &node; }

  void unindex(const Node& node) {
    const auto folder = childrenByFolder.find(node.entry.parentID);
    if (folder == childrenByFolder.end()) return;
    folder->second.erase({asciiLower(node.entry.name), node.entry.id});
    // Drops the map of a folder that has become empty, so childrenByFolder holds folders with live
    // children.
    if (folder->second.empty()) childrenByFolder.erase(folder);
  }

  // Every change of a live item's name or folder goes through here, so the index follows it.
  void place(Node& node, const std::string& name, const std::string& parentID) {
    const bool moves = parentID != node.entry.parentID;
    // The size leaves the old folders while the node still names its old parent and joins the new
    // ones once it names the new parent. Moving a 10-byte file from /A/B to /A takes 10 from B, A
    // and the root, then gives 10 back to A and the root. A plain rename skips both walks.
    if (moves) addToFolderSizes(node.entry.parentID, -sizeOf(node));
    unindex(node);
    node.entry.name = name;
    node.entry.parentID = parentID;
    index(node);
    if (moves) addToFolderSizes(node.entry.parentID, sizeOf(node));
  }

  // A change of size below a folder changes the size of the folder and of every folder above it.
  void addToFolderSizes(const std::string& parentID, std::int64_t delta) {
    if (delta == 0) return;
    // Climbs until find() meets the root's empty parent. It also stops at a deleted folder, so
    // sizes must be adjusted while the folders above are still live.
    for (Node* folder = find(parentID); folder && folder->entry.isFolder; folder = find(folder->entry.parentID)) {
      folder->bytesBelow += delta;
    }
  }

  // The live children of a folder by name (without regard to ASCII case), then id.
  std::vector<Node*> liveChildren(const std::string& parentID) const {
    // Returns a list of its own rather than the index, so a caller such as remove() can change the
    // index while walking it.
    std::vector<Node*> out;
    const auto folder = childrenByFolder.find(parentID);
    if (folder == childrenByFolder.end()) return out;
    out.reserve(folder->second.size());
    for (const auto& [key, node] : folder->second) out.push_back(node);
    return out;
  }

  // Counts direct children without building the list, since rendering a folder needs just the
  // number.
  std::size_t liveChildCount(const std::string& parentID) const {
    const auto folder = childrenByFolder.find(parentID);
    return folder == childrenByFolder.end() ? 0 : folder->second.size();
  }

  // Of several live children whose names differ only in case, the one with the lowest id.
  Node* childNamed(const std::string& parentID, const std::string& name) const {
    const auto folder = childrenByFolder.find(parentID);
    if (folder == childrenByFolder.end()) return nullptr;
    const std::string wanted = asciiLower(name);
    // An empty id sorts before any real one, so the search lands on the first entry with the
    // wanted name, or on the next name when there is none; the comparison below tells these apart.
    // The parent must be given by its real id, as "root" is not translated here.
    const auto it = folder->second.lower_bound({wanted, std::string()});
    return it != folder->second.end() && it->first.first == wanted ? it->second : nullptr;
  }

  // Climbs from the item and compares parents, so an item is not its own descendant; servePatch
  // tests that case separately before a move.
  bool isDescendant(const std::string& id, const std::string& ancestorID) {
    for (Node* node = find(id); node && !node->entry.parentID.empty(); node = find(node->entry.parentID)) {
      if (node->entry.parentID == ancestorID) return true;
    }
    return false;
  }

  // Returns the name itself when it is free, else the first free numbered one: with "a.txt" and "a
  // 1.txt" taken it gives "a 2.txt". Names that differ only in ASCII case count as taken.
  std::string freeName(const std::string& parentID, const std::string& name) {
    if (!childNamed(parentID, name)) return name;
    for (int n = 1;; ++n) {
      const std::string candidate = numberedName(name, n);
      if (!childNamed(parentID, candidate)) return candidate;
    }
  }

  static std::int64_t sizeOf(const Node& node) {
    return node.entry.isFolder ? node.bytesBelow : static_cast<std::int64_t>(node.entry.content.size());
  }

  // Folders count as zero here: their size is the sum of files that are counted themselves, so
  // adding it would count those bytes twice in the quota.
  static std::int64_t fileBytesOf(const Node& node) { return node.entry.isFolder ? 0 : sizeOf(node); }

  std::int64_t usedBytes() const { return liveFileBytes; }

  // "/drive/root:" followed by the encoded path of the folder from the root.
  std::string parentPath(const std::string& parentID) {
    std::vector<std::string> names;
    for (Node* node = find(parentID); node && node->entry.id != rootID; node = find(node->entry.parentID)) {
      names.push_back(node->entry.name);
    }
    std::string path = "/drive/root:";
    // The names were gathered from the folder upward and are written in reverse: "My Files" then
    // "Docs" gives "/drive/root:/Docs/My%20Files". For the root itself the loop adds nothing.
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + encodeSegment(*it);
    return path;
  }

  std::string originURL(Origin origin) const {
    switch (origin) {
      case Origin::api: return api.baseURL();
      case Origin::content: return content.baseURL();
      case Origin::foreign: return foreign.baseURL();
    }
    return api.baseURL();
  }

  // The base of the next and delta links and of the address sent with a 410. Pointing it at
  // another origin lets a test see how a client treats such links.
  std::string linkBase() const { return originURL(linkOrigin) + "/v1.0"; }

  std::string downloadURL(const Node& node) {
    const std::string& itemID = node.entry.id;
    auto current = currentLink.find(itemID);
    if (current != currentLink.end()) {
      const Link& link = links[current->second];
      // A link is handed out again while it has not expired and the item is unchanged. A rename
      // raises the version too, so it also leads to a new link.
      if (link.expiredStatus == 0 && link.version == node.version) {
        return content.baseURL() + "/download/" + current->second;
      }
    }
    const std::string t = token();
    // Copies the content into the link, so it keeps its bytes when the item's content is replaced.
    // The former link is not removed, just no longer the current one.
    links[t] = Link{.itemID = itemID, .version = node.version, .content = node.entry.content};
    currentLink[itemID] = t;
    return content.baseURL() + "/download/" + t;
  }

  // Id and version between quotes, which are part of the value: a client has to send them back in
  // If-Match. The cTag uses the same version, so both change together.
  static std::string eTag(const Node& node) {
    return "\"{" + node.entry.id + "}," + std::to_string(node.version) + "\"";
  }
  static std::string cTag(const Node& node) {
    return "\"c:{" + node.entry.id + "}," + std::to_string(node.version) + "\"";
  }

  // Whether the request's If-Match, if it has one, names the item as it is now (its eTag or cTag, or
  // "*" for any item); an item that is not there matches none.
  static bool matches(const httplib::Request& req, const Node* node) {
    if (!req.has_header("If-Match")) return true;
    const std::string wanted = req.get_header_value("If-Match");
    return node != nullptr && (wanted == "*" || wanted == eTag(*node) || wanted == cTag(*node));
  }

  // Builds the JSON from the current state, with size and child count taken from the running
  // totals and the index. It adds no download link, so the snapshots put in the log do not issue
  // links.
  Json render(Node& node) {
    const Entry& e = node.entry;
    Json item = {
        {"id", e.id},
        {"name", e.id == rootID ? "root" : e.name},
        {"createdDateTime", isoDate(node.created)},
        {"lastModifiedDateTime", isoDate(node.modified)},
        {"eTag", eTag(node)},
        {"cTag", cTag(node)},
        {"webUrl", "https://onedrive.example/items/" + encodeSegment(e.id)},
        {"size", sizeOf(node)},
    };
    Json parent = {{"driveId", driveID}, {"driveType", "personal"}};
    // The root has no parent to name, so its reference holds the drive alone.
    if (e.id != rootID) {
      parent["id"] = e.parentID;
      parent["path"] = parentPath(e.parentID);
    }
    item["parentReference"] = parent;
    if (e.id == rootID) item["root"] = Json::object();
    if (e.isFolder) {
      item["folder"] = {{"childCount", liveChildCount(e.id)}};
    } else if (e.packageType) {
      item["package"] = {{"type", *e.packageType}};
    } else {
      item["file"] = {{"mimeType", e.mimeType}, {"hashes", {{"quickXorHash", node.quickXor}, {"sha256Hash", node.sha256}}}};
    }
    return item;
  }

  // Reads the entry as it was at the end, so the parent id is the last folder the item was in.
  // Size, dates and tags are left out.
  Json tombstone(const Node& node) {
    return Json{{"id", node.entry.id},
                {"name", node.entry.name},
                {"deleted", {{"state", "deleted"}}},
                {"parentReference", {{"driveId", driveID}, {"driveType", "personal"}, {"id", node.entry.parentID}}}};
  }

  // A file's JSON with its download link, as a single-item lookup or a listing returns it.
  Json renderWithLink(Node& node) {
    Json item = render(node);
    // Folders and packages have no content stream and so no link. For a file this may issue a new
    // link, so rendering can change the link tables.
    if (!node.entry.isFolder && !node.entry.packageType) {
      item[legacyDownloadKey ? "@content.downloadUrl" : "@microsoft.graph.downloadUrl"] = downloadURL(node);
    }
    return item;
  }

  // Names the item does not have are skipped without an error. The item must contain an "id",
  // since it is read at the end without a check.
  Json selectFields(const Json& item, const std::optional<std::string>& fields) {
    if (!fields) return item;
    Json out = Json::object();
    for (const auto& field : split(*fields, ',')) {
      if (field.empty()) continue;
      const bool isLink = field == "@microsoft.graph.downloadUrl" || field == "@content.downloadUrl";
      if (isLink && !downloadUrlSelectable) continue;
      // Either spelling of the link's name returns whichever key the item carries, so a client
      // asking by one name still sees the other in the reply.
      if (isLink) {
        for (const char* key : {"@microsoft.graph.downloadUrl", "@content.downloadUrl"}) {
          if (item.contains(key)) out[key] = item[key];
        }
      } else if (item.contains(field)) {
        out[field] = item[field];
      }
    }
    // The id comes back even when it was not asked for.
    out["id"] = item["id"];
    return out;
  }

  // Call it after the change is complete: the date and version move first and the snapshot is
  // taken last, so the log shows the new state with its new eTag.
  void recordChange(Node& node) {
    node.modified = tick();
    ++node.version;
    log.push_back({++seq, node.entry.id, render(node), false});
  }

  // A folder's size or child count has changed, so it is logged again, but its version and date
  // stay. Nothing is logged when the folder is gone or the id is empty.
  void recordParentChange(const std::string& parentID) {
    if (Node* parent = find(parentID)) log.push_back({++seq, parent->entry.id, render(*parent), false});
  }

  // Expects an entry with an unused id and the real id of its parent. The item is complete, with
  // hashes, index entry and sizes, before its snapshot is logged, and the parent's entry follows
  // because its count and size have changed.
  Node& insert(Entry entry) {
    const double now = tick();
    Node node{.entry = std::move(entry), .created = now, .modified = now};
    if (!node.entry.isFolder) {
      node.quickXor = FakeGraph::quickXorHash(node.entry.content);
      node.sha256 = sha256Hex(node.entry.content);
    }
    // Both ids are copied out before the node is moved into the map.
    const std::string id = node.entry.id;
    const std::string parentID = node.entry.parentID;
    Node& stored = nodes[id] = std::move(node);
    // The index must get the address of the stored node; the local one ends with this call.
    index(stored);
    liveFileBytes += fileBytesOf(stored);
    addToFolderSizes(parentID, sizeOf(stored));
    log.push_back({++seq, id, render(stored), false});
    if (!parentID.empty()) recordParentChange(parentID);
    return stored;
  }

  void setContent(Node& node, std::string data) {
    // The old size is taken before the content changes, so the folders above receive the
    // difference: going from 10 bytes to 4 adds -6 to each of them.
    const std::int64_t before = sizeOf(node);
    liveFileBytes -= fileBytesOf(node);
    node.entry.content = std::move(data);
    liveFileBytes += fileBytesOf(node);
    addToFolderSizes(node.entry.parentID, sizeOf(node) - before);
    node.quickXor = FakeGraph::quickXorHash(node.entry.content);
    node.sha256 = sha256Hex(node.entry.content);
    // Comes last, so the logged snapshot carries the new size and hashes.
    recordChange(node);
  }

  // Removes everything below the node before the node itself, so children come before their folder
  // in the log. The parent is not logged here; callers do that once the removal is complete.
  void remove(Node& node) {
    // The children go while this folder is still live, so their bytes are taken from it and from
    // all folders above. By the time its own turn comes its size is 0 and nothing is subtracted
    // twice.
    for (auto* child : liveChildren(node.entry.id)) remove(*child);
    liveFileBytes -= fileBytesOf(node);
    addToFolderSizes(node.entry.parentID, -sizeOf(node));
    unindex(node);
    // The node stays in the map as a tombstone. The flag is set after the index and sizes are
    // settled, so what remains is invisible to find().
    node.entry.deleted = true;
    log.push_back({++seq, node.entry.id, tombstone(node), true});
  }

  std::string copyTree(Node& source, const std::string& parentID, const std::string& name) {
    Entry entry = source.entry;
    // The copy is a new item with its own id and history: insert() gives it version 1, new dates
    // and log entries, and just the entry is taken from the source.
    entry.id = newID();
    entry.parentID = parentID;
    entry.name = name;
    const std::string newID = insert(entry).entry.id;
    if (source.entry.isFolder) {
      for (auto* child : liveChildren(source.entry.id)) copyTree(*child, newID, child->entry.name);
    }
    return newID;
  }

  // --- serving ---

  void serve(Origin origin, const httplib::Request& req, httplib::Response& res);
  void serveApi(const httplib::Request& req, httplib::Response& res);
  void serveMe(const std::map<std::string, std::string>& query, httplib::Response& res);
  void serveDrive(const std::map<std::string, std::string>& query, httplib::Response& res);
  void serveItem(const httplib::Request& req, const ApiPath& path, const std::map<std::string, std::string>& query,
                 httplib::Response& res);
  void serveChildren(const httplib::Request& req, Node& folder, const std::map<std::string, std::string>& query,
                     httplib::Response& res);
  void serveCreateFolder(const httplib::Request& req, Node& parent, httplib::Response& res);
  void servePatch(const httplib::Request& req, Node& node, const std::map<std::string, std::string>& query,
                  httplib::Response& res);
  void serveCopy(const httplib::Request& req, Node& node, const std::map<std::string, std::string>& query,
                 httplib::Response& res);
  void serveSimpleUpload(const httplib::Request& req, const ApiPath& path,
                         const std::map<std::string, std::string>& query, httplib::Response& res);
  void serveCreateSession(const httplib::Request& req, const ApiPath& path, httplib::Response& res);
  void serveDelta(const std::map<std::string, std::string>& query, httplib::Response& res);
  void serveSearch(const std::string& text, const std::map<std::string, std::string>& query, httplib::Response& res);
  void serveDownload(const httplib::Request& req, const std::string& token, std::optional<Fault>& damage,
                     httplib::Response& res);
  void serveSession(const httplib::Request& req, const std::string& id, httplib::Response& res);
  void serveMonitor(const std::string& id, httplib::Response& res);

  // Resolves base + relative path. Sets `missingName`/`parent` when only the last segment is missing.
  Node* resolve(const ApiPath& path, std::string* parentID = nullptr, std::string* missingName = nullptr);
  // Stores uploaded bytes under the conflict rules; returns the status (201 created, 200 replaced) or
  // writes an error and returns 0.
  int commit(const std::string& parentID, const std::string& name, const std::string& existingID,
             const std::string& behavior, std::string data, httplib::Response& res, Node** stored);
  std::string pageLink(const std::string& path, std::map<std::string, std::string> carried,
                       const std::string& key, const std::string& value);
};

// --- Routing ----------------------------------------------------------------------------------------

static const char* originName(FakeGraph::Origin origin) {
  // These strings are the route names of the fault plan. injectFault writes them and serve() asks
  // with them, so both must use this function for a fault to reach its server.
  switch (origin) {
    case FakeGraph::Origin::api:
      return "api";
    case FakeGraph::Origin::content:
      return "content";
    case FakeGraph::Origin::foreign:
      return "foreign";
  }
  return "";
}

void FakeGraph::State::serve(Origin origin, const httplib::Request& req, httplib::Response& res) {
  // Declared outside the locked block, because a damaged body is sent after the mutex has been
  // released.
  std::optional<Fault> damage;
  {
    std::lock_guard lock(mutex);
    // Download, upload and monitor addresses stand on their own without a token. The content
    // server refuses a request that brings one, while the foreign server just notes it and goes
    // on, so a test can ask afterwards whether a token was sent there.
    if (origin != Origin::api && req.has_header("Authorization")) {
      authorizationOffApi = true;
      if (origin == Origin::content) {
        sendError(res, 401, "unauthenticated", "Pre-authenticated URLs take no Authorization header.");
        return;
      }
    }
    // Comes after the refusal above, so a request rejected there uses up no fault. A status fault
    // returns before routing, and so the drive is left unchanged.
    damage = faults.take(req, originName(origin));
    if (damage && damage->kind == Fault::Kind::status) {
      res.status = damage->status;
      for (const auto& [name, value] : damage->headers) res.set_header(name, value);
      res.set_content(
          damage->body.empty() ? errorBody(defaultErrorCode(damage->status), "Injected failure.") : damage->body,
          "application/json");
      return;
    }
    const std::string path = req.target.substr(0, req.target.find('?'));
    // The API server takes "/v1.0/" and the content server the three token paths, while the
    // foreign server takes both. A path on the wrong server falls through to the 400.
    if (origin != Origin::content && path.starts_with("/v1.0/")) {
      serveApi(req, res);
    } else if (origin != Origin::api && path.starts_with("/download/")) {
      // The numbers are the lengths of the prefixes, 10, 8 and 9, so what is passed on is the bare
      // token.
      serveDownload(req, path.substr(10), damage, res);
    } else if (origin != Origin::api && path.starts_with("/upload/")) {
      serveSession(req, path.substr(8), res);
    } else if (origin != Origin::api && path.starts_with("/monitor/")) {
      serveMonitor(path.substr(9), res);
    } else {
      sendError(res, 400, "invalidRequest", "Invalid version or resource.");
    }
  }
  // Nothing is left to do without a fault, or when serveDownload has already applied it and
  // cleared it.
  if (!damage) return;
  // The handler has run and its changes stand, but the client is told of a failure. A client that
  // repeats the request then meets the result of its first attempt.
  if (damage->kind == Fault::Kind::lostReply) {
    res = httplib::Response();
    res.status = damage->status;
    res.set_content(errorBody(defaultErrorCode(damage->status), "Injected failure."), "application/json");
    return;
  }
  // The real reply is written; send its body damaged.
  const std::string body = std::move(res.body);
  res.body.clear();
  const std::string type = res.get_header_value("Content-Type");
  // Response headers are a multimap, so the old type is taken out here and handed to serveBytes in
  // its options instead.
  res.headers.erase("Content-Type");
  serveBytes(req, res, ByteSource::of(body),
             BodyOptions{.status = res.status, .contentType = type.empty() ? "application/octet-stream" : type},
             damage);
}

void FakeGraph::State::serveApi(const httplib::Request& req, httplib::Response& res) {
  const std::string authorization = req.get_header_value("Authorization");
  // Either the fixed token or the check is enough. The check gets the text behind the 7 characters
  // of "Bearer " and runs with the mutex held, so it must not call back into this FakeGraph.
  const bool accepted = authorization == "Bearer " + options.accessToken ||
                        (acceptsToken && authorization.rfind("Bearer ", 0) == 0 && acceptsToken(authorization.substr(7)));
  if (!accepted) {
    sendError(res, 401, "InvalidAuthenticationToken", "Access token validation failure.");
    return;
  }
  // Drops the 5 characters of "/v1.0" and the query: in "/v1.0/me?x" the mark is at 8, which
  // leaves 3 characters, "/me". Without a query the length is still huge and substr stops at the
  // end.
  const std::string rawPath = req.target.substr(5, req.target.find('?') - 5);
  const auto query = parseQuery(req.target);
  const ApiPath path = parseApiPath(rawPath);
  const std::string& method = req.method;
  // Leaving the switch by "break" means a known resource with the wrong method and gives 405; a
  // path that was not understood gives 400.
  switch (path.kind) {
    case ApiPath::Kind::me:
      if (method == "GET") return serveMe(query, res);
      break;
    case ApiPath::Kind::drive:
      if (method == "GET") return serveDrive(query, res);
      break;
    case ApiPath::Kind::delta:
      // The feed covers the whole drive, so it is answered for the root alone; on another item or
      // a relative path it ends in the 405.
      if (method == "GET" && path.baseID == "root" && path.relative.empty()) return serveDelta(query, res);
      break;
    case ApiPath::Kind::search:
      if (method == "GET" && path.baseID == "root" && path.relative.empty()) {
        return serveSearch(path.searchText, query, res);
      }
      break;
    case ApiPath::Kind::content:
      // An upload is passed on before the item is looked up, because its target may not exist yet.
      if (method == "PUT") return serveSimpleUpload(req, path, query, res);
      if (method == "GET") {
        Node* node = resolve(path);
        if (!node) return sendError(res, 404, "itemNotFound", "The resource could not be found.");
        if (node->entry.isFolder || node->entry.packageType) {
          return sendError(res, 400, "invalidRequest", "This item has no content stream.");
        }
        // The bytes are not sent here. The client is sent to a link on the content server and must
        // follow it without its Authorization header, which that server refuses with 401.
        res.status = 302;
        res.set_header("Location", downloadURL(*node));
        return;
      }
      break;
    case ApiPath::Kind::createUploadSession:
      if (method == "POST") return serveCreateSession(req, path, res);
      break;
    case ApiPath::Kind::item:
    case ApiPath::Kind::children:
    case ApiPath::Kind::copy:
      return serveItem(req, path, query, res);
    case ApiPath::Kind::unknown:
      return sendError(res, 400, "invalidRequest", "Unsupported segment type.");
  }
  sendError(res, 405, "notAllowed", "The method is not allowed on this resource.");
}

FakeGraph::State::Node* FakeGraph::State::resolve(const ApiPath& path, std::string* parentID,
                                                  std::string* missingName) {
  // Walks down from the base one name at a time, ignoring ASCII case, and ends with null at the
  // first name that is not there. A file on the way has no children, so it ends the walk too.
  Node* node = find(path.baseID);
  for (size_t i = 0; node && i < path.relative.size(); ++i) {
    Node* next = node->entry.isFolder ? childNamed(node->entry.id, path.relative[i]) : nullptr;
    // Separates "can be created" from "not found". For "a/b.txt" with "a" present and "b.txt"
    // missing, the caller gets the id of "a" and the name "b.txt"; with "a" itself missing both
    // outputs stay empty.
    if (!next && i + 1 == path.relative.size() && node->entry.isFolder) {
      if (parentID) *parentID = node->entry.id;
      if (missingName) *missingName = path.relative[i];
    }
    node = next;
  }
  return node;
}

void FakeGraph::State::serveMe(const std::map<std::string, std::string>& query, httplib::Response& res) {
  sendJson(res, 200, selectFields(me, queryValue(query, "$select")));
}

void FakeGraph::State::serveDrive(const std::map<std::string, std::string>& query, httplib::Response& res) {
  // The remaining space is floored at zero because seeding and copying add items without a quota
  // check, so the used figure can pass the total. The state turns to "exceeded" as soon as both
  // are equal.
  const std::int64_t used = usedBytes();
  const Json drive = {
      {"id", driveID},
      {"driveType", "personal"},
      {"owner", {{"user", {{"id", me["id"]}, {"displayName", me.value("displayName", "")}}}}},
      {"quota",
       {{"deleted", 0},
        {"remaining", std::max<std::int64_t>(0, options.quotaTotal - used)},
        {"state", used >= options.quotaTotal ? "exceeded" : "normal"},
        {"total", options.quotaTotal},
        {"used", used}}},
  };
  sendJson(res, 200, selectFields(drive, queryValue(query, "$select")));
}

void FakeGraph::State::serveItem(const httplib::Request& req, const ApiPath& path,
                                 const std::map<std::string, std::string>& query, httplib::Response& res) {
  // The item is looked up before the method is judged, so a missing item answers 404 even to a
  // method that would otherwise give 405.
  Node* node = resolve(path);
  if (!node) return sendError(res, 404, "itemNotFound", "The resource could not be found.");
  const std::string& method = req.method;
  if (path.kind == ApiPath::Kind::children) {
    if (method == "GET") return serveChildren(req, *node, query, res);
    if (method == "POST") return serveCreateFolder(req, *node, res);
  } else if (path.kind == ApiPath::Kind::copy) {
    if (method == "POST") return serveCopy(req, *node, query, res);
  } else if (method == "GET") {
    return sendJson(res, 200, selectFields(renderWithLink(*node), queryValue(query, "$select")));
  } else if (method == "PATCH") {
    return servePatch(req, *node, query, res);
  } else if (method == "DELETE") {
    if (node->entry.id == rootID) return sendError(res, 403, "accessDenied", "The root cannot be deleted.");
    if (!matches(req, node)) return sendPreconditionFailed(res);
    // The parent's id is kept for the log entry, which is written after the removal so that the
    // folder's snapshot shows its new count and size.
    const std::string parentID = node->entry.parentID;
    remove(*node);
    recordParentChange(parentID);
    res.status = 204;
    return;
  }
  sendError(res, 405, "notAllowed", "The method is not allowed on this resource.");
}

// Takes the parameters by value, so adding the key does not disturb the caller's map. The map
// sorts them: "$top" of 2 and "$skiptoken" of 4 give "?$skiptoken=4&$top=2". Values are escaped
// and names are not, since the names in use need no escaping beyond what parseQuery accepts.
std::string FakeGraph::State::pageLink(const std::string& path, std::map<std::string, std::string> carried,
                                       const std::string& key, const std::string& value) {
  carried[key] = value;
  std::string link = linkBase() + path;
  char separator = '?';
  for (const auto& [name, text] : carried) {
    link += separator + name + "=" + encodeSegment(text);
    separator = '&';
  }
  return link;
}

void FakeGraph::State::serveChildren(const httplib::Request&, Node& folder,
                                     const std::map<std::string, std::string>& query, httplib::Response& res) {
  const auto paging = pagingOf(query, options.defaultPageSize, res);
  if (!paging) return;
  // The offset counts into the listing as it is now, so items added or removed between two pages
  // shift what the next one begins with.
  const auto [top, offset] = *paging;
  const auto select = queryValue(query, "$select");
  const auto children = liveChildren(folder.entry.id);
  Json value = Json::array();
  // An offset beyond the end yields an empty page without a link. For 5 children and a top of 2
  // the pages start at 0, 2 and 4, and the third has no next link because 4 + 2 is not below 5.
  for (std::size_t i = offset; i < children.size() && i < offset + static_cast<std::size_t>(top); ++i) {
    value.push_back(selectFields(renderWithLink(*children[i]), select));
  }
  Json body = {{"value", value}};
  if (offset + static_cast<std::size_t>(top) < children.size()) {
    std::map<std::string, std::string> carried;
    if (select) carried["$select"] = *select;
    // Selection and page size travel in the link, so a client can follow it unchanged and gets
    // further pages of the same shape.
    carried["$top"] = std::to_string(top);
    body["@odata.nextLink"] = pageLink("/me/drive/items/" + encodeSegment(folder.entry.id) + "/children", carried,
                                       "$skiptoken", std::to_string(offset + static_cast<std::size_t>(top)));
  }
  sendJson(res, 200, body);
}

void FakeGraph::State::serveCreateFolder(const httplib::Request& req, Node& parent, httplib::Response& res) {
  if (!parent.entry.isFolder) return sendError(res, 400, "invalidRequest", "The parent item is not a folder.");
  Json body;
  try {
    body = Json::parse(req.body);
  } catch (const std::exception&) {
    return sendError(res, 400, "invalidRequest", "The request body is not valid JSON.");
  }
  // The "folder" member has to be present, but its content is not read.
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("folder")) {
    return sendError(res, 400, "invalidRequest", "A folder needs a name and the folder facet.");
  }
  std::string name = body["name"];
  if (!validName(name)) return sendError(res, 400, "invalidRequest", "The provided name contains invalid characters.");
  // The behaviour comes from the body here, whereas a change, a copy or a simple upload reads it
  // from the query. Anything other than "rename" and "replace" is treated as "fail".
  const std::string behavior = body.value("@microsoft.graph.conflictBehavior", "fail");
  if (childNamed(parent.entry.id, name)) {
    if (behavior == "rename") {
      name = freeName(parent.entry.id, name);
    } else if (behavior == "replace") {
      // Replacing removes the present item with everything below it; the new folder is a different
      // item with an id of its own.
      remove(*childNamed(parent.entry.id, name));
    } else {
      return sendError(res, 409, "nameAlreadyExists", "An item with the same name already exists under the parent.");
    }
  }
  Node& created = insert(Entry{.id = newID(), .name = name, .parentID = parent.entry.id, .isFolder = true});
  sendJson(res, 201, render(created));
}

void FakeGraph::State::servePatch(const httplib::Request& req, Node& node,
                                  const std::map<std::string, std::string>& query, httplib::Response& res) {
  if (node.entry.id == rootID) return sendError(res, 400, "invalidRequest", "The root cannot be changed.");
  Json body;
  try {
    body = Json::parse(req.body);
  } catch (const std::exception&) {
    return sendError(res, 400, "invalidRequest", "The request body is not valid JSON.");
  }
  if (!body.is_object()) return sendError(res, 400, "invalidRequest", "The request body must be an object.");
  // The wanted name and folder are gathered in locals and the item is touched after all checks
  // have passed, so a refused request changes nothing. A member missing from the body keeps its
  // present value.
  std::string name = node.entry.name;
  std::string parentID = node.entry.parentID;
  if (body.contains("name")) {
    if (!body["name"].is_string() || !validName(body["name"])) {
      return sendError(res, 400, "invalidRequest", "The provided name contains invalid characters.");
    }
    name = body["name"];
  }
  if (body.contains("parentReference")) {
    const Json& reference = body["parentReference"];
    if (!reference.is_object() || !reference.contains("id") || !reference["id"].is_string()) {
      return sendError(res, 400, "invalidRequest", "The parent reference needs an id.");
    }
    const std::string target = reference["id"];
    // The pseudo id names the root only in paths, never inside a reference.
    Node* parent = target == "root" ? nullptr : find(target);
    if (!parent) return sendError(res, 400, "invalidRequest", "Invalid parent reference.");
    if (!parent->entry.isFolder) return sendError(res, 400, "invalidRequest", "The target is not a folder.");
    // A folder placed below itself would be cut off from the root and form a ring, on which the
    // upward walks would not end.
    if (parent->entry.id == node.entry.id || isDescendant(parent->entry.id, node.entry.id)) {
      return sendError(res, 400, "invalidRequest", "An item cannot be moved into itself.");
    }
    parentID = parent->entry.id;
  }
  Node* clash = childNamed(parentID, name);
  // The lookup ignores case, so changing "a.txt" to "A.txt" finds the item itself, which is no
  // clash.
  if (clash && clash != &node) {
    const std::string behavior = queryValue(query, "@microsoft.graph.conflictBehavior").value_or("fail");
    if (behavior == "rename") {
      name = freeName(parentID, name);
    } else if (behavior == "replace") {
      remove(*clash);
    } else {
      return sendError(res, 409, "nameAlreadyExists", "An item with the same name already exists under the parent.");
    }
  }
  // Copied before place() overwrites it, since the folder that was left needs a log entry as well.
  const std::string oldParent = node.entry.parentID;
  place(node, name, parentID);
  // The item is logged first, then the old folder if it differs, then the new one. All come after
  // place(), so the snapshots agree on where the item is.
  recordChange(node);
  if (oldParent != parentID) recordParentChange(oldParent);
  recordParentChange(parentID);
  sendJson(res, 200, render(node));
}

void FakeGraph::State::serveCopy(const httplib::Request& req, Node& node,
                                 const std::map<std::string, std::string>& query, httplib::Response& res) {
  Json body;
  try {
    body = Json::parse(req.body);
  } catch (const std::exception&) {
    return sendError(res, 400, "invalidRequest", "The request body is not valid JSON.");
  }
  if (!body.is_object() || !body.contains("parentReference") || !body["parentReference"].is_object() ||
      !body["parentReference"].contains("id") || !body["parentReference"]["id"].is_string()) {
    return sendError(res, 400, "invalidRequest", "The copy needs a parent reference with an id.");
  }
  const Json& reference = body["parentReference"];
  // A drive id may be left out; when given it has to be this drive's, exactly as written in
  // driveID.
  if (reference.contains("driveId") && reference["driveId"] != driveID) {
    return sendError(res, 400, "invalidRequest", "Copies to other drives are not supported here.");
  }
  const std::string target = reference["id"];
  Node* parent = target == "root" ? nullptr : find(target);
  if (!parent || !parent->entry.isFolder) return sendError(res, 400, "invalidRequest", "Invalid parent reference.");
  if (node.entry.id == rootID) return sendError(res, 400, "invalidRequest", "The root cannot be copied.");
  std::string name = node.entry.name;
  if (body.contains("name")) {
    if (!body["name"].is_string() || !validName(body["name"])) {
      return sendError(res, 400, "invalidRequest", "The provided name contains invalid characters.");
    }
    name = body["name"];
  }
  Monitor monitor{.neverFinishes = copiesNeverFinish};
  // From here on the request is accepted with 202 and failures show up at the monitor. An injected
  // failure goes first and a name clash under "fail" next. Any other behaviour copies under a free
  // name, so nothing is overwritten.
  if (nextCopyFailure) {
    monitor.failure = *nextCopyFailure;
    nextCopyFailure.reset();
  } else if (childNamed(parent->entry.id, name) &&
             queryValue(query, "@microsoft.graph.conflictBehavior").value_or("fail") == "fail") {
    monitor.failure = "An item with the same name already exists under the parent.";
  } else {
    // The whole tree is copied at once and is visible in listings straight away, even while the
    // monitor still reports progress or never finishes.
    monitor.resourceID = copyTree(node, parent->entry.id, freeName(parent->entry.id, name));
  }
  const std::string id = token();
  monitors[id] = monitor;
  res.status = 202;
  // Applies to one copy. The monitor exists all the same; the client is just not told its address.
  if (omitCopyLocation) {
    omitCopyLocation = false;
  } else {
    res.set_header("Location", content.baseURL() + "/monitor/" + id);
  }
}

int FakeGraph::State::commit(const std::string& parentID, const std::string& name, const std::string& existingID,
                             const std::string& behavior, std::string data, httplib::Response& res, Node** stored) {
  // Writes the error and returns the 0 that tells the caller a reply is already there; the stored
  // pointer is then left alone.
  const auto fail = [&res](int status, const std::string& code, const std::string& message) {
    sendError(res, status, code, message);
    return 0;
  };
  const auto size = static_cast<std::int64_t>(data.size());
  // A session may outlive the item it was opened for, so the id is looked up again when the bytes
  // are stored.
  Node* target = existingID.empty() ? nullptr : find(existingID);
  if (!existingID.empty() && !target) return fail(404, "itemNotFound", "The resource could not be found.");
  if (existingID.empty()) {
    if (!validName(name)) return fail(400, "invalidRequest", "The provided name contains invalid characters.");
    // Without an id the name decides. A clash under "fail" gives 409, "replace" writes into the
    // present item, and any other value stores a new item under a numbered name.
    target = childNamed(parentID, name);
    if (target && behavior == "fail") {
      return fail(409, "nameAlreadyExists", "An item with the same name already exists under the parent.");
    }
    if (target && behavior != "replace") target = nullptr;  // "rename": a new item beside it
  }
  if (target && (target->entry.isFolder || target->entry.packageType)) {
    return fail(409, "nameAlreadyExists", "A folder or package has that name.");
  }
  // The bytes about to be replaced count as free: with a quota of 100 and 90 used, putting 35
  // bytes in place of 30 gives 90 - 30 + 35 = 95 and fits. Filling the quota exactly is allowed.
  const std::int64_t freed = target ? static_cast<std::int64_t>(target->entry.content.size()) : 0;
  if (usedBytes() - freed + size > options.quotaTotal) {
    return fail(507, "quotaLimitReached", "Insufficient space available.");
  }
  if (target) {
    // The item keeps its id, name and folder, and just its content, hashes, version and date move
    // on.
    setContent(*target, std::move(data));
    *stored = target;
    return 200;
  }
  *stored = &insert(Entry{.id = newID(), .name = freeName(parentID, name), .parentID = parentID,
                          .mimeType = "application/octet-stream", .content = std::move(data)});
  return 201;
}

void FakeGraph::State::serveSimpleUpload(const httplib::Request& req, const ApiPath& path,
                                         const std::map<std::string, std::string>& query, httplib::Response& res) {
  // Checked before the path is looked up; a body of exactly the limit still passes.
  if (static_cast<std::int64_t>(req.body.size()) > options.simpleUploadLimit) {
    return sendError(res, 413, "requestTooLarge", "The request is larger than a simple upload may be.");
  }
  std::string parentID;
  std::string name;
  Node* existing = resolve(path, &parentID, &name);
  // No item and no missing name means that the base or a folder on the way is absent, so there is
  // nowhere to store the file.
  if (!existing && name.empty()) return sendError(res, 404, "itemNotFound", "The resource could not be found.");
  if (existing && existing->entry.isFolder) {
    return sendError(res, 409, "nameAlreadyExists", "A folder has that name.");
  }
  // With If-Match the item has to exist: a name still free gives 412, even for "*".
  if (!matches(req, existing)) return sendPreconditionFailed(res);
  // The default is "replace" here, while an upload session falls back to "fail".
  const std::string behavior = queryValue(query, "@microsoft.graph.conflictBehavior").value_or("replace");
  Node* stored = nullptr;
  int status = 0;
  // An item addressed by id is overwritten whatever the behaviour says. One reached by path goes
  // in by name instead, so that commit() applies "fail" or "rename" to it.
  if (existing && path.relative.empty()) {
    status = commit("", "", existing->entry.id, behavior, req.body, res, &stored);
  } else if (existing) {
    status = commit(existing->entry.parentID, existing->entry.name, "", behavior, req.body, res, &stored);
  } else {
    status = commit(parentID, name, "", behavior, req.body, res, &stored);
  }
  // For 0 the error is already in the response and must not be overwritten.
  if (status != 0) sendJson(res, status, render(*stored));
}

void FakeGraph::State::serveCreateSession(const httplib::Request& req, const ApiPath& path, httplib::Response& res) {
  std::string parentID;
  std::string name;
  Node* existing = resolve(path, &parentID, &name);
  if (!existing && name.empty()) return sendError(res, 404, "itemNotFound", "The resource could not be found.");
  if (existing && existing->entry.isFolder) return sendError(res, 409, "nameAlreadyExists", "A folder has that name.");
  if (!matches(req, existing)) return sendPreconditionFailed(res);
  Session session;
  // The same distinction as in a simple upload: by id the session remembers the item, by path it
  // remembers folder and name. A clash of names is not reported now but when the last fragment is
  // stored.
  if (existing && path.relative.empty()) {
    session.existingID = existing->entry.id;
  } else if (existing) {
    session.parentID = existing->entry.parentID;
    session.name = existing->entry.name;
  } else {
    if (!validName(name)) return sendError(res, 400, "invalidRequest", "The provided name contains invalid characters.");
    session.parentID = parentID;
    session.name = name;
  }
  session.conflictBehavior = "fail";
  if (!req.body.empty()) {
    Json body;
    try {
      body = Json::parse(req.body);
    } catch (const std::exception&) {
      return sendError(res, 400, "invalidRequest", "The request body is not valid JSON.");
    }
    if (body.is_object() && body.contains("item") && body["item"].is_object()) {
      const Json& item = body["item"];
      session.conflictBehavior = item.value("@microsoft.graph.conflictBehavior", "fail");
      // An early refusal from the declared size. The size is not kept: the total comes from the
      // fragments, and commit() tests the quota again with the bytes that really arrived.
      if (item.contains("fileSize") && item["fileSize"].is_number_integer() &&
          usedBytes() + item["fileSize"].get<std::int64_t>() > options.quotaTotal) {
        return sendError(res, 507, "quotaLimitReached", "Insufficient space available.");
      }
    }
  }
  // An item addressed by id gets its content replaced, whatever behaviour the body asked for.
  if (!session.existingID.empty()) session.conflictBehavior = "replace";
  // The token in the upload address is all that identifies the session. The expiry sent with it is
  // one day ahead of the simulated clock and is informative, not a limit that ends the session.
  const std::string id = token();
  sessions[id] = std::move(session);
  sendJson(res, 200,
           {{"uploadUrl", content.baseURL() + "/upload/" + id},
            {"expirationDateTime", isoDate(clock + 86400)},
            {"nextExpectedRanges", {"0-"}}});
}

void FakeGraph::State::serveSession(const httplib::Request& req, const std::string& id, httplib::Response& res) {
  const auto it = sessions.find(id);
  if (it == sessions.end()) {
    return sendError(res, 404, "itemNotFound", "The upload session was not found.", "uploadSessionNotFound");
  }
  Session& session = it->second;
  // The number of bytes held is also the offset expected next, so a client that lost track can
  // send GET and resume from "nextExpectedRanges".
  const auto received = static_cast<std::int64_t>(session.data.size());
  const Json status = {{"expirationDateTime", isoDate(clock + 86400)},
                       {"nextExpectedRanges", {std::to_string(received) + "-"}}};
  if (req.method == "DELETE") {
    cancelledSessions.push_back(id);
    // Erasing ends the life of the session reference, so the method returns without using it
    // again.
    sessions.erase(it);
    res.status = 204;
    return;
  }
  if (req.method == "GET") return sendJson(res, 200, status);
  if (req.method != "PUT") return sendError(res, 405, "notAllowed", "The method is not allowed on this resource.");

  // From here to the end of the checks nothing is stored, so a refused fragment leaves the session
  // as it was and a corrected one can follow.
  const auto range = parseContentRange(req.get_header_value("Content-Range"));
  if (!range) return sendError(res, 400, "invalidRequest", "The Content-Range header is missing or malformed.");
  const auto length = static_cast<std::int64_t>(req.body.size());
  if (range->last - range->first + 1 != length) {
    return sendError(res, 400, "invalidRequest", "The fragment length does not match its range.",
                     "fragmentLengthMismatch");
  }
  // Holds from the second fragment on, since the first one sets the total.
  if (session.total && *session.total != range->total) {
    return sendError(res, 400, "invalidRequest", "The declared total size changed.", "fragmentLengthMismatch");
  }
  if (range->last >= range->total) return sendError(res, 416, "invalidRange", "The range lies beyond the file.");
  // Sending a stored fragment again lands here: with 655360 bytes held, one starting at 0
  // overlaps. A client whose reply was lost has to ask for the state instead of repeating blindly.
  if (range->first < received) {
    return sendError(res, 416, "invalidRange", "Uploaded fragment overlaps with existing data.", "fragmentOverlap");
  }
  if (range->first > received) {
    return sendError(res, 416, "invalidRange", "The fragment does not start where the last one ended.",
                     "fragmentOutOfOrder");
  }
  if (length > kMaxFragment) {
    return sendError(res, 413, "requestTooLarge", "The fragment is too large.", "maxFragmentLengthExceeded");
  }
  // A file of 700000 bytes can go as 0-655359, which is 2 * 327680 bytes, and then 655360-699999.
  // The second has 44640 bytes, no multiple, but ends at the total and so is accepted.
  const bool last = range->last + 1 == range->total;
  if (!last && length % kFragmentMultiple != 0) {
    return sendError(res, 400, "invalidRequest", "Fragments must be multiples of 320 KiB.", "fragmentLengthMismatch");
  }
  session.total = range->total;
  session.data += req.body;
  if (!last) {
    return sendJson(res, 202,
                    {{"expirationDateTime", isoDate(clock + 86400)},
                     {"nextExpectedRanges", {std::to_string(session.data.size()) + "-"}}});
  }
  // The session is taken out before the bytes are stored, so it is over even when commit() refuses
  // them; a further request to its address gets 404. Moving it out first also avoids using the
  // reference after the erase.
  Session done = std::move(session);
  sessions.erase(it);
  Node* stored = nullptr;
  const int code =
      commit(done.parentID, done.name, done.existingID, done.conflictBehavior, std::move(done.data), res, &stored);
  if (code != 0) sendJson(res, code, render(*stored));
}

void FakeGraph::State::serveMonitor(const std::string& id, httplib::Response& res) {
  const auto it = monitors.find(id);
  if (it == monitors.end()) return sendError(res, 404, "itemNotFound", "The monitor was not found.");
  Monitor& monitor = it->second;
  // Counted after the lookup, so polls of an unknown id are not included.
  ++monitorPollCount;
  ++monitor.polls;
  // With a setting of 2 the first two polls report progress and the third gives the result; with 0
  // the first poll already does.
  if (monitor.neverFinishes || monitor.polls <= options.copyPollsBeforeCompletion) {
    return sendJson(res, 202, {{"operation", "ItemCopy"}, {"percentageComplete", 42.5}, {"status", "inProgress"}});
  }
  // A failed copy still answers 200, since the poll itself succeeded; the client has to read
  // "status" in the body.
  if (monitor.failure) {
    Json body = {{"operation", "ItemCopy"}, {"percentageComplete", 0.0}, {"status", "failed"}};
    if (!monitor.failure->empty()) body["error"] = {{"code", "generalException"}, {"message", *monitor.failure}};
    return sendJson(res, 200, body);
  }
  sendJson(res, 200, {{"percentageComplete", 100.0}, {"resourceId", monitor.resourceID}, {"status", "completed"}});
}

void FakeGraph::State::serveDelta(const std::map<std::string, std::string>& query, httplib::Response& res) {
  // Holds the parameters the client sent, for repetition in the links. A page size that comes from
  // the settings is not written there, so changing it also affects a listing under way.
  std::map<std::string, std::string> carried;
  if (auto value = queryValue(query, "$select")) carried["$select"] = *value;
  int top = deltaPageSize.value_or(options.defaultPageSize);
  try {
    if (auto value = queryValue(query, "$top")) {
      top = std::stoi(*value);
      carried["$top"] = *value;
    }
  } catch (const std::exception&) {
    return sendError(res, 400, "invalidRequest", "Invalid $top.");
  }
  if (top < 1) return sendError(res, 400, "invalidRequest", "Invalid $top.");
  const std::string path = "/me/drive/root/delta";
  const auto deltaLink = [&] { return pageLink(path, carried, "token", "D" + std::to_string(deltaEpoch) + "_" + std::to_string(seq)); };

  // Token forms: none (everything), "latest", D<epoch>_<seq> (changes after seq), and for further
  // pages N<epoch>_<from>_<until>_<offset>_<initial>.
  std::int64_t from = 0;
  // The upper end of the span is fixed on the first page and carried in the page tokens. Changes
  // made while a client is paging stay out of this round and come with its delta link.
  std::int64_t until = seq;
  std::size_t offset = 0;
  bool initial = true;
  if (auto value = queryValue(query, "token")) {
    // Skips the present content: the link starts at the newest sequence number, so what follows
    // are later changes alone.
    if (*value == "latest") return sendJson(res, 200, {{"value", Json::array()}, {"@odata.deltaLink", deltaLink()}});
    // The letter is cut off before splitting: "D1_12" gives "1" and "12". A token of one character
    // or none leaves an empty part, which fails as a number and ends in the 400.
    const auto parts = split(value->size() > 1 ? value->substr(1) : std::string(), '_');
    try {
      const int epoch = std::stoi(parts.at(0));
      // Checked before the rest of the token is read. The Location leads to the feed without a
      // token, where the client starts over with a full listing.
      if (epoch != deltaEpoch) {
        res.set_header("Location", linkBase() + path);
        return sendError(res, 410, "resyncRequired", "Resync required. Replace any local items with the server's version.",
                         "resyncChangesApplyDifferences");
      }
      // "D1_12" asks for what came after entry 12. "N1_0_12_2_1" continues an initial listing of
      // entries 1 to 12 at its third item.
      if ((*value)[0] == 'D' && parts.size() == 2) {
        from = std::stoll(parts[1]);
        initial = false;
      } else if ((*value)[0] == 'N' && parts.size() == 5) {
        from = std::stoll(parts[1]);
        until = std::stoll(parts[2]);
        offset = std::stoul(parts[3]);
        initial = parts[4] == "1";
      } else {
        // Thrown to reach the handler below, so a token of the wrong form and one with bad numbers
        // get the same answer.
        throw std::invalid_argument("token");
      }
    } catch (const std::exception&) {
      return sendError(res, 400, "invalidRequest", "The delta token is not valid.");
    }
  }

  std::vector<const LogEntry*> entries;
  // Skips what the client has already seen: with entries 1 to 5 and a token at 3, the first one
  // taken is 4. This needs the log to be in rising order, which appending with ++seq guarantees.
  const auto unseen =
      std::partition_point(log.begin(), log.end(), [&](const LogEntry& entry) { return entry.seq <= from; });
  for (auto entry = unseen; entry != log.end() && entry->seq <= until; ++entry) entries.push_back(&*entry);
  if (deltaCoalesces) {
    // Keeps the last entry of each item and leaves the order alone: for A at 1, B at 2 and A at 3
    // the result is B, then A.
    std::map<std::string, std::int64_t> lastSeq;
    for (const auto* entry : entries) lastSeq[entry->id] = entry->seq;
    std::erase_if(entries, [&](const LogEntry* entry) { return lastSeq[entry->id] != entry->seq; });
  }
  // A client that starts from nothing has nothing to delete, so tombstones are left out. The
  // lookup also drops earlier snapshots of items that are gone by now, which remain in the list
  // when entries are not coalesced.
  if (initial) {
    std::erase_if(entries, [&](const LogEntry* entry) { return entry->deleted || !find(entry->id); });
  }
  const auto select = queryValue(query, "$select");
  Json value = Json::array();
  for (std::size_t i = offset; i < entries.size() && i < offset + static_cast<std::size_t>(top); ++i) {
    value.push_back(selectFields(entries[i]->snapshot, select));
  }
  Json body = {{"value", value}};
  if (offset + static_cast<std::size_t>(top) < entries.size()) {
    // The token repeats the span and the initial flag along with the new offset, so the server
    // keeps no state between pages.
    body["@odata.nextLink"] =
        pageLink(path, carried, "token",
                 "N" + std::to_string(deltaEpoch) + "_" + std::to_string(from) + "_" + std::to_string(until) + "_" +
                     std::to_string(offset + static_cast<std::size_t>(top)) + "_" + (initial ? "1" : "0"));
  } else {
    // Ends at the span's upper limit rather than at the newest entry, so changes logged during the
    // paging are reported next time instead of being lost.
    body["@odata.deltaLink"] = pageLink(path, carried, "token",
                                        "D" + std::to_string(deltaEpoch) + "_" + std::to_string(until));
  }
  sendJson(res, 200, body);
}

void FakeGraph::State::serveSearch(const std::string& text, const std::map<std::string, std::string>& query,
                                   httplib::Response& res) {
  const auto paging = pagingOf(query, options.defaultPageSize, res);
  if (!paging) return;
  const auto [top, offset] = *paging;
  const std::string wanted = asciiLower(text);
  std::vector<Node*> matches;
  // Looks at the whole map, so results come in the order of the ids as text. Names match anywhere
  // within them and without regard to ASCII case; folders are included, the root and deleted items
  // are not.
  for (auto& [id, node] : nodes) {
    if (!node.entry.deleted && id != rootID && asciiLower(node.entry.name).find(wanted) != std::string::npos) {
      matches.push_back(&node);
    }
  }
  const auto select = queryValue(query, "$select");
  Json value = Json::array();
  for (std::size_t i = offset; i < matches.size() && i < offset + static_cast<std::size_t>(top); ++i) {
    // Search results carry no download link, unlike a listing of children.
    value.push_back(selectFields(render(*matches[i]), select));
  }
  Json body = {{"value", value}};
  if (offset + static_cast<std::size_t>(top) < matches.size()) {
    std::string doubled;
    // Undoes what parseApiPath did, so the link parses back to the same text: "it's" is doubled to
    // "it''s" and then escaped to "it%27%27s".
    for (char c : text) doubled += c == '\'' ? std::string("''") : std::string(1, c);
    std::map<std::string, std::string> carried;
    if (select) carried["$select"] = *select;
    carried["$top"] = std::to_string(top);
    body["@odata.nextLink"] = pageLink("/me/drive/root/search(q='" + encodeSegment(doubled) + "')", carried,
                                       "$skiptoken", std::to_string(offset + static_cast<std::size_t>(top)));
  }
  sendJson(res, 200, body);
}

void FakeGraph::State::serveDownload(const httplib::Request& req, const std::string& token,
                                     std::optional<Fault>& damage, httplib::Response& res) {
  if (req.method != "GET") return sendError(res, 405, "notAllowed", "The method is not allowed on this resource.");
  // Error replies from here on leave the damage set, and serve() then applies it to the error
  // body.
  const auto it = links.find(token);
  if (it == links.end()) return sendError(res, 404, "itemNotFound", "The link is not valid.");
  if (it->second.expiredStatus != 0) {
    return sendError(res, it->second.expiredStatus, "accessDenied", "The link has expired.");
  }
  // A link holds its own copy of the bytes, yet it stops working once its item is deleted.
  Node* node = find(it->second.itemID);
  if (!node) return sendError(res, 404, "itemNotFound", "The resource could not be found.");
  serveBytes(req, res, ByteSource::of(it->second.content), BodyOptions{.honourRange = !ignoreRange}, damage);
  // serveBytes has been given the damage with the content; clearing it keeps serve() from applying
  // it a second time.
  damage.reset();
}

// --- FakeGraph ----------------------------------------------------------------------------------------

FakeGraph::FakeGraph() : FakeGraph(Options{}) {}

FakeGraph::FakeGraph(Options options) : state_(std::make_unique<State>(std::move(options))) {
  // The handlers keep this plain pointer, so the State must outlive the servers' activity. It is
  // held by a unique_ptr, so its address does not depend on where the FakeGraph lies.
  State* s = state_.get();
  const auto install = [s](FakeHttpServer& server, Origin origin) {
    decideRangesInHandlers(server.server());
    // One pattern takes all paths for these methods, because the routing is done in serve(), where
    // faults and the Authorization rule come first.
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      server.route(method, ".*", [s, origin](const httplib::Request& req, httplib::Response& res) {
        s->serve(origin, req, res);
      });
    }
  };
  install(s->api, Origin::api);
  install(s->content, Origin::content);
  install(s->foreign, Origin::foreign);
  // No request can arrive yet, but the helpers expect the mutex to be held.
  std::lock_guard lock(s->mutex);
  // The root passes through insert() like any other item, so it becomes the first log entry and
  // opens an initial delta listing. Its empty parent id means no parent is logged.
  s->insert(Entry{.id = s->rootID, .name = "root", .isFolder = true});
}

// The servers are stopped before the State is destroyed, since their handlers use it.
FakeGraph::~FakeGraph() { stop(); }

// Replies of the API server carry addresses on the content server, and links can be set to the
// foreign one, so the three run together.
void FakeGraph::start() {
  state_->api.start();
  state_->content.start();
  state_->foreign.start();
}

void FakeGraph::stop() {
  state_->api.stop();
  state_->content.stop();
  state_->foreign.stop();
}

std::string FakeGraph::apiBaseURL() const { return state_->api.baseURL() + "/v1.0"; }
std::string FakeGraph::apiOrigin() const { return state_->api.baseURL(); }
std::string FakeGraph::contentOrigin() const { return state_->content.baseURL(); }
std::string FakeGraph::foreignOrigin() const { return state_->foreign.baseURL(); }

std::string FakeGraph::rootID() const { return state_->rootID; }
std::string FakeGraph::driveID() const { return state_->driveID; }

// Seeding goes through insert(), so it shows up in the delta feed like a change by another client.
// The name is neither validated nor tested for a clash, so a test can create twins. A missing
// parent throws.
std::string FakeGraph::addFolder(const std::string& parentID, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  State::Node* parent = state_->find(parentID);
  if (!parent) throw std::invalid_argument("FakeGraph::addFolder: no such parent");
  // Stores the parent's real id rather than the argument: an item filed under the alias "root"
  // would not be found by lookups in the index.
  return state_->insert(Entry{.id = state_->newID(), .name = name, .parentID = parent->entry.id, .isFolder = true})
      .entry.id;
}

// Keeps the MIME type it is given, while files that arrive by upload are stored as
// "application/octet-stream". The quota is not checked.
std::string FakeGraph::addFile(const std::string& parentID, const std::string& name, std::string content,
                               std::string mimeType) {
  std::lock_guard lock(state_->mutex);
  State::Node* parent = state_->find(parentID);
  if (!parent) throw std::invalid_argument("FakeGraph::addFile: no such parent");
  return state_
      ->insert(Entry{.id = state_->newID(), .name = name, .parentID = parent->entry.id, .mimeType = std::move(mimeType),
                     .content = std::move(content)})
      .entry.id;
}

// A package has no content and counts 0 bytes. Its type makes the handlers refuse to download it
// or to upload over it.
std::string FakeGraph::addPackage(const std::string& parentID, const std::string& name, std::string type) {
  std::lock_guard lock(state_->mutex);
  State::Node* parent = state_->find(parentID);
  if (!parent) throw std::invalid_argument("FakeGraph::addPackage: no such parent");
  return state_
      ->insert(Entry{.id = state_->newID(), .name = name, .parentID = parent->entry.id, .packageType = std::move(type)})
      .entry.id;
}

void FakeGraph::renameItem(const std::string& id, const std::string& name) {
  std::lock_guard lock(state_->mutex);
  State::Node* node = state_->find(id);
  if (!node) throw std::invalid_argument("FakeGraph::renameItem: no such item");
  // The new name is set before the change is logged. The folder is not logged again, as its count
  // and size stay the same.
  state_->place(*node, name, node->entry.parentID);
  state_->recordChange(*node);
}

// Does not test for a move into the item's own subtree as servePatch does, so the caller must not
// ask for one: the upward walks rely on reaching the root.
void FakeGraph::moveItem(const std::string& id, const std::string& parentID) {
  std::lock_guard lock(state_->mutex);
  State::Node* node = state_->find(id);
  State::Node* parent = state_->find(parentID);
  if (!node || !parent) throw std::invalid_argument("FakeGraph::moveItem: no such item");
  // A copy, because place() overwrites the parent id that is needed for the log entry afterwards.
  const std::string oldParent = node->entry.parentID;
  state_->place(*node, node->entry.name, parent->entry.id);
  state_->recordChange(*node);
  state_->recordParentChange(oldParent);
  state_->recordParentChange(parent->entry.id);
}

void FakeGraph::replaceContent(const std::string& id, std::string content) {
  std::lock_guard lock(state_->mutex);
  State::Node* node = state_->find(id);
  if (!node) throw std::invalid_argument("FakeGraph::replaceContent: no such item");
  // Raises the version, so a link issued earlier keeps the old bytes and the next lookup issues a
  // new one. The folders above change size but get no log entry here.
  state_->setContent(*node, std::move(content));
}

// Logs tombstones for everything below the item, then its own, and last the folder it was in, the
// same order as a DELETE request.
void FakeGraph::deleteItem(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  State::Node* node = state_->find(id);
  if (!node) throw std::invalid_argument("FakeGraph::deleteItem: no such item");
  const std::string parentID = node->entry.parentID;
  state_->remove(*node);
  state_->recordParentChange(parentID);
}

// Reads the map directly instead of using find(), so a deleted item is still returned, with its
// deleted flag set.
std::optional<FakeGraph::Entry> FakeGraph::entry(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->nodes.find(id == "root" ? state_->rootID : id);
  if (it == state_->nodes.end()) return std::nullopt;
  return it->second.entry;
}

// The alias is translated here because the index knows real ids alone. Deleted items are not
// found, and the name matches without regard to ASCII case.
std::optional<FakeGraph::Entry> FakeGraph::child(const std::string& parentID, const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  State::Node* node = state_->childNamed(parentID == "root" ? state_->rootID : parentID, name);
  if (!node) return std::nullopt;
  return node->entry;
}

// Returns copies, so the result can be used after the lock is released and does not follow later
// changes.
std::vector<FakeGraph::Entry> FakeGraph::children(const std::string& parentID) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Entry> out;
  for (auto* node : state_->liveChildren(parentID == "root" ? state_->rootID : parentID)) out.push_back(node->entry);
  return out;
}

void FakeGraph::setUser(nlohmann::json me) {
  std::lock_guard lock(state_->mutex);
  state_->me = std::move(me);
}

// Takes effect with the next request; the former token is then refused unless the check accepts
// it.
void FakeGraph::setAccessToken(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->options.accessToken = std::move(token);
}

// The check works beside the fixed token and does not replace it.
void FakeGraph::setAccessTokenCheck(std::function<bool(const std::string&)> accepts) {
  std::lock_guard lock(state_->mutex);
  state_->acceptsToken = std::move(accepts);
}

void FakeGraph::setLinkOrigin(Origin origin) {
  std::lock_guard lock(state_->mutex);
  state_->linkOrigin = origin;
}

// Marks the links issued so far, and the next lookup of a file makes a new one because the current
// link has expired. A status of 0 would make the old links usable again.
void FakeGraph::expireDownloadLinks(int status) {
  std::lock_guard lock(state_->mutex);
  for (auto& [token, link] : state_->links) link.expiredStatus = status;
}

void FakeGraph::setDownloadUrlSelectable(bool selectable) {
  std::lock_guard lock(state_->mutex);
  state_->downloadUrlSelectable = selectable;
}

void FakeGraph::setLegacyDownloadKey(bool legacy) {
  std::lock_guard lock(state_->mutex);
  state_->legacyDownloadKey = legacy;
}

void FakeGraph::setIgnoreRange(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignoreRange = ignore;
}

void FakeGraph::expireDeltaTokens() {
  std::lock_guard lock(state_->mutex);
  ++state_->deltaEpoch;
}

void FakeGraph::setDeltaCoalesces(bool coalesces) {
  std::lock_guard lock(state_->mutex);
  state_->deltaCoalesces = coalesces;
}

// Must be at least 1: a smaller value makes delta requests without their own "$top" fail with 400.
void FakeGraph::setDeltaPageSize(int size) {
  std::lock_guard lock(state_->mutex);
  state_->deltaPageSize = size;
}

void FakeGraph::failNextCopy(std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->nextCopyFailure = std::move(message);
}

// Affects copies requested from now on; monitors already open keep what they were created with.
void FakeGraph::setCopiesNeverFinish(bool never) {
  std::lock_guard lock(state_->mutex);
  state_->copiesNeverFinish = never;
}

// Read at each poll, so unlike the switch above it also changes how open monitors answer.
void FakeGraph::setCopyPollsBeforeCompletion(int polls) {
  std::lock_guard lock(state_->mutex);
  state_->options.copyPollsBeforeCompletion = polls;
}

void FakeGraph::omitNextCopyLocation() {
  std::lock_guard lock(state_->mutex);
  state_->omitCopyLocation = true;
}

void FakeGraph::setSimpleUploadLimit(std::int64_t bytes) {
  std::lock_guard lock(state_->mutex);
  state_->options.simpleUploadLimit = bytes;
}

// The route in the given fault is overwritten, so the server is chosen by the origin argument
// alone.
void FakeGraph::injectFault(Fault fault, Origin origin) {
  fault.match.route = originName(origin);
  state_->faults.add(std::move(fault));
}

void FakeGraph::clearFaults() { state_->faults.clear(); }

FakeHttpServer& FakeGraph::server(Origin origin) {
  switch (origin) {
    case Origin::api: return state_->api;
    case Origin::content: return state_->content;
    case Origin::foreign: return state_->foreign;
  }
  return state_->api;
}

std::vector<RecordedRequest> FakeGraph::requests(Origin origin) const {
  switch (origin) {
    case Origin::api: return state_->api.requests();
    case Origin::content: return state_->content.requests();
    case Origin::foreign: return state_->foreign.requests();
  }
  return {};
}

// Clears the recorded requests of all three servers and nothing else: injected faults, poll counts
// and the note about the Authorization header remain.
void FakeGraph::clearRequests() {
  state_->api.clearRequests();
  state_->content.clearRequests();
  state_->foreign.clearRequests();
}

bool FakeGraph::authorizationSeenOffApi() const {
  std::lock_guard lock(state_->mutex);
  return state_->authorizationOffApi;
}

std::vector<std::string> FakeGraph::cancelledUploadSessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelledSessions;
}

// Lists sessions neither finished nor cancelled, in the order of their tokens and not of their
// opening.
std::vector<std::string> FakeGraph::openUploadSessions() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, session] : state_->sessions) out.push_back(id);
  return out;
}

// A total over all monitors, including polls answered with progress.
int FakeGraph::monitorPolls() const {
  std::lock_guard lock(state_->mutex);
  return state_->monitorPollCount;
}

std::string FakeGraph::quickXorHash(const std::string& bytes) {
  // Each byte is rotated left by (i * 11) mod 160 bits inside a 160-bit block and XORed into it; the
  // block is kept little-endian, so the rotation lands on at most two neighbouring bytes.
  std::array<unsigned char, 20> block{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each byte starts 11 bits after the one before it and wraps at 160: byte 1 starts at bit 11,
    // byte 15 at 165 - 160 = 5.
    const std::size_t shift = (i * 11) % 160;
    // The byte is widened before the shift, so up to 7 bits may run over into the next block byte.
    // For byte 1 with the value 0xF0 the shift is 3, giving 0x780: 0x80 goes into block byte 1 and
    // 0x07 into block byte 2.
    const unsigned value = static_cast<unsigned char>(bytes[i]) << (shift % 8);
    block[shift / 8] ^= static_cast<unsigned char>(value & 0xFF);
    // The modulus carries the overflow of the last block byte, 19, back to byte 0, which closes
    // the rotation.
    block[(shift / 8 + 1) % 20] ^= static_cast<unsigned char>(value >> 8);
  }
  auto length = static_cast<std::uint64_t>(bytes.size());
  // The length is XORed into the last eight bytes, 12 to 19, lowest byte first, so inputs that
  // leave the same block but differ in length get different hashes.
  for (int i = 0; i < 8; ++i) {
    block[12 + i] ^= static_cast<unsigned char>(length & 0xFF);
    length >>= 8;
  }
  return base64(block.data(), block.size());
}

}  // namespace qm::testing
