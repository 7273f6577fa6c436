/*
 * Runs an in-memory imitation of the Dropbox HTTP API for tests, on one server for RPC calls, one
 * for file content and one for temporary links. A request goes through serveRoute, which takes an
 * injected fault if one is due, runs the handler, turns a thrown Failure into its reply and
 * delivers the result outside the state lock. Handlers check the JSON argument, take the single
 * State mutex, check the bearer token and then work on a path-keyed store whose side indexes and
 * change journal move together with it. Listings and cursors read that store and journal, so
 * changes made by the test-facing methods show up in later pages just like changes made over HTTP.
 * Store methods report refusals as WriteFailure, and each route puts its own tag in front before
 * it becomes a 409. A custom token service has to be installed before start(), because the token
 * route reads it without the lock.
 */
#include "QuillmereDemoCloud/Fakes/FakeDropbox.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Platform/Date.h"
#include "Platform/TextCase.h"
#include "QuillmereDemoCloud/Fakes/FaultPlan.h"
#include "QuillmereDemoCloud/Fakes/ServeBytes.h"

namespace qm::testing {
namespace {

using Json = nlohmann::json;

// Block length of the content hash, in bytes. Content of exactly 4,194,304 bytes has one block
// digest and one byte more gives two, so another value would change the hash of files longer than
// the smaller of the two lengths.
constexpr std::size_t kHashBlock = 4 * 1024 * 1024;
// Compared with the length of the UTF-8 string, so it counts bytes and a query of accented letters
// reaches it in fewer characters.
constexpr std::size_t kMaxSearchQuery = 1000;
// The first server_modified stamp; every change moves the fake's clock on by one second.
constexpr double kEpochUnixSeconds = 1704067200;  // 2024-01-01T00:00:00Z

// A connection kept open holds a server thread until it idles out, so there are enough for every
// connection a busy client keeps.
FakeHttpServer::Options serverOptions(bool keepAlive) {
  return FakeHttpServer::Options{.keepAlive = keepAlive, .threads = keepAlive ? std::size_t{48} : std::size_t{8}};
}

// Writes the high half of each byte first, in lower case: 0x2F becomes "2f". The bytes must be
// unsigned, or the shift could give a negative index into the digits.
std::string toHex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// The caller provides room for 32 bytes. The exception is not a Failure, so serveRoute does not
// turn it into a route error.
void sha256(std::string_view data, unsigned char out[32]) {
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
}

// JSON the way the service puts it into a header: ASCII only, 0x7F and everything above escaped as
// \uXXXX (surrogate pairs beyond the Basic Multilingual Plane).
std::string headerSafeJson(const Json& value) {
  // The -1 keeps the JSON on one line, so no line break can end the header early, and the last
  // argument makes the library escape non-ASCII characters.
  const std::string ascii = value.dump(-1, ' ', true);
  std::string out;
  out.reserve(ascii.size());
  for (char c : ascii) {
    if (c == 0x7F) {
      out += "\\u007f";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The one folding used for store keys. A path has to pass through it before it is compared with a
// key of nodes, childrenByFolder or the journal, or the lookup misses.
std::string lower(std::string_view text) { return unicodeLowercased(text); }

// The text before the last "/" ("" for a top-level path).
std::string parentPath(std::string_view path) {
  // A text without a slash also gives "", so repeated calls shorten any path until it is empty.
  // The loop in ensureParents ends because of that.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// A text with no slash comes back whole; "/a/b.txt" gives "b.txt".
std::string lastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Decodes one form component: "a%2Fb+c" becomes "a/b c". An escape that is cut short or not
// hexadecimal, such as "%2" at the end or "%zz", is copied through unchanged instead of failing.
std::string urlDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two hex digits; the loop's own step then passes the percent sign.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded "&" or "=" inside a value does not split it.
std::map<std::string, std::string> parseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const auto eq = pair.find('=');
    // A piece without "=" is dropped, and a repeated name keeps its last value: "a=1&b&a=2" gives
    // only a=2.
    if (eq != std::string_view::npos) out[urlDecode(pair.substr(0, eq))] = urlDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// What a handler answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // File bytes, served instead of `body` with the request's Range honoured.
  std::shared_ptr<const std::string> bytes;
};

// For 200 answers and for errors alike; the content type stays at Reply's default of
// application/json.
Reply jsonReply(const Json& value, int status = 200) { return Reply{.status = status, .body = value.dump()}; }

Reply textReply(int status, std::string text) {
  return Reply{.status = status, .body = std::move(text), .contentType = "text/plain; charset=utf-8"};
}

// A failure raised inside a handler: a 400 with plain text, or a 409 route error.
struct Failure {
  // The finished answer, with status and body. serveRoute catches the Failure and delivers this in
  // place of the handler's result.
  Reply reply;
};

// Being noreturn lets callers use a value right after the check that would have refused it, and
// end a function on this call without a return.
[[noreturn]] void badRequest(const std::string& route, const std::string& message) {
  throw Failure{textReply(400, "Error in call to API function \"" + route + "\": " + message)};
}

// The summary ends in a slash and a varying run of dots, as the service's does; clients must not
// parse it.
std::string summaryOf(const std::vector<std::string>& tags) {
  // Atomic because faultReply builds summaries without the state lock while handlers on other
  // threads build theirs.
  static std::atomic<unsigned> counter{0};
  std::string out;
  for (const auto& tag : tags) out += tag + "/";
  // The remainder is taken before the addition, so the runs go one, two, three dots and round
  // again: "path/not_found/." and then "path/not_found/..".
  out += std::string(1 + counter++ % 3, '.');
  return out;
}

// The tags for the summary come separately because the error object can hold more than tags, as
// incorrect_offset does with its correct_offset.
[[noreturn]] void routeError(Json error, const std::vector<std::string>& summaryTags) {
  throw Failure{jsonReply(Json{{"error_summary", summaryOf(summaryTags)}, {"error", std::move(error)}}, 409)};
}

// A chain of union tags, each nested under the one before: {".tag":"path","path":{".tag":"x"}}.
Json nestedTags(const std::vector<std::string>& tags) {
  // Needs at least one tag, since back() of an empty vector is undefined.
  Json inner = Json{{".tag", tags.back()}};
  // Builds from the innermost tag outwards. For path, conflict, file it starts with
  // {".tag":"file"}, wraps that under "conflict" and wraps the result under "path".
  for (auto it = tags.rbegin() + 1; it != tags.rend(); ++it) {
    inner = Json{{".tag", *it}, {*it, inner}};
  }
  return inner;
}

[[noreturn]] void nestedRouteError(const std::vector<std::string>& tags) { routeError(nestedTags(tags), tags); }

// A write failure below a route's own wrapping ("conflict", "file" ...).
struct WriteFailure {
  // Tags without the route's own outer one. The pair conflict, file is reported as
  // path/conflict/file when creating a folder and as to/conflict/file when moving, which the store
  // cannot know.
  std::vector<std::string> tags;
};

// The JSON shapes an argument field may have. unionValue covers both spellings of a tag, the bare
// string and the object with ".tag", while any accepts whatever is not null.
enum class FieldType { string, boolean, unsignedInteger, object, unionValue, any };

struct Field {
  const char* name;
  FieldType type;
  bool required = false;
};

const char* typeName(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  // The integer test must come before is_number, which is true for integers as well and would name
  // them "float".
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "float";
  if (value.is_string()) return "string";
  if (value.is_array()) return "list";
  return "object";
}

// A null fits none of the types, so an optional field has to be left out; sending it as null is
// refused.
bool fits(const Json& value, FieldType type) {
  switch (type) {
    case FieldType::string:
      return value.is_string();
    case FieldType::boolean:
      return value.is_boolean();
    case FieldType::unsignedInteger:
      // The parser stores 5 as unsigned and -1 as signed. The second half lets in a signed number
      // that is not negative; 5.0 is a float and is refused.
      return value.is_number_unsigned() || (value.is_number_integer() && value >= 0);
    case FieldType::object:
      return value.is_object();
    case FieldType::unionValue:
      return value.is_string() || (value.is_object() && value.contains(".tag"));
    case FieldType::any:
      return !value.is_null();
  }
  return false;
}

const char* expectedName(FieldType type) {
  switch (type) {
    case FieldType::string:
      return "string";
    case FieldType::boolean:
      return "boolean";
    case FieldType::unsignedInteger:
      return "unsigned integer";
    case FieldType::object:
      return "object";
    case FieldType::unionValue:
      return "union";
    case FieldType::any:
      return "value";
  }
  return "value";
}

// Stone's struct checks: an object, no unknown field, every field of its type, required ones present.
void checkFields(const std::string& route, const std::string& where, const Json& args,
                 std::initializer_list<Field> fields) {
  // Once checkFields returns, a handler may read required fields with at() and get() unchecked,
  // and optional ones after contains(). New fields must be added to the route's table first, or
  // requests using them get a 400.
  if (!args.is_object()) badRequest(route, where + ": expected object, got " + typeName(args));
  // Fields that were sent are checked before missing ones, so {"pth":"/a"} is reported as an
  // unknown field and not as a missing "path".
  for (const auto& entry : args.items()) {
    const std::string& key = entry.key();
    const Json& value = entry.value();
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return key == f.name; });
    if (field == fields.end()) badRequest(route, where + ": unknown field '" + key + "'");
    if (!fits(value, field->type)) {
      badRequest(route, where + ": " + key + ": expected " + expectedName(field->type) + ", got " + typeName(value));
    }
  }
  for (const auto& field : fields) {
    if (field.required && !args.contains(field.name)) {
      badRequest(route, where + ": missing required field '" + std::string(field.name) + "'");
    }
  }
}

// Expects a value that passed the unionValue check. Both "active" and {".tag":"active"} give
// "active".
std::string unionTag(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.at(".tag").get<std::string>();
}

// An absent option counts as false. The field must already have been checked as boolean, since
// get<bool>() throws on other types.
bool flag(const Json& args, const char* key) { return args.contains(key) && args.at(key).get<bool>(); }

// Answers a read of `content`; the request's Range is honoured when the reply is delivered.
Reply bytesReply(const std::shared_ptr<const std::string>& content) {
  // Shares the file's bytes without copying them. The reply is delivered after the lock is
  // released, so the file may be replaced or deleted meanwhile, and this share keeps the old bytes
  // alive until the reply is gone.
  Reply reply{.contentType = "application/octet-stream", .bytes = content};
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  return reply;
}

bool isHeaderSafe(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes above 0x7F would be negative where char is signed. As unsigned
    // values they fail the upper limit, so only space to "~" passes.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

// Names the service keeps out of an account.
bool isDisallowedName(const std::string& lowerName) {
  // Whole names, already in lower case: "Thumbs.db" must be folded before the call, and
  // "thumbs.db.txt" does not match.
  static const std::set<std::string> kNames = {"desktop.ini", "thumbs.db", ".ds_store",
                                               "icon\r",      ".dropbox",  ".dropbox.attr"};
  return kNames.count(lowerName) > 0;
}

}  // namespace

// Everything the handlers and the test-facing methods share. The methods here take no lock
// themselves: the caller holds mutex, which is not recursive, so locking again inside them would
// hang. The fault plan is reached without that mutex.
struct FakeDropbox::State {
  // One file or folder. Its store key is not kept here but is the folded pathDisplay, so changing
  // pathDisplay means inserting the node again. Files have content, rev, times and hash; folders
  // leave those empty.
  struct Node {
    // Stays with the item when it is overwritten or moved; a copy gets a new one.
    std::string id;
    std::string pathDisplay;
    bool isFolder = false;
    // Never edited in place: a write puts a new string here, so replies and temporary links that
    // share the old one keep reading the bytes they started with.
    std::shared_ptr<const std::string> content;
    std::string rev;
    std::string serverModified;
    std::string clientModified;
    std::string hash;
  };
  // Records that a path was touched, not what happened to it. Readers look up what is there now;
  // the display path is kept because after a deletion there is no node left to ask.
  struct Event {
    std::uint64_t seq = 0;
    std::string pathLower;
    std::string pathDisplay;
  };
  // A place in a folder's change stream, stored under the opaque string the client gets. A stored
  // cursor is not altered later: page() works on a copy and issues a new one.
  struct Cursor {
    std::string scope;  // lower-case folder path, "" for the root
    bool recursive = false;
    // Entries per page, checked by listFolder to lie within 1 to 2000 and carried on to every
    // following page.
    std::int64_t limit = 2000;
    std::uint64_t position = 0;  // journal sequence already reported
    std::vector<Json> pending;   // entries found but not yet handed out
    // Order of issue, starting at 1; resetCursors compares against it.
    std::uint64_t number = 0;
  };
  // An unfinished upload. The length of data is the offset the next request must state, and closed
  // means that no further bytes are accepted.
  struct Session {
    std::string data;
    bool closed = false;
  };
  // Holds the content as it was when the link was made, so the link goes on serving those bytes
  // after the file is overwritten or deleted. The steady clock keeps its lifetime independent of
  // changes to the system time.
  struct Link {
    std::shared_ptr<const std::string> content;
    std::chrono::steady_clock::time_point expires;
    std::uint64_t number = 0;
  };

  // The token is read from the member, since the parameter has been moved from by then. This
  // relies on options being declared before token.
  explicit State(Options o) : options(std::move(o)), token(options.accessToken) {}

  Options options;
  mutable std::mutex mutex;

  // The ordering matters: everything below a folder is one unbroken run that starts at its key
  // plus "/". Starting at the bare key would also meet siblings such as "/a-b", which sorts
  // between "/a" and "/a/x".
  std::map<std::string, Node> nodes;  // by lower-case path
  // The lower-case paths of each folder's children ("" for the root's), so a listing reads only them.
  std::map<std::string, std::set<std::string>> childrenByFolder;
  // The reverse of nodes, by item id. It must change together with nodes, as insert and eraseTree
  // do.
  std::map<std::string, std::string> pathByID;
  std::vector<Event> journal;  // in rising sequence: a cursor finds its place by bisection
  // Number of the newest journal event. A cursor whose position equals it has seen everything so
  // far.
  std::uint64_t seq = 0;
  std::int64_t usedBytes = 0;  // the content bytes of every file, kept as files change
  std::uint64_t idCounter = 0;
  std::uint64_t revCounter = 0;
  // Seconds the fake's clock has moved on; now() raises it on each call.
  std::uint64_t tick = 0;

  std::map<std::string, Cursor> cursors;
  std::uint64_t cursorCounter = 0;
  // Despite the name the bound is inclusive: a cursor with this number or a lower one answers
  // "reset".
  std::uint64_t cursorsResetBelow = 0;

  std::map<std::string, Session> sessions;
  int sessionsStarted = 0;

  std::map<std::string, Link> links;
  std::uint64_t linkCounter = 0;
  // Inclusive as well: a link with this number or a lower one answers 410.
  std::uint64_t linksExpiredBelow = 0;

  std::string token;
  // Makes authorize refuse the current token as expired, until a refresh replaces it.
  bool tokenExpired = false;
  // Set before start(); see useTokenService.
  httplib::Server::Handler tokenService;
  // Asked about tokens the fake's own check did not accept. It runs while mutex is held, so it
  // must not call a FakeDropbox method that takes the lock.
  std::function<bool(const std::string&)> acceptsToken;
  // Starts at 1, so the first refreshed token ends in 2.
  int tokenCounter = 1;
  int refreshes = 0;

  FaultPlan faults;
  // Set once in the constructor and put in front of every temporary link.
  std::string linkBase;

  // --- store ---------------------------------------------------------------------------------

  std::string nextID() {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "id:fakeDbx%013llu", static_cast<unsigned long long>(++idCounter));
    return buffer;
  }
  // A fixed prefix and at least twelve hex digits of a counter, so no two calls give the same rev;
  // the 26th ends in "1a".
  std::string nextRev() {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "015%012llx", static_cast<unsigned long long>(++revCounter));
    return buffer;
  }
  // The tick goes up before it is added, so the first stamp lies one second after
  // kEpochUnixSeconds and each later one a second further on.
  std::string now() {
    return Date::fromUnixSeconds(kEpochUnixSeconds + static_cast<double>(++tick)).iso8601WholeSeconds();
  }

  // The only place that raises seq and appends to the journal, which keeps the journal sorted for
  // the bisection in changesSince.
  void note(const std::string& pathDisplay) { journal.push_back(Event{++seq, lower(pathDisplay), pathDisplay}); }

  static std::int64_t bytesOf(const Node& node) {
    return node.isFolder || !node.content ? 0 : static_cast<std::int64_t>(node.content->size());
  }

  // Takes a key that is already folded. The pointer stays valid while other items come and go, but
  // not once this item is erased; if the item is overwritten, the pointer shows the new node.
  const Node* find(const std::string& pathLower) const {
    const auto it = nodes.find(pathLower);
    return it == nodes.end() ? nullptr : &it->second;
  }

  // The lower-case path of an id or a path argument; nothing when no item is there.
  std::optional<std::string> locate(const std::string& pathOrID) const {
    // Ids are matched exactly, while paths are folded first. The root has no node, so "" finds
    // nothing here and callers deal with it beforehand.
    if (pathOrID.rfind("id:", 0) == 0) {
      const auto it = pathByID.find(pathOrID);
      if (it == pathByID.end()) return std::nullopt;
      return it->second;
    }
    const std::string key = lower(pathOrID);
    if (nodes.count(key) == 0) return std::nullopt;
    return key;
  }

  // Puts a node at its path, new or replacing, and keeps the indexes, the byte count and the
  // journal in step. Parent folders are not made here, so ensureParents comes first. A replacing
  // node should carry the replaced one's id, as commit arranges, because the old id's index entry
  // is not removed.
  void insert(Node node) {
    const std::string key = lower(node.pathDisplay);
    pathByID[node.id] = key;
    // Copied out because the node is moved into the map before the change is noted.
    const std::string display = node.pathDisplay;
    childrenByFolder[parentPath(key)].insert(key);
    // Has to come before the map entry is overwritten: replacing 100 bytes with 30 takes off 100
    // and adds 30.
    if (const Node* replaced = find(key)) usedBytes -= bytesOf(*replaced);
    usedBytes += bytesOf(node);
    nodes[key] = std::move(node);
    note(display);
  }

  // Removes the item and everything below it; only the top enters the journal, as a deletion.
  Node eraseTree(const std::string& key) {
    // A copy, since the node itself is about to be erased; it is returned and supplies the display
    // path for the journal. An unknown key throws from at().
    Node top = nodes.at(key);
    // Keys are gathered first and erased afterwards, because erasing the entry an iterator stands
    // on would invalidate it.
    std::vector<std::string> doomed{key};
    for (auto it = nodes.lower_bound(key + "/"); it != nodes.end() && it->first.rfind(key + "/", 0) == 0; ++it) {
      doomed.push_back(it->first);
    }
    for (const auto& k : doomed) {
      usedBytes -= bytesOf(nodes.at(k));
      // Must run before the node goes, as the id is read from it.
      pathByID.erase(nodes.at(k).id);
      nodes.erase(k);
      childrenByFolder.erase(k);
    }
    if (const auto siblings = childrenByFolder.find(parentPath(key)); siblings != childrenByFolder.end()) {
      siblings->second.erase(key);
      // An empty set is dropped with the last child; insert creates it again when needed.
      if (siblings->second.empty()) childrenByFolder.erase(siblings);
    }
    note(top.pathDisplay);
    return top;
  }

  // Returns copies, with the item itself first and each folder before what it contains, because a
  // path sorts before the longer paths that start with it. relocate depends on both: it reads the
  // top from the front and may erase the originals while still holding the copies.
  std::vector<Node> subtree(const std::string& key) const {
    std::vector<Node> out{nodes.at(key)};
    for (auto it = nodes.lower_bound(key + "/"); it != nodes.end() && it->first.rfind(key + "/", 0) == 0; ++it) {
      out.push_back(it->second);
    }
    return out;
  }

  // Creates the missing folders above `pathDisplay`; an ancestor that is a file is a conflict.
  void ensureParents(const std::string& pathDisplay) {
    // Climbs from the nearest parent to the first folder that exists. For "/A/B/c.txt" in an empty
    // store this collects "/A/B" and "/A".
    std::vector<std::string> missing;
    for (std::string parent = parentPath(pathDisplay); !parent.empty(); parent = parentPath(parent)) {
      const Node* node = find(lower(parent));
      if (node != nullptr) {
        // Thrown while still climbing, so a conflict leaves no half-made chain of folders.
        if (!node->isFolder) throw WriteFailure{{"conflict", "file_ancestor"}};
        break;
      }
      missing.push_back(parent);
    }
    // Inserted in reverse, outermost first, so the journal and thus a client's change list name a
    // folder before its contents.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      insert(Node{.id = nextID(), .pathDisplay = *it, .isFolder = true});
    }
  }

  // A path a new item may take: "/"-rooted, no empty, "." or ".." component, no trailing "/".
  static bool isWellFormedWritePath(const std::string& path) {
    // The length test also refuses "/" alone, since the root cannot be written.
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    // Checked at the door because the path is later put into JSON, and the library's default
    // output throws on text that is not valid UTF-8.
    if (path.find('\0') != std::string::npos || !isValidUtf8(path)) return false;
    // Begins after the leading slash and tests each part in turn: "/a//b" yields an empty part and
    // "/a/./b" yields ".", and both are refused.
    std::size_t start = 1;
    while (start <= path.size()) {
      const auto slash = path.find('/', start);
      const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (part.empty() || part == "." || part == "..") return false;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return true;
  }

  // writePath calls this for folder and move targets. Uploads and addFile do not go through
  // writePath, so commit calls it too.
  void checkWritePath(const std::string& path) const {
    if (!isWellFormedWritePath(path)) throw WriteFailure{{"malformed_path"}};
    if (isDisallowedName(lower(lastComponent(path)))) throw WriteFailure{{"disallowed_name"}};
  }

  // "name (2).ext", "name (3).ext", ... : the first free sibling name.
  std::string freePath(const std::string& pathDisplay, const char* suffix = nullptr) const {
    // Call it when the given name is taken; the name itself is never tried. The loop ends because
    // the store is finite and each round gives a new name.
    const std::string parent = parentPath(pathDisplay);
    const std::string name = lastComponent(pathDisplay);
    const auto dot = name.rfind('.');
    // A dot at the very start is not an extension: ".profile" becomes ".profile (2)", "report.txt"
    // becomes "report (2).txt" and "a.tar.gz" becomes "a.tar (2).gz".
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string base = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : "";
    for (int n = 2;; ++n) {
      // With a suffix the first try has no number: "a (conflicted copy).txt", then "a (conflicted
      // copy 2).txt". That is why n - 1 is printed, n having started at 2.
      const std::string mark = suffix != nullptr
                                   ? (n == 2 ? std::string(" (") + suffix + ")"
                                             : std::string(" (") + suffix + " " + std::to_string(n - 1) + ")")
                                   : " (" + std::to_string(n) + ")";
      const std::string candidate = parent + "/" + base + mark + extension;
      if (find(lower(candidate)) == nullptr) return candidate;
    }
  }

  // The ".tag" is wanted where an answer may be a file or a folder, as in listings, moves and
  // deletes. Uploads, downloads, new folders and temporary links answer with one fixed kind and
  // pass false.
  Json metadata(const Node& node, bool tagged) const {
    Json out = Json::object();
    if (tagged) out[".tag"] = node.isFolder ? "folder" : "file";
    out["name"] = lastComponent(node.pathDisplay);
    out["id"] = node.id;
    out["path_lower"] = lower(node.pathDisplay);
    out["path_display"] = node.pathDisplay;
    if (!node.isFolder) {
      out["client_modified"] = node.clientModified;
      out["server_modified"] = node.serverModified;
      out["rev"] = node.rev;
      // Files must have content set, as commit does, because it is read here without a null test.
      out["size"] = node.content->size();
      out["is_downloadable"] = true;
      out["content_hash"] = node.hash;
    }
    return out;
  }

  // Has no id or rev, since the node is gone; the caller supplies the display path from the
  // journal.
  static Json deletedMetadata(const std::string& pathDisplay) {
    return Json{{".tag", "deleted"},
                {"name", lastComponent(pathDisplay)},
                {"path_lower", lower(pathDisplay)},
                {"path_display", pathDisplay}};
  }

  // Stores file content at a path under a write mode; returns the resulting file.
  Node commit(std::string pathDisplay, const std::string& mode, const std::string& updateRev, bool autorename,
              bool strictConflict, std::string data, const std::optional<std::string>& clientModified) {
    // Before ensureParents, so a refused path leaves no new parent folders behind.
    checkWritePath(pathDisplay);
    ensureParents(pathDisplay);
    const std::string key = lower(pathDisplay);
    const Node* existing = find(key);
    std::string id;
    if (existing != nullptr) {
      // Folders have no content, so the kind is tested before the pointer is followed.
      const bool sameContent = !existing->isFolder && *existing->content == data;
      // Applies in every mode, even "add", and returns before a new rev, stamp or journal event is
      // made. A client repeating an upload whose reply was lost therefore gets the stored file and
      // no conflict. strictConflict turns this off.
      if (sameContent && !strictConflict) return *existing;  // writing identical content changes nothing
      bool replace = false;
      // No mode replaces a folder with a file; the choice is a conflict or, with autorename,
      // another name.
      if (existing->isFolder) {
        if (!autorename) throw WriteFailure{{"conflict", "folder"}};
      } else if (mode == "overwrite") {
        // From here a file is in the way. For a file at rev X, "overwrite" replaces it, "update"
        // replaces it only when updateRev is X, and "add" never does; what is not replaced is a
        // conflict or gets a free name.
        replace = true;
      } else if (mode == "update" && existing->rev == updateRev) {
        replace = true;
      } else if (!autorename) {
        throw WriteFailure{{"conflict", "file"}};
      }
      if (replace) {
        // Keeping the id makes the write a new revision of the same item instead of a new item.
        id = existing->id;
        pathDisplay = existing->pathDisplay;  // the service keeps the stored letter case
      } else {
        pathDisplay = freePath(pathDisplay, mode == "update" ? "conflicted copy" : nullptr);
      }
    }
    // Taken once and used for both times, because a second call to now() would be one second
    // later.
    const std::string stamp = now();
    Node node{.id = id.empty() ? nextID() : id,
              .pathDisplay = pathDisplay,
              .isFolder = false,
              .rev = nextRev(),
              .serverModified = stamp,
              .clientModified = clientModified.value_or(stamp),
              .hash = contentHash(data)};
    // Must follow the node's construction: the hash is computed from data there, and this moves
    // data away.
    node.content = std::make_shared<const std::string>(std::move(data));
    insert(node);
    return node;
  }

  // If an item is already there, its id is returned and nothing changes. The path is not checked
  // here, so the caller has to pass a well-formed one.
  std::string addFolderAt(const std::string& pathDisplay) {
    if (const Node* existing = find(lower(pathDisplay))) return existing->id;
    ensureParents(pathDisplay);
    Node node{.id = nextID(), .pathDisplay = pathDisplay, .isFolder = true};
    insert(node);
    return node.id;
  }

  // Moves (or copies, with new ids) the tree at `fromKey` to `toDisplay`.
  Node relocate(const std::string& fromKey, const std::string& toDisplay, bool copy) {
    // Copies taken before anything is erased; the loop below builds the new tree from them.
    const std::vector<Node> tree = subtree(fromKey);
    const std::string oldTop = tree.front().pathDisplay;
    // The old tree must go before the new one is inserted. A moved node keeps its id, and
    // eraseTree drops ids from the index, so erasing afterwards would remove the fresh entries.
    if (!copy) eraseTree(fromKey);
    ensureParents(toDisplay);
    for (Node node : tree) {
      // Swaps the old top for the new one: moving "/Docs" to "/Old" turns "/Docs/a.txt" into
      // "/Old" plus "/a.txt", and the top itself into "/Old" plus nothing.
      node.pathDisplay = toDisplay + node.pathDisplay.substr(oldTop.size());
      if (copy) {
        node.id = nextID();
        // A moved file keeps its rev; only a copy gets a new one.
        if (!node.isFolder) node.rev = nextRev();
      }
      if (!node.isFolder) node.serverModified = now();
      insert(node);
    }
    return *find(lower(toDisplay));
  }

  // --- cursors -------------------------------------------------------------------------------

  bool inScope(const std::string& pathLower, const std::string& scope, bool recursive) const {
    // The folder itself is outside its own scope. For scope "/a", "/a/b" always counts, "/a/b/c"
    // only when recursive, and "/ab" does not because of the added slash.
    if (recursive) return scope.empty() ? true : pathLower.rfind(scope + "/", 0) == 0;
    return parentPath(pathLower) == scope;
  }

  // Stores the cursor under a new string and returns that string. Entries are never removed, so an
  // earlier cursor can be sent again.
  std::string issueCursor(Cursor cursor) {
    cursor.number = ++cursorCounter;
    char buffer[48];
    // The number is part of the text, which alone makes it unique. The product wraps around at 64
    // bits, which unsigned arithmetic allows, and only makes the string look opaque.
    std::snprintf(buffer, sizeof buffer, "AAG%08llu%016llx", static_cast<unsigned long long>(cursor.number),
                  static_cast<unsigned long long>(cursor.number * 0x9E3779B97F4A7C15ULL));
    cursors[buffer] = std::move(cursor);
    return buffer;
  }

  // The latest state of every path that changed after the cursor's position, oldest change first.
  std::vector<Json> changesSince(const Cursor& cursor) const {
    // One entry per path, so a file written three times is reported once. With events 5 on /a, 6
    // on /b and 7 on /a after position 4, the result is /b and then /a.
    std::map<std::string, std::pair<std::uint64_t, std::string>> last;  // path → (seq, display)
    // Relies on the journal being sorted by sequence; it skips what the cursor has already seen
    // without reading it.
    const auto unseen = std::partition_point(journal.begin(), journal.end(),
                                             [&](const Event& event) { return event.seq <= cursor.position; });
    for (auto event = unseen; event != journal.end(); ++event) {
      if (!inScope(event->pathLower, cursor.scope, cursor.recursive)) continue;
      // Later events overwrite earlier ones, leaving the newest sequence and spelling of each
      // path.
      last[event->pathLower] = {event->seq, event->pathDisplay};
    }
    std::vector<std::pair<std::uint64_t, std::string>> ordered;
    for (const auto& [path, value] : last) ordered.emplace_back(value.first, path);
    std::sort(ordered.begin(), ordered.end());
    std::vector<Json> out;
    for (const auto& [seqNumber, path] : ordered) {
      // Reports what is there now: a path deleted and created again appears as a live item, and
      // only one with nothing there becomes a deletion. A move gives a deletion at the old path
      // and an entry at the new one.
      const Node* node = find(path);
      out.push_back(node != nullptr ? metadata(*node, true) : deletedMetadata(last.at(path).second));
    }
    return out;
  }

  // Takes its cursor by value, so the stored one keeps its pending entries and a client that
  // repeats a request gets that page again. With 4500 entries and a limit of 2000 the pages hold
  // 2000, 2000 and 500, and only the last says has_more is false.
  Json page(Cursor cursor) {
    // The journal is read only when nothing is left over. Changes made while a client is still
    // paging wait until the pending entries have been handed out.
    if (cursor.pending.empty()) {
      cursor.pending = changesSince(cursor);
      // Moves to the newest event under the same lock as the read above, so no change falls
      // between the two.
      cursor.position = seq;
    }
    const auto count = std::min<std::size_t>(cursor.pending.size(), static_cast<std::size_t>(cursor.limit));
    Json entries = Json::array();
    for (std::size_t i = 0; i < count; ++i) entries.push_back(cursor.pending[i]);
    cursor.pending.erase(cursor.pending.begin(), cursor.pending.begin() + static_cast<std::ptrdiff_t>(count));
    // Worked out before the cursor is moved into issueCursor.
    const bool more = !cursor.pending.empty();
    return Json{{"entries", entries}, {"cursor", issueCursor(std::move(cursor))}, {"has_more", more}};
  }
};

namespace {

using State = FakeDropbox::State;
using Fault = FakeDropbox::Fault;

// Builds the answer for a status fault or a lost reply. A body given with the fault wins;
// otherwise 401, 429 and 409 get JSON in the service's shape and other statuses get plain text.
Reply faultReply(const Fault& fault) {
  Reply reply;
  reply.status = fault.status;
  if (!fault.body.empty()) {
    // A leading brace marks the text as JSON, which decides the content type. The whole reply is
    // replaced, so the status is set again.
    reply = fault.body.front() == '{' ? Reply{.status = fault.status, .body = fault.body}
                                      : textReply(fault.status, fault.body);
  } else if (fault.status == 401) {
    reply = jsonReply(
        Json{{"error_summary", summaryOf({"expired_access_token"})}, {"error", Json{{".tag", "expired_access_token"}}}},
        401);
  } else if (fault.status == 429) {
    reply = jsonReply(Json{{"error_summary", summaryOf({"too_many_requests"})},
                           {"error", Json{{"reason", Json{{".tag", "too_many_requests"}}}, {"retry_after", 1}}}},
                      429);
  } else if (fault.status == 409) {
    reply = jsonReply(Json{{"error_summary", summaryOf({"other"})}, {"error", Json{{".tag", "other"}}}}, 409);
  } else {
    reply = textReply(fault.status, "Service temporarily unavailable (injected fault).");
  }
  // Comes last because the branches above replace the reply, which would discard headers added
  // earlier.
  reply.headers.insert(reply.headers.end(), fault.headers.begin(), fault.headers.end());
  return reply;
}

void deliver(const httplib::Request& request, httplib::Response& response, const Reply& reply,
             const std::optional<Fault>& fault) {
  // A reply without file bytes ignores a Range header, so JSON always goes out whole; only
  // downloads and temporary links honour it.
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  const BodyOptions options{
      .status = reply.status, .contentType = reply.contentType, .honourRange = reply.bytes != nullptr};
  // Both choices are existing strings, so picking one copies no file bytes.
  if (serveBytes(request, response, ByteSource::of(reply.bytes ? *reply.bytes : reply.body), options, fault) == 416) {
    // A range that cannot be met gets an empty body in place of content.
    response.set_content(std::string(), "text/plain; charset=utf-8");
  }
}

// Answers a request on `route` with its injected fault, or with what `real` makes of it (damaged by the
// fault, if any).
void serveRoute(State& s, const std::string& route, const httplib::Request& request, httplib::Response& response,
                const std::function<Reply()>& real) {
  // Taken before the handler runs, so each request asks for a fault whether or not it would have
  // succeeded.
  const std::optional<Fault> fault = s.faults.take(request, route);
  Reply reply;
  // A status fault skips the handler altogether, so the store stays as it was.
  if (fault && fault->kind == Fault::Kind::status) {
    reply = faultReply(*fault);
  } else {
    try {
      // The handler takes and releases the state lock inside this call, so delivery, which a slow
      // client or a fault may draw out, does not block other requests.
      reply = real();
    } catch (const Failure& failure) {
      reply = failure.reply;
    }
    // The handler has already run here, so its change stands although the client sees a failure.
    // Retries of a write that did go through can be tested this way.
    if (fault && fault->kind == Fault::Kind::lostReply) reply = faultReply(*fault);
  }
  deliver(request, response, reply, fault);
}

// --- RPC routes ----------------------------------------------------------------------------------

using RpcHandler = std::function<Json(State&, const std::string& route, const Json& args)>;

// Routes without an argument. They may come with no body and no Content-Type, or with a JSON null.
const std::set<std::string>& voidRoutes() {
  static const std::set<std::string> kRoutes = {"users/get_current_account", "users/get_space_usage"};
  return kRoutes;
}

// Decides which host answers a route. It must list what dispatchContent handles, since the API
// host uses it to refuse these routes and the content host to admit them.
const std::set<std::string>& contentRoutes() {
  static const std::set<std::string> kRoutes = {"files/download", "files/upload", "files/upload_session/start",
                                                "files/upload_session/append_v2", "files/upload_session/finish"};
  return kRoutes;
}

// Shared by the listing and the latest-cursor route. listFolder reads only path, recursive and
// limit; the rest are type-checked and have no effect. The list is static because an
// initializer_list does not own its elements, which must outlive the call.
const std::initializer_list<Field>& listFolderFields() {
  static const std::initializer_list<Field> kFields = {
      {"path", FieldType::string, true},
      {"recursive", FieldType::boolean},
      {"include_media_info", FieldType::boolean},
      {"include_deleted", FieldType::boolean},
      {"include_has_explicit_shared_members", FieldType::boolean},
      {"include_mounted_folders", FieldType::boolean},
      {"limit", FieldType::unsignedInteger},
      {"shared_link", FieldType::object},
      {"include_property_groups", FieldType::any},
      {"include_non_downloadable_files", FieldType::boolean},
  };
  return kFields;
}

// A path argument that names an existing item: a "/"-path or an id; "" (the root) only where allowed.
// Returns the lower-case key ("" for the root).
std::string lookupPath(const State& s, const std::string& route, const std::string& path, bool allowRoot,
                       const std::string& wrapper) {
  if (path.empty()) {
    // The empty key stands for the root and has no node, so callers that allow it must not pass it
    // to find() and follow the result.
    if (allowRoot) return "";
    badRequest(
        route,
        "request body: path: '' did not match pattern '(/(.|[\\r\\n])*|id:.*)|(rev:[0-9a-f]{9,})|(ns:[0-9]+(/.*)?)'");
  }
  // A "rev:" or "ns:" argument passes this pattern test but is then looked up like a plain path.
  if (path[0] != '/' && path.rfind("id:", 0) != 0 && path.rfind("rev:", 0) != 0 && path.rfind("ns:", 0) != 0) {
    badRequest(route, "request body: path: '" + path +
                          "' did not match pattern '(/(.|[\\r\\n])*|id:.*)|(rev:[0-9a-f]{9,})|(ns:[0-9]+(/.*)?)'");
  }
  // Such a path fits the pattern, so it gets a 409 route error instead of the 400 above. "/" alone
  // ends here too, because the root is written "".
  if (path[0] == '/' && (path.back() == '/' || path.find("//") != std::string::npos)) {
    nestedRouteError({wrapper, "malformed_path"});
  }
  const auto key = s.locate(path);
  // This does not return, so the optional holds a value on the next line.
  if (!key) nestedRouteError({wrapper, "not_found"});
  return *key;
}

Json listFolder(State& s, const std::string& route, const Json& args, bool latestOnly) {
  checkFields(route, "request body", args, listFolderFields());
  if (args.contains("limit")) {
    const auto limit = args.at("limit").get<std::int64_t>();
    if (limit < 1 || limit > 2000)
      badRequest(route, "request body: limit: " + std::to_string(limit) + " is not within range [1, 2000]");
  }
  const std::string key = lookupPath(s, route, args.at("path").get<std::string>(), true, "path");
  // The root is skipped because it has no node to ask.
  if (!key.empty() && !s.find(key)->isFolder) nestedRouteError({"path", "not_folder"});
  State::Cursor cursor{.scope = key,
                       .recursive = flag(args, "recursive"),
                       .limit = args.value("limit", std::int64_t{2000}),
                       .position = s.seq};
  // Nothing pending and already at the newest event, so continuing from it shows only later
  // changes.
  if (latestOnly) return Json{{"cursor", s.issueCursor(std::move(cursor))}};
  if (cursor.recursive) {
    // A folder's subtree is one run of the path-ordered store.
    const std::string prefix = key + "/";
    // For the root the prefix is "/", which covers the whole tree. A folder's own entry is left
    // out, as its key lacks the final slash.
    for (auto it = s.nodes.lower_bound(prefix); it != s.nodes.end() && it->first.starts_with(prefix); ++it) {
      cursor.pending.push_back(s.metadata(it->second, true));
    }
  } else if (const auto children = s.childrenByFolder.find(key); children != s.childrenByFolder.end()) {
    for (const auto& child : children->second) cursor.pending.push_back(s.metadata(s.nodes.at(child), true));
  }
  if (cursor.pending.empty()) {
    // An empty listing still hands out a cursor that reports later changes.
    return Json{{"entries", Json::array()}, {"cursor", s.issueCursor(std::move(cursor))}, {"has_more", false}};
  }
  return s.page(std::move(cursor));
}

Json listFolderContinue(State& s, const std::string& route, const Json& args) {
  checkFields(route, "request body", args, {{"cursor", FieldType::string, true}});
  const auto it = s.cursors.find(args.at("cursor").get<std::string>());
  // A string that was never issued is a 400, while one that was issued and later reset is the 409
  // below, which tells the client to list again from the start.
  if (it == s.cursors.end()) badRequest(route, "request body: cursor: invalid cursor");
  if (it->second.number <= s.cursorsResetBelow) routeError(Json{{".tag", "reset"}}, {"reset"});
  // Passes a copy of the stored cursor, so asking again after a lost reply gives the pending page
  // once more.
  return s.page(it->second);
}

Json getMetadata(State& s, const std::string& route, const Json& args) {
  checkFields(route, "request body", args,
              {{"path", FieldType::string, true},
               {"include_media_info", FieldType::boolean},
               {"include_deleted", FieldType::boolean},
               {"include_has_explicit_shared_members", FieldType::boolean},
               {"include_property_groups", FieldType::any}});
  const std::string path = args.at("path").get<std::string>();
  // Only for a path with nothing there now; an id or a live item goes on to the normal lookup.
  if (flag(args, "include_deleted") && path.rfind("/", 0) == 0 && !s.locate(path)) {
    // Searched backwards for the newest spelling. Any event will do, since a path in the journal
    // once had an item. That also covers a file removed with its folder, which has no deletion
    // event of its own.
    for (auto it = s.journal.rbegin(); it != s.journal.rend(); ++it) {
      if (it->pathLower == lower(path)) return State::deletedMetadata(it->pathDisplay);
    }
  }
  // When the journal knows nothing either, lookupPath raises not_found, so find() is followed only
  // for an item that exists.
  return s.metadata(*s.find(lookupPath(s, route, path, false, "path")), true);
}

// The write path of a new item, with the route's wrapping of a write failure.
std::string writePath(const State& s, const std::string& route, const std::string& path, const std::string& wrapper) {
  // An "ns:" path passes this test but not checkWritePath, which wants a leading slash, so it ends
  // as malformed_path.
  if (path.empty() || (path[0] != '/' && path.rfind("ns:", 0) != 0)) {
    badRequest(route, "request body: " + wrapper + ": '" + path +
                          "' did not match pattern '(/(.|[\\r\\n])*)|(ns:[0-9]+(/.*)?)'");
  }
  try {
    s.checkWritePath(path);
  } catch (const WriteFailure& failure) {
    std::vector<std::string> tags{wrapper};
    // The route's tag goes in front: malformed_path becomes to/malformed_path for a move target.
    tags.insert(tags.end(), failure.tags.begin(), failure.tags.end());
    nestedRouteError(tags);
  }
  return path;
}

// Runs a store operation and reports its WriteFailure under the route's tag. It covers what shows
// only during the write, such as a parent that turns out to be a file. The error call never
// returns, so the result type comes from the body alone.
template <class F>
auto wrapWrite(const std::string& wrapper, F&& body) {
  try {
    return body();
  } catch (const WriteFailure& failure) {
    std::vector<std::string> tags{wrapper};
    tags.insert(tags.end(), failure.tags.begin(), failure.tags.end());
    nestedRouteError(tags);
  }
}

Json createFolder(State& s, const std::string& route, const Json& args) {
  checkFields(route, "request body", args, {{"path", FieldType::string, true}, {"autorename", FieldType::boolean}});
  std::string path = writePath(s, route, args.at("path").get<std::string>(), "path");
  return wrapWrite("path", [&] {
    if (const auto* existing = s.find(lower(path))) {
      if (!flag(args, "autorename")) throw WriteFailure{{"conflict", existing->isFolder ? "folder" : "file"}};
      // The path variable is replaced, so the parents and the node below use the free name.
      path = s.freePath(path);
    }
    s.ensureParents(path);
    State::Node node{.id = s.nextID(), .pathDisplay = path, .isFolder = true};
    // Inserts a copy, leaving node usable for the answer.
    s.insert(node);
    return Json{{"metadata", s.metadata(node, false)}};
  });
}

Json relocate(State& s, const std::string& route, const Json& args, bool copy) {
  checkFields(route, "request body", args,
              {{"from_path", FieldType::string, true},
               {"to_path", FieldType::string, true},
               {"allow_shared_folder", FieldType::boolean},
               {"autorename", FieldType::boolean},
               {"allow_ownership_transfer", FieldType::boolean}});
  // An unknown source is reported under from_lookup, and trouble with the target under "to".
  const std::string fromKey = lookupPath(s, route, args.at("from_path").get<std::string>(), false, "from_lookup");
  std::string to = writePath(s, route, args.at("to_path").get<std::string>(), "to");
  const std::string toKey = lower(to);
  // Compares folded keys, so a move that changes only the letter case, such as "/Docs" to "/docs",
  // is refused here as well.
  if (toKey == fromKey) routeError(Json{{".tag", "duplicated_or_nested_paths"}}, {"duplicated_or_nested_paths"});
  // The slash keeps "/a" to "/ab" allowed while "/a" to "/a/b" is refused. Such a target would lie
  // inside the very tree being moved.
  if (toKey.rfind(fromKey + "/", 0) == 0) {
    const char* tag = copy ? "cant_copy_into_itself" : "cant_move_folder_into_itself";
    routeError(Json{{".tag", tag}}, {tag});
  }
  return wrapWrite("to", [&] {
    if (const auto* existing = s.find(toKey)) {
      if (!flag(args, "autorename")) throw WriteFailure{{"conflict", existing->isFolder ? "folder" : "file"}};
      to = s.freePath(to);
    }
    return Json{{"metadata", s.metadata(s.relocate(fromKey, to, copy), true)}};
  });
}

Json deleteItem(State& s, const std::string& route, const Json& args) {
  checkFields(route, "request body", args, {{"path", FieldType::string, true}, {"parent_rev", FieldType::string}});
  const std::string key = lookupPath(s, route, args.at("path").get<std::string>(), false, "path_lookup");
  // A delete "if the given rev matches the existing file's latest rev": a folder has none.
  if (args.contains("parent_rev")) {
    const State::Node& node = *s.find(key);
    if (node.isFolder || node.rev != args.at("parent_rev").get<std::string>()) {
      nestedRouteError({"path_write", "conflict", "file"});
    }
  }
  // Taken first, because the node no longer exists after eraseTree.
  const Json before = s.metadata(*s.find(key), true);
  s.eraseTree(key);
  return Json{{"metadata", before}};
}

Json search(State& s, const std::string& route, const Json& args) {
  checkFields(route, "request body", args,
              {{"query", FieldType::string, true},
               {"options", FieldType::object},
               {"match_field_options", FieldType::object},
               {"include_highlights", FieldType::boolean}});
  const std::string query = args.at("query").get<std::string>();
  if (query.size() > kMaxSearchQuery) badRequest(route, "request body: query: length exceeds 1000");
  // An absent options object becomes an empty one, so the same checks and defaults serve both
  // cases.
  const Json options = args.value("options", Json::object());
  checkFields(route, "request body: options", options,
              {{"path", FieldType::string},
               {"max_results", FieldType::unsignedInteger},
               {"order_by", FieldType::unionValue},
               {"file_status", FieldType::unionValue},
               {"filename_only", FieldType::boolean},
               {"file_extensions", FieldType::any},
               {"file_categories", FieldType::any},
               {"account_id", FieldType::string}});
  const auto maxResults = options.value("max_results", std::int64_t{100});
  if (maxResults < 1 || maxResults > 1000) {
    badRequest(route,
               "request body: options: max_results: " + std::to_string(maxResults) + " is not within range [1, 1000]");
  }
  const std::string scope =
      options.contains("path") ? lookupPath(s, route, options.at("path").get<std::string>(), true, "path") : "";
  // The store holds live items only, so a status other than active gives an empty result.
  const bool active = !options.contains("file_status") || unionTag(options.at("file_status")) == "active";

  std::vector<std::string> words;
  const std::string q = lower(query);
  // Splits at spaces and skips empty pieces, so doubled or outer spaces make no word.
  for (std::size_t start = 0; start < q.size();) {
    const auto space = q.find(' ', start);
    const std::string word = q.substr(start, space == std::string::npos ? std::string::npos : space - start);
    if (!word.empty()) words.push_back(word);
    if (space == std::string::npos) break;
    start = space + 1;
  }
  Json matches = Json::array();
  bool more = false;
  // The test for words matters: all_of is true on an empty list, so a query of nothing but spaces
  // would otherwise match every item.
  if (active && !words.empty()) {
    for (const auto& [path, node] : s.nodes) {
      if (!scope.empty() && path.rfind(scope + "/", 0) != 0) continue;
      const std::string name = lower(lastComponent(node.pathDisplay));
      // Each word must occur somewhere in the name, in any order: "20 rep" finds "Report
      // 2024.pdf". Folder names higher up in the path do not count.
      const bool hit = std::all_of(words.begin(), words.end(),
                                   [&](const std::string& w) { return name.find(w) != std::string::npos; });
      if (!hit) continue;
      // Tested only after a further hit, so has_more is true only when a match was really left
      // out, not when the last one just fills the page.
      if (static_cast<std::int64_t>(matches.size()) == maxResults) {
        more = true;
        break;
      }
      matches.push_back(Json{{"match_type", Json{{".tag", "filename"}}},
                             {"metadata", Json{{".tag", "metadata"}, {"metadata", s.metadata(node, true)}}}});
    }
  }
  return Json{{"matches", matches}, {"has_more", more}};
}

Json temporaryLink(State& s, const std::string& route, const Json& args) {
  checkFields(route, "request body", args, {{"path", FieldType::string, true}});
  const std::string key = lookupPath(s, route, args.at("path").get<std::string>(), false, "path");
  const State::Node& node = *s.find(key);
  if (node.isFolder) nestedRouteError({"path", "not_file"});
  // Serves as the link's number, as the unique part of its token and as the count linksIssued
  // reports.
  const std::uint64_t number = ++s.linkCounter;
  char token[48];
  std::snprintf(token, sizeof token, "AD%06llu%016llx", static_cast<unsigned long long>(number),
                static_cast<unsigned long long>(number * 0xD1B54A32D192ED03ULL));
  // Shares the present content, which fixes what the link serves whatever happens to the file
  // later.
  s.links[token] = State::Link{node.content, std::chrono::steady_clock::now() + s.options.linkLifetime, number};
  return Json{{"metadata", s.metadata(node, false)}, {"link", s.linkBase + "/cd/0/get/" + token + "/file"}};
}

Json currentAccount(State& s) {
  // Splits at the first space: "One Two Three" gives "One" and "Two Three". Without a space the
  // whole name is the given name and the surname is empty, which the initials below tolerate.
  const auto space = s.options.displayName.find(' ');
  const std::string given = s.options.displayName.substr(0, space);
  const std::string surname = space == std::string::npos ? "" : s.options.displayName.substr(space + 1);
  return Json{
      {"account_id", s.options.accountID},
      {"name", Json{{"given_name", given},
                    {"surname", surname},
                    {"familiar_name", given},
                    {"display_name", s.options.displayName},
                    {"abbreviated_name", given.substr(0, 1) + surname.substr(0, 1)}}},
      {"email", s.options.email},
      {"email_verified", true},
      {"disabled", false},
      {"country", "GB"},
      {"locale", "en"},
      {"referral_link", "https://db.tt/fake"},
      {"is_paired", false},
      {"account_type", Json{{".tag", "basic"}}},
      {"root_info", Json{{".tag", "user"}, {"root_namespace_id", "3235641"}, {"home_namespace_id", "3235641"}}}};
}

// Uses the running total, so no walk over the store is needed; it is right only as long as files
// change through insert and eraseTree.
Json spaceUsage(State& s) {
  return Json{{"used", s.usedBytes}, {"allocation", Json{{".tag", "individual"}, {"allocated", s.options.allocated}}}};
}

// Runs with the lock held and the token checked. A route added here must also go into
// isKnownRpcRoute, or the API host answers 404 before getting this far.
Json dispatchRpc(State& s, const std::string& route, const Json& args) {
  if (route == "files/list_folder") return listFolder(s, route, args, false);
  if (route == "files/list_folder/get_latest_cursor") return listFolder(s, route, args, true);
  if (route == "files/list_folder/continue") return listFolderContinue(s, route, args);
  if (route == "files/get_metadata") return getMetadata(s, route, args);
  if (route == "files/create_folder_v2") return createFolder(s, route, args);
  if (route == "files/move_v2") return relocate(s, route, args, false);
  if (route == "files/copy_v2") return relocate(s, route, args, true);
  if (route == "files/delete_v2") return deleteItem(s, route, args);
  if (route == "files/search_v2") return search(s, route, args);
  if (route == "files/get_temporary_link") return temporaryLink(s, route, args);
  if (route == "users/get_current_account") return currentAccount(s);
  if (route == "users/get_space_usage") return spaceUsage(s);
  throw Failure{textReply(404, "Unknown API function: \"" + route + "\"")};
}

// Asked before the arguments are read, so an unknown route gets a 404 and not a complaint about
// its body. The content host uses it to point out a call sent to the wrong host.
bool isKnownRpcRoute(const std::string& route) {
  static const std::set<std::string> kRoutes = {"files/list_folder",
                                                "files/list_folder/get_latest_cursor",
                                                "files/list_folder/continue",
                                                "files/get_metadata",
                                                "files/create_folder_v2",
                                                "files/move_v2",
                                                "files/copy_v2",
                                                "files/delete_v2",
                                                "files/search_v2",
                                                "files/get_temporary_link",
                                                "users/get_current_account",
                                                "users/get_space_usage"};
  return kRoutes.count(route) > 0;
}

// Checks the bearer token; a failure is the reply to send.
void authorize(const State& s, const std::string& route, const httplib::Request& request) {
  if (!request.has_header("Authorization")) {
    badRequest(route, "Must provide HTTP header \"Authorization\" or URL parameter \"authorization\".");
  }
  const std::string value = request.get_header_value("Authorization");
  if (value.rfind("Bearer ", 0) != 0) {
    // The value is not echoed: it may be a credential.
    badRequest(
        route,
        "Invalid authorization value in HTTP header \"Authorization\". Expecting \"Bearer <oauth2-access-token>\".");
  }
  // Seven is the length of "Bearer " with its space.
  const std::string token = value.substr(7);
  if (token == s.token && !s.tokenExpired) return;
  // Asked also about the fake's own token once that has expired, so a token service can still
  // accept it.
  if (s.acceptsToken && s.acceptsToken(token)) return;
  // The tags let a client tell a token that needs refreshing from one that is unknown. After a
  // refresh the previous token counts as invalid, since only the current one is kept.
  const char* tag = token == s.token ? "expired_access_token" : "invalid_access_token";
  throw Failure{jsonReply(Json{{"error_summary", summaryOf({tag})}, {"error", Json{{".tag", tag}}}}, 401)};
}

bool isJsonContentType(const std::string& type) {
  // Exact texts, so a variant in spacing or letter case such as "application/json;charset=utf-8"
  // is refused.
  return type == "application/json" || type == "application/json; charset=utf-8" ||
         type == "text/plain; charset=dropbox-cors-hack";
}

Json rpcArguments(const std::string& route, const httplib::Request& request) {
  const bool hasType = request.has_header("Content-Type");
  const std::string type = request.get_header_value("Content-Type");
  // Yields JSON null, which the routes without an argument never look at.
  if (voidRoutes().count(route) > 0 && !hasType && request.body.empty()) return Json();
  if (!hasType || !isJsonContentType(type)) {
    badRequest(route, "Bad HTTP \"Content-Type\" header: \"" + type +
                          "\".  Expecting one of \"application/json\", \"application/json; charset=utf-8\", "
                          "\"text/plain; charset=dropbox-cors-hack\".");
  }
  try {
    Json args = Json::parse(request.body);
    // Thrown inside the try but not caught below, since a Failure is not a parse_error.
    if (voidRoutes().count(route) > 0 && !args.is_null())
      badRequest(route, "request body: expected null, got " + std::string(typeName(args)));
    return args;
  } catch (const Json::parse_error&) {
    badRequest(route, "request body: could not decode input as JSON");
  }
}

// --- content routes ------------------------------------------------------------------------------

Json contentArgument(const std::string& route, const httplib::Request& request) {
  const bool inHeader = request.has_header("Dropbox-API-Arg");
  const bool inQuery = request.has_param("arg");
  if (inHeader && inQuery) badRequest(route, "Provide the argument in the header or in the URL, not both.");
  if (!inHeader && !inQuery)
    badRequest(route, "Must provide HTTP header \"Dropbox-API-Arg\" or URL parameter \"arg\".");
  const std::string text = inHeader ? request.get_header_value("Dropbox-API-Arg") : request.get_param_value("arg");
  if (inHeader && !isHeaderSafe(text)) {
    badRequest(route, "HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error&) {
    badRequest(route, "HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
  }
}

// The commit part of an upload, with the defaults for absent fields. updateRev is filled only in
// "update" mode, and without clientModified the server's stamp is used.
struct Commit {
  std::string path;
  std::string mode = "add";
  std::string updateRev;
  bool autorename = false;
  bool strictConflict = false;
  std::optional<std::string> clientModified;
};

// Shared by the single upload, where content_hash sits beside these fields, and by finishing a
// session, where it belongs outside the commit object; withContentHash says which form applies.
Commit parseCommit(const std::string& route, const std::string& where, const Json& args, bool withContentHash) {
  std::initializer_list<Field> fields = {
      {"path", FieldType::string, true},       {"mode", FieldType::unionValue},    {"autorename", FieldType::boolean},
      {"client_modified", FieldType::string},  {"mute", FieldType::boolean},       {"property_groups", FieldType::any},
      {"strict_conflict", FieldType::boolean}, {"content_hash", FieldType::string}};
  checkFields(route, where, args, fields);
  if (!withContentHash && args.contains("content_hash")) badRequest(route, where + ": unknown field 'content_hash'");
  Commit commit{.path = args.at("path").get<std::string>(),
                .autorename = flag(args, "autorename"),
                .strictConflict = flag(args, "strict_conflict")};
  if (args.contains("client_modified")) commit.clientModified = args.at("client_modified").get<std::string>();
  if (args.contains("mode")) {
    const Json& mode = args.at("mode");
    commit.mode = unionTag(mode);
    if (commit.mode == "update") {
      // "update" needs the object form, {".tag":"update","update":"<rev>"}. The bare string passes
      // the union check but has no rev, so it is refused here.
      if (!mode.is_object() || !mode.contains("update") || !mode.at("update").is_string()) {
        badRequest(route, where + ": mode: update requires a rev");
      }
      commit.updateRev = mode.at("update").get<std::string>();
    } else if (commit.mode != "add" && commit.mode != "overwrite") {
      badRequest(route, where + ": mode: unknown tag '" + commit.mode + "'");
    }
  }
  if (commit.path.empty() || (commit.path[0] != '/' && commit.path.rfind("id:", 0) != 0)) {
    badRequest(route, where + ": path: '" + commit.path +
                          "' did not match pattern '(/(.|[\\r\\n])*)|(ns:[0-9]+(/.*)?)|(id:.*)'");
  }
  return commit;
}

void checkUploadBody(const State& s, const std::string& route, const httplib::Request& request) {
  // An absent header reads as an empty string and is refused like a wrong one.
  const std::string type = request.get_header_value("Content-Type");
  if (type != "application/octet-stream" && type != "text/plain; charset=dropbox-cors-hack") {
    badRequest(route,
               "Bad HTTP \"Content-Type\" header: \"" + type +
                   "\".  Expecting one of \"application/octet-stream\", \"text/plain; charset=dropbox-cors-hack\".");
  }
  // A body of exactly maxRequestBody bytes is still accepted.
  if (static_cast<std::int64_t>(request.body.size()) > s.options.maxRequestBody) {
    routeError(Json{{".tag", "payload_too_large"}}, {"payload_too_large"});
  }
}

// Does nothing when no hash was sent. The comparison is exact, so the client's hash must be in
// lower-case hex as contentHash writes it.
void checkContentHash(const Json& args, std::string_view data) {
  if (args.contains("content_hash") && args.at("content_hash").get<std::string>() != FakeDropbox::contentHash(data)) {
    routeError(Json{{".tag", "content_hash_mismatch"}}, {"content_hash_mismatch"});
  }
}

Reply upload(State& s, const std::string& route, const Json& args, const httplib::Request& request) {
  checkUploadBody(s, route, request);
  const Commit commit = parseCommit(route, "HTTP header \"Dropbox-API-Arg\"", args, true);
  // Before the commit, so a body damaged on the way never reaches the store.
  checkContentHash(args, request.body);
  try {
    return jsonReply(s.metadata(s.commit(commit.path, commit.mode, commit.updateRev, commit.autorename,
                                         commit.strictConflict, request.body, commit.clientModified),
                                false));
  } catch (const WriteFailure& failure) {
    std::vector<std::string> summary{"path"};
    summary.insert(summary.end(), failure.tags.begin(), failure.tags.end());
    // UploadWriteFailed is a struct, so its fields sit inline beside the tag.
    routeError(
        Json{{".tag", "path"}, {"reason", nestedTags(failure.tags)}, {"upload_session_id", "pid_upload_session:none"}},
        summary);
  }
}

// The field table only proves that cursor is an object; this checks its inside. The offset must be
// a non-negative integer, so it can be read as unsigned later.
Json cursorOf(const std::string& route, const std::string& where, const Json& args) {
  const Json& cursor = args.at("cursor");
  checkFields(route, where + ": cursor", cursor,
              {{"session_id", FieldType::string, true}, {"offset", FieldType::unsignedInteger, true}});
  return cursor;
}

Reply sessionStart(State& s, const std::string& route, const Json& args, const httplib::Request& request) {
  checkUploadBody(s, route, request);
  const std::string where = "HTTP header \"Dropbox-API-Arg\"";
  checkFields(
      route, where, args,
      {{"close", FieldType::boolean}, {"session_type", FieldType::unionValue}, {"content_hash", FieldType::string}});
  if (args.contains("session_type") && unionTag(args.at("session_type")) != "sequential") {
    badRequest(route, where + ": session_type: only sequential sessions are offered here");
  }
  // Covers only the bytes of this request, as in an append; sessionFinish checks the hash of the
  // whole file.
  checkContentHash(args, request.body);
  char id[64];
  // The counter supplies both the id and the number sessionsStarted() reports.
  std::snprintf(id, sizeof id, "pid_upload_session:ABIAAAAA%08d", ++s.sessionsStarted);
  // The first body already counts as data, so after a start with 100 bytes the next offset is 100.
  s.sessions[id] = State::Session{request.body, flag(args, "close")};
  return jsonReply(Json{{"session_id", id}});
}

Reply sessionAppend(State& s, const std::string& route, const Json& args, const httplib::Request& request) {
  checkUploadBody(s, route, request);
  const std::string where = "HTTP header \"Dropbox-API-Arg\"";
  checkFields(
      route, where, args,
      {{"cursor", FieldType::object, true}, {"close", FieldType::boolean}, {"content_hash", FieldType::string}});
  const Json cursor = cursorOf(route, where, args);
  const auto it = s.sessions.find(cursor.at("session_id").get<std::string>());
  if (it == s.sessions.end()) routeError(Json{{".tag", "not_found"}}, {"not_found"});
  State::Session& session = it->second;
  // Tested before the offset, so a closed session answers "closed" even when the offset is wrong
  // too.
  if (session.closed) routeError(Json{{".tag", "closed"}}, {"closed"});
  const auto offset = cursor.at("offset").get<std::uint64_t>();
  // The offset must be exactly what is stored. If 4 MiB were stored and the reply got lost,
  // repeating the request with offset 0 is refused with correct_offset 4194304, which tells the
  // client that the block has arrived.
  if (offset != session.data.size()) {
    routeError(Json{{".tag", "incorrect_offset"}, {"correct_offset", session.data.size()}}, {"incorrect_offset"});
  }
  // Checked before the bytes are added, so after a mismatch the same block can be sent again at
  // the same offset.
  checkContentHash(args, request.body);
  session.data += request.body;
  session.closed = flag(args, "close");
  return Reply{.body = "null"};
}

Reply sessionFinish(State& s, const std::string& route, const Json& args, const httplib::Request& request) {
  checkUploadBody(s, route, request);
  const std::string where = "HTTP header \"Dropbox-API-Arg\"";
  checkFields(
      route, where, args,
      {{"cursor", FieldType::object, true}, {"commit", FieldType::object, true}, {"content_hash", FieldType::string}});
  const Json cursor = cursorOf(route, where, args);
  const Commit commit = parseCommit(route, where + ": commit", args.at("commit"), false);
  const auto it = s.sessions.find(cursor.at("session_id").get<std::string>());
  if (it == s.sessions.end()) nestedRouteError({"lookup_failed", "not_found"});
  State::Session& session = it->second;
  const auto offset = cursor.at("offset").get<std::uint64_t>();
  if (offset != session.data.size()) {
    routeError(Json{{".tag", "lookup_failed"},
                    {"lookup_failed", Json{{".tag", "incorrect_offset"}, {"correct_offset", session.data.size()}}}},
               {"lookup_failed", "incorrect_offset"});
  }
  // A closed session can still be finished, but only with an empty body.
  if (session.closed && !request.body.empty()) nestedRouteError({"lookup_failed", "closed"});
  // A copy, so the session keeps its bytes if the commit below is refused.
  std::string data = session.data + request.body;
  // Here the hash covers the whole file, the session's bytes and this body together.
  checkContentHash(args, data);
  try {
    const State::Node node = s.commit(commit.path, commit.mode, commit.updateRev, commit.autorename,
                                      commit.strictConflict, std::move(data), commit.clientModified);
    // Only after a successful commit. A client that met a conflict can finish the same session
    // again with another path or mode, while repeating a finish that worked gives not_found.
    s.sessions.erase(it);
    return jsonReply(s.metadata(node, false));
  } catch (const WriteFailure& failure) {
    std::vector<std::string> tags{"path"};
    tags.insert(tags.end(), failure.tags.begin(), failure.tags.end());
    nestedRouteError(tags);
  }
}

Reply download(State& s, const std::string& route, const Json& args, const httplib::Request& request) {
  // The service reads a download's argument from the header only: a body, or a Content-Type that
  // announces one, is refused.
  if (request.has_header("Content-Type")) {
    badRequest(route, "Bad HTTP \"Content-Type\" header: \"" + request.get_header_value("Content-Type") +
                          "\".  This function takes no request body; leave the header out.");
  }
  if (!request.body.empty())
    badRequest(route, "This function takes its argument in the \"Dropbox-API-Arg\" header and an empty body.");
  checkFields(route, "HTTP header \"Dropbox-API-Arg\"", args,
              {{"path", FieldType::string, true}, {"rev", FieldType::string}});
  const std::string key = lookupPath(s, route, args.at("path").get<std::string>(), false, "path");
  const State::Node& node = *s.find(key);
  if (node.isFolder) nestedRouteError({"path", "not_file"});
  Reply reply = bytesReply(node.content);
  // The body carries the file's bytes, so the metadata travels in a header and must be reduced to
  // ASCII first.
  reply.headers.emplace_back("Dropbox-API-Result", headerSafeJson(s.metadata(node, false)));
  return reply;
}

Reply dispatchContent(State& s, const std::string& route, const Json& args, const httplib::Request& request) {
  if (route == "files/download") return download(s, route, args, request);
  if (route == "files/upload") return upload(s, route, args, request);
  if (route == "files/upload_session/start") return sessionStart(s, route, args, request);
  if (route == "files/upload_session/append_v2") return sessionAppend(s, route, args, request);
  if (route == "files/upload_session/finish") return sessionFinish(s, route, args, request);
  throw Failure{textReply(404, "Unknown API function: \"" + route + "\"")};
}

}  // namespace

// --- FakeDropbox ---------------------------------------------------------------------------------

FakeDropbox::FakeDropbox() : FakeDropbox(Options{}) {}

FakeDropbox::FakeDropbox(Options options)
    : state_(std::make_unique<State>(std::move(options))),
      api_(serverOptions(state_->options.keepAlive)),
      content_(serverOptions(state_->options.keepAlive)),
      links_(serverOptions(state_->options.keepAlive)) {
  // Must be set before the first temporary link is asked for, because links are built from it.
  state_->linkBase = links_.baseURL();
  for (FakeHttpServer* server : {&api_, &content_, &links_}) decideRangesInHandlers(server->server());
  installRoutes();
}

// Stops the servers while State still exists, since the route handlers hold a plain pointer to it.
FakeDropbox::~FakeDropbox() { stop(); }

void FakeDropbox::start() {
  api_.start();
  content_.start();
  links_.start();
}

void FakeDropbox::stop() {
  api_.stop();
  content_.stop();
  links_.stop();
}

std::string FakeDropbox::apiBaseURL() const { return api_.baseURL(); }
std::string FakeDropbox::contentBaseURL() const { return content_.baseURL(); }
std::string FakeDropbox::linkBaseURL() const { return links_.baseURL(); }

void FakeDropbox::installRoutes() {
  // Captured by every handler and not owned by them; State has to outlive the running servers.
  State* s = state_.get();

  api_.route("POST", "/2/(.+)", [s](const httplib::Request& request, httplib::Response& response) {
    // The pattern takes everything after "/2/", slashes included, so "/2/files/list_folder" gives
    // "files/list_folder".
    const std::string route = request.matches[1];
    serveRoute(*s, route, request, response, [&] {
      if (contentRoutes().count(route) > 0) badRequest(route, "This function is served by the content host.");
      if (!isKnownRpcRoute(route)) throw Failure{textReply(404, "Unknown API function: \"" + route + "\"")};
      const Json args = rpcArguments(route, request);
      // Taken after routing and parsing, which need no shared state, and held until the reply is
      // built. The token check reads shared state, so it has to come after this line.
      std::lock_guard lock(s->mutex);
      authorize(*s, route, request);
      return jsonReply(dispatchRpc(*s, route, args));
    });
  });

  api_.route("POST", "/oauth2/token", [s](const httplib::Request& request, httplib::Response& response) {
    // An installed service answers everything itself: no faults are applied here and
    // refreshCount() does not rise. The member is read without the lock.
    if (s->tokenService) return s->tokenService(request, response);
    // Parameters may come as a form body or in the query string, as the service accepts both.
    std::map<std::string, std::string> params = parseForm(request.body);
    // emplace leaves an existing entry alone, so a form body wins over the same name in the query
    // string.
    for (const auto& [key, value] : request.params) params.emplace(key, value);
    const auto param = [&](const char* key) {
      const auto it = params.find(key);
      return it == params.end() ? std::string() : it->second;
    };
    serveRoute(*s, "oauth2/token", request, response, [&] {
      if (param("grant_type") != "refresh_token") {
        return jsonReply(
            Json{{"error", "unsupported_grant_type"}, {"error_description", "only refresh_token is offered"}}, 400);
      }
      if (param("client_id").empty()) {
        return jsonReply(
            Json{{"error", "invalid_request"}, {"error_description", "No auth function available for given request"}},
            400);
      }
      // Held across the check and the change, so two refreshes at once cannot end up with the same
      // token number.
      std::lock_guard lock(s->mutex);
      if (param("refresh_token") != s->options.refreshToken) {
        return jsonReply(Json{{"error", "invalid_grant"}, {"error_description", "refresh token is invalid or revoked"}},
                         400);
      }
      // Replaces the only token the fake itself accepts, so requests still carrying the old one
      // get a 401.
      s->token = "fake-dropbox-access-" + std::to_string(++s->tokenCounter);
      s->tokenExpired = false;
      ++s->refreshes;
      Reply reply = jsonReply(Json{{"access_token", s->token}, {"token_type", "bearer"}, {"expires_in", 14400}});
      reply.headers.emplace_back("Cache-Control", "no-store");
      return reply;
    });
  });

  const auto contentHandler = [s](const httplib::Request& request, httplib::Response& response) {
    const std::string route = request.matches[1];
    serveRoute(*s, route, request, response, [&] {
      if (contentRoutes().count(route) == 0) {
        // A known route on the wrong host gets a 400 that names the right one; only an unknown
        // route is a 404.
        if (isKnownRpcRoute(route)) badRequest(route, "This function is served by the API host.");
        throw Failure{textReply(404, "Unknown API function: \"" + route + "\"")};
      }
      // GET is registered for the whole pattern, so methods are sorted out here; only a download
      // can be fetched with it.
      if (request.method == "GET" && route != "files/download") badRequest(route, "This function takes POST only.");
      const Json args = contentArgument(route, request);
      std::lock_guard lock(s->mutex);
      authorize(*s, route, request);
      return dispatchContent(*s, route, args, request);
    });
  };
  content_.route("POST", "/2/(.+)", contentHandler);
  content_.route("GET", "/2/(.+)", contentHandler);

  links_.route("GET", "/cd/0/get/([^/]+)/file", [s](const httplib::Request& request, httplib::Response& response) {
    serveRoute(*s, "link", request, response, [&] {
      // A temporary link is a capability of its own; a bearer token sent here has leaked.
      if (request.has_header("Authorization")) return textReply(400, "Temporary links take no Authorization header.");
      // Also covers building the reply, so the content is shared before anyone can change the link
      // table.
      std::lock_guard lock(s->mutex);
      const auto it = s->links.find(request.matches[1].str());
      if (it == s->links.end()) return textReply(404, "Not Found");
      // A link ends when its lifetime is over or when expireLinks() has covered its number. It
      // then answers 410, while a token that was never issued answers 404.
      if (it->second.number <= s->linksExpiredBelow || std::chrono::steady_clock::now() >= it->second.expires) {
        return textReply(410, "Gone");
      }
      return bytesReply(it->second.content);
    });
  });
}

std::string FakeDropbox::addFolder(std::string_view path) {
  std::lock_guard lock(state_->mutex);
  return state_->addFolderAt(std::string(path));
}

// Overwrites an existing file and keeps its id; the same content changes nothing, not even the
// rev. Missing parents are created. A refused path leaves as a WriteFailure, because no route is
// there to translate it.
std::string FakeDropbox::addFile(std::string_view path, std::string content) {
  std::lock_guard lock(state_->mutex);
  return state_->commit(std::string(path), "overwrite", "", false, false, std::move(content), std::nullopt).id;
}

// Takes a path or an id. The removal is journalled, so cursors report it like one made through the
// API.
void FakeDropbox::removeItem(std::string_view path) {
  std::lock_guard lock(state_->mutex);
  const auto key = state_->locate(std::string(path));
  if (!key) throw std::invalid_argument("FakeDropbox::removeItem: no such item");
  state_->eraseTree(*key);
}

// Unlike the move route, this does not check the target. The caller has to give a well-formed,
// free path outside the tree being moved.
void FakeDropbox::moveItem(std::string_view from, std::string_view to) {
  std::lock_guard lock(state_->mutex);
  const auto key = state_->locate(std::string(from));
  if (!key) throw std::invalid_argument("FakeDropbox::moveItem: no such item");
  state_->relocate(*key, std::string(to), false);
}

// Returns a copy, file bytes included, so the result does not follow later changes. A folder's
// content, rev and hash are empty.
std::optional<FakeDropbox::Entry> FakeDropbox::entry(std::string_view pathOrID) const {
  std::lock_guard lock(state_->mutex);
  const auto key = state_->locate(std::string(pathOrID));
  if (!key) return std::nullopt;
  const State::Node& node = *state_->find(*key);
  return Entry{.id = node.id,
               .name = lastComponent(node.pathDisplay),
               .pathDisplay = node.pathDisplay,
               .isFolder = node.isFolder,
               .content = node.content ? *node.content : std::string(),
               .rev = node.rev,
               .contentHash = node.hash};
}

// Collects the ids in path order under the lock and then asks entry() for each one.
std::vector<FakeDropbox::Entry> FakeDropbox::entries() const {
  std::vector<std::string> ids;
  {
    // The scope ends the lock before the loop below: entry() takes the same non-recursive mutex
    // and would hang if it were still held.
    std::lock_guard lock(state_->mutex);
    for (const auto& [key, node] : state_->nodes) ids.push_back(node.id);
  }
  std::vector<Entry> out;
  for (const auto& id : ids) {
    // An item may be removed between the two steps; it is then left out.
    if (auto e = entry(id)) out.push_back(std::move(*e));
  }
  return out;
}

// Call before start(): the lock here does not protect the token route, which reads tokenService
// without it. The accepts function adds to the fake's own token check and does not replace it.
void FakeDropbox::useTokenService(httplib::Server::Handler tokenEndpoint,
                                  std::function<bool(const std::string&)> accepts) {
  std::lock_guard lock(state_->mutex);
  state_->tokenService = std::move(tokenEndpoint);
  state_->acceptsToken = std::move(accepts);
}

std::string FakeDropbox::accessToken() const {
  std::lock_guard lock(state_->mutex);
  return state_->token;
}

// Only marks the token, so it is refused as expired rather than invalid; the next refresh clears
// the mark.
void FakeDropbox::expireAccessToken() {
  std::lock_guard lock(state_->mutex);
  state_->tokenExpired = true;
}

int FakeDropbox::refreshCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->refreshes;
}

// Goes straight to the fault plan without the state lock, just as serveRoute takes faults from it.
void FakeDropbox::injectFault(Fault fault) { state_->faults.add(std::move(fault)); }

// Covers the cursors issued so far. If five exist, numbers 1 to 5 answer "reset" and number 6
// works.
void FakeDropbox::resetCursors() {
  std::lock_guard lock(state_->mutex);
  state_->cursorsResetBelow = state_->cursorCounter;
}

// Works like resetCursors: links issued afterwards are not affected.
void FakeDropbox::expireLinks() {
  std::lock_guard lock(state_->mutex);
  state_->linksExpiredBelow = state_->linkCounter;
}

// Counts every link ever made, expired ones included.
int FakeDropbox::linksIssued() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->linkCounter);
}

int FakeDropbox::sessionsStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessionsStarted;
}

void FakeDropbox::clearRequests() {
  api_.clearRequests();
  content_.clearRequests();
  links_.clearRequests();
}

// Hashes each 4 MiB block, joins the raw digests and hashes the result. For 10 MiB there are
// blocks of 4, 4 and 2 MiB, so the second pass reads 96 bytes. Empty data has no block and gives
// the hash of an empty string.
std::string FakeDropbox::contentHash(std::string_view data) {
  std::string digests;
  for (std::size_t offset = 0; offset < data.size(); offset += kHashBlock) {
    unsigned char digest[32];
    // substr stops at the end of the data, so the last block may be shorter and needs no padding.
    sha256(data.substr(offset, kHashBlock), digest);
    digests.append(reinterpret_cast<const char*>(digest), 32);
  }
  unsigned char total[32];
  // Takes the digests as raw bytes; hashing their hex text would give another value.
  sha256(digests, total);
  return toHex(total, 32);
}

}  // namespace qm::testing
