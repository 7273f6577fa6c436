/*
 * Imitates the Drive v3 HTTP interface over items held in memory. A catch-all route picks a
 * handler by raw path segments; serve then takes a matching fault, checks the token, runs the
 * handler and writes the Reply it returns. Handlers validate parameters first, then lock mutex_
 * and work on files_. The creation order, the child index, the byte totals, the digest cache and
 * the change log all shadow files_, so items should be added, replaced and erased through insert,
 * replaceLocked and removeLocked. Resumable uploads gather bytes in a Session and touch files_
 * only when the last byte is in.
 */
#include "QuillmereDemoCloud/Fakes/FakeGoogleDrive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "QuillmereDemoCloud/Fakes/ServeBytes.h"

namespace qm::testing {

using nlohmann::json;

namespace {

constexpr const char* kJsonType = "application/json; charset=UTF-8";
constexpr std::size_t kChunkGranularity = 262144;  // resumable chunks other than the last

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string nowRFC3339() {
  // One clock reading is split into whole seconds and a millisecond rest, so both parts belong to
  // the same instant: 1700000000123 ms gives second 1700000000 and ".123". The text is UTC with
  // fixed-width fields, which is why parseOrderBy can compare such times as plain strings.
  const auto now = std::chrono::system_clock::now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
  return text;
}

// Writes two lowercase hex digits per byte, high half first, so byte 0x1f becomes "1f" and an MD5
// digest takes 32 characters. Throws when the digest cannot be computed.
std::string hexDigest(const EVP_MD* md, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Works byte by byte; the cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes of UTF-8 text can be. In the default "C" locale only A to Z change.
std::string lowercased(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A text shorter than the prefix gives false without reading past its end, because substr clamps
// the length; an empty prefix matches everything.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The whole text has to be one decimal number that fits 64 bits: "12x", " 12", "+12" and an
// overflowing value all give nothing. "-5" is accepted, so callers check the range themselves.
std::optional<std::int64_t> parseInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The request's "pageSize" (1 to 1000, 100 when absent), or nothing when it is invalid.
std::optional<std::int64_t> pageSizeOf(const httplib::Request& request) {
  if (!request.has_param("pageSize")) return 100;
  const auto parsed = parseInt(request.get_param_value("pageSize"));
  if (!parsed || *parsed < 1 || *parsed > 1000) return std::nullopt;
  return parsed;
}

// Decodes "%" only when two hex digits follow, so "a%2Fb" becomes "a/b" while "100%" and "%2" stay
// as they are. A "+" is left alone, since this is used on paths and not on query strings.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part. The
// result is never empty, so callers see an empty parameter as one empty item and not as no items.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The path of the request as sent, split into percent-decoded segments (httplib decodes the whole
// path first, which would turn an encoded "/" inside an id into a separator).
std::vector<std::string> pathSegments(const httplib::Request& request) {
  std::string_view raw = request.target;
  raw = raw.substr(0, raw.find('?'));
  std::vector<std::string> segments;
  for (const auto& part : split(raw, '/')) {
    // Dropping empty parts absorbs the leading "/" and doubled slashes.
    // "/drive/v3/files/a%2Fb?alt=media" gives four segments, the last being "a/b".
    if (!part.empty()) segments.push_back(percentDecode(part));
  }
  return segments;
}

// ---------------------------------------------------------------------------------------------
// The partial-response selector ("fields")

struct Selector {
  // Set by "*". applySelector then returns the value whole and does not look at children.
  bool all = false;
  // A null child selects the whole value.
  std::map<std::string, std::shared_ptr<Selector>> children;
};

// Joins repeated mentions of one field, since the map has room for one entry per name. The wider
// request wins: "owners(me),owners(displayName)" keeps both subfields, while "owners,owners(me)"
// ends with a null child, the whole value.
void mergeInto(Selector& target, const std::string& name, std::shared_ptr<Selector> sub) {
  auto it = target.children.find(name);
  if (it == target.children.end()) {
    target.children.emplace(name, std::move(sub));
  } else if (!it->second || !sub) {
    it->second = nullptr;
  } else {
    it->second->all = it->second->all || sub->all;
    for (auto& [childName, child] : sub->children) mergeInto(*it->second, childName, child);
  }
}

// Recursive descent over lists of items, where an item is a path such as a/b/c with an optional
// parenthesised list after it. The parse methods share pos_, which only moves forward, so a parser
// object is good for one parse. The text is viewed and not copied, and must outlive the parser.
class SelectorParser {
 public:
  explicit SelectorParser(std::string_view text) : text_(text) {}

  // Nothing is returned unless the whole text was consumed, so "id)" is refused. An empty text is
  // refused too, because a list needs at least one name.
  std::optional<Selector> parse() {
    Selector selector;
    if (!parseList(selector, 0) || pos_ != text_.size()) return std::nullopt;
    return selector;
  }

 private:
  bool parseList(Selector& selector, int depth) {
    // Bounds the recursion: the outermost list has depth 0 and each "(" adds one, so a ninth
    // nested list is refused. Paths written with "/" do not count.
    if (depth > 8) return false;
    while (true) {
      if (!parseItem(selector, depth)) return false;
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      return true;
    }
  }

  bool parseItem(Selector& selector, int depth) {
    std::vector<std::string> path;
    while (true) {
      std::string name = parseName();
      if (name.empty()) return false;
      path.push_back(std::move(name));
      if (pos_ < text_.size() && text_[pos_] == '/') {
        ++pos_;
        continue;
      }
      break;
    }
    // Stays null when no "(" follows, which means the whole value is wanted; a list makes it a
    // selector of its own.
    std::shared_ptr<Selector> leaf;
    if (pos_ < text_.size() && text_[pos_] == '(') {
      ++pos_;
      leaf = std::make_shared<Selector>();
      if (!parseList(*leaf, depth + 1)) return false;
      if (pos_ >= text_.size() || text_[pos_] != ')') return false;
      ++pos_;
    }
    // Build a/b/c from the inside out.
    for (std::size_t i = path.size(); i-- > 1;) {
      // The first name is left for the caller's selector, so the loop stops at index 1. For
      // "files/owners/me" it builds {me: whole} at index 2, wraps it as {owners: {me}} at index 1,
      // and the result is then merged under "files".
      auto outer = std::make_shared<Selector>();
      if (path[i] == "*") {
        if (leaf) return false;
        outer->all = true;
      } else {
        outer->children.emplace(path[i], leaf);
      }
      leaf = outer;
    }
    // The same rule for a path that starts with "*". Other names in the list are kept beside the
    // flag, so validSelector still checks them in "*,nosuchfield".
    if (path[0] == "*") {
      if (leaf) return false;
      selector.all = true;
    } else {
      mergeInto(selector, path[0], leaf);
    }
    return true;
  }

  // Returns an empty name, without moving pos_, when no name character is there. parseItem takes
  // that as failure, which is how "a//b", "id," and text with spaces are refused.
  std::string parseName() {
    if (pos_ < text_.size() && text_[pos_] == '*') {
      ++pos_;
      return "*";
    }
    const auto start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// What a resource may contain; a null child is a leaf.
struct Schema {
  // The pointers are not owned. They refer to the static schemas in the functions below, which
  // live until the program ends.
  std::map<std::string, const Schema*> fields;
};

// Like the other schema functions, builds its table on first use and returns the same object
// afterwards. That is what makes it right for other schemas to keep its address.
const Schema& userSchema() {
  static const Schema schema{{{"kind", nullptr},
                              {"displayName", nullptr},
                              {"photoLink", nullptr},
                              {"me", nullptr},
                              {"permissionId", nullptr},
                              {"emailAddress", nullptr}}};
  return schema;
}

const Schema& fileSchema() {
  static const Schema schema = [] {
    Schema s;
    for (const char* name :
         {"kind", "driveId", "fileExtension", "copyRequiresWriterPermission", "md5Checksum", "contentHints",
          "writersCanShare", "viewedByMe", "mimeType", "exportLinks", "parents", "thumbnailLink", "iconLink",
          "shared", "headRevisionId", "webViewLink", "webContentLink", "size", "viewersCanCopyContent",
          "permissions", "hasThumbnail", "spaces", "folderColorRgb", "id", "name", "description", "starred",
          "trashed", "explicitlyTrashed", "createdTime", "modifiedTime", "modifiedByMeTime", "viewedByMeTime",
          "sharedWithMeTime", "quotaBytesUsed", "version", "originalFilename", "ownedByMe", "fullFileExtension",
          "properties", "appProperties", "isAppAuthorized", "capabilities", "hasAugmentedPermissions",
          "thumbnailVersion", "trashedTime", "modifiedByMe", "permissionIds", "imageMediaMetadata",
          "videoMediaMetadata", "shortcutDetails", "contentRestrictions", "resourceKey", "linkShareMetadata",
          "labelInfo", "sha1Checksum", "sha256Checksum"}) {
      s.fields.emplace(name, nullptr);
    }
    // These four hold a user object and get its schema, so "owners(emailAddress)" is accepted; a
    // subfield of one of the plain names above is refused.
    for (const char* name : {"owners", "lastModifyingUser", "sharingUser", "trashingUser"}) {
      s.fields[name] = &userSchema();
    }
    return s;
  }();
  return schema;
}

const Schema& fileListSchema() {
  static const Schema schema{
      {{"kind", nullptr}, {"nextPageToken", nullptr}, {"incompleteSearch", nullptr}, {"files", &fileSchema()}}};
  return schema;
}

const Schema& changeSchema() {
  static const Schema schema{{{"kind", nullptr},
                              {"changeType", nullptr},
                              {"time", nullptr},
                              {"removed", nullptr},
                              {"fileId", nullptr},
                              {"file", &fileSchema()},
                              {"driveId", nullptr},
                              {"drive", nullptr}}};
  return schema;
}

const Schema& changeListSchema() {
  static const Schema schema{{{"kind", nullptr},
                              {"nextPageToken", nullptr},
                              {"newStartPageToken", nullptr},
                              {"changes", &changeSchema()}}};
  return schema;
}

const Schema& aboutSchema() {
  // Has to be static like the schema itself, because the schema keeps its address after the
  // function returns.
  static const Schema quota{
      {{"limit", nullptr}, {"usage", nullptr}, {"usageInDrive", nullptr}, {"usageInDriveTrash", nullptr}}};
  static const Schema schema{{{"kind", nullptr},
                              {"user", &userSchema()},
                              {"storageQuota", &quota},
                              {"importFormats", nullptr},
                              {"exportFormats", nullptr},
                              {"maxImportSizes", nullptr},
                              {"maxUploadSize", nullptr},
                              {"appInstalled", nullptr},
                              {"folderColorPalette", nullptr},
                              {"driveThemes", nullptr},
                              {"canCreateDrives", nullptr}}};
  return schema;
}

// Walks selector and schema side by side and fails on an unknown name or on a subselection of a
// leaf. "files(id,owners/me)" passes through the list, file and user schemas, while "files(id/x)"
// fails at id. Arrays need no step of their own: a list field is described by the schema of its
// elements.
bool validSelector(const Selector& selector, const Schema& schema) {
  for (const auto& [name, sub] : selector.children) {
    const auto it = schema.fields.find(name);
    if (it == schema.fields.end()) return false;
    if (sub && (!it->second || !validSelector(*sub, *it->second))) return false;
  }
  return true;
}

// Copies out only what was asked for. Arrays are filtered element by element, so "files(id)" turns
// {"kind":"k","files":[{"id":"a","name":"b"}]} into {"files":[{"id":"a"}]}. A requested field that
// the value lacks is left out and not sent as null.
json applySelector(const json& value, const Selector& selector) {
  if (selector.all) return value;
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(applySelector(element, selector));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [name, sub] : selector.children) {
    const auto it = value.find(name);
    if (it == value.end()) continue;
    out[name] = sub ? applySelector(*it, *sub) : *it;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The "q" language, parsed strictly

struct Candidate {
  // Borrowed from files_, so a candidate is good only while mutex_ is held and the item stays in
  // place.
  const FakeGoogleDrive::File* file;
  // Worked out once by isTrashed before filtering: it depends on the folders above the item, which
  // a predicate cannot reach from the File alone.
  bool trashed;
};
using Predicate = std::function<bool(const Candidate&)>;

// What the words "root" and "me" stand for in a query. The owner's address is treated just like
// "me".
struct QueryContext {
  std::string rootID;
  std::string ownerEmail;
};

// A recursive descent parser with one token of lookahead: advance reads the next token into
// token_, and parseOr, parseAnd, parseUnary and parseTerm bind from loosest to tightest. Each
// level combines the predicates of the level below into a new one. Predicates hold copies of the
// values they compare with, so a Filter stays usable after the parser and the query text are gone.
class QueryParser {
 public:
  QueryParser(std::string_view text, QueryContext context) : text_(text), context_(std::move(context)) {}

  struct Filter {
    Predicate matches;
    // A folder that every match is a child of, when the query requires one: a listing then need only
    // look at that folder's children.
    std::optional<std::string> parent;
  };

  // Nothing when the text is not a query this service understands.
  std::optional<Filter> parse() {
    try {
      advance();
      Filter filter = parseOr();
      // Without this check, text left over after a complete expression, as in "trashed = false )",
      // would be ignored.
      if (token_.type != Token::end) return std::nullopt;
      return filter;
    } catch (const std::invalid_argument&) {
      return std::nullopt;
    }
  }

 private:
  // For a string, text holds the content with quotes and escapes already resolved. Words such as
  // "and" or "contains" get no type of their own; the parser recognises them by their place.
  struct Token {
    enum Type { string, word, op, open, close, end } type = end;
    std::string text;
  };

  // Leaves the recursion from any depth; parse catches the exception and returns nothing.
  [[noreturn]] static void fail() { throw std::invalid_argument("bad query"); }

  void advance() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // Resets to the end token first, so that running out of text needs no further step.
    token_ = Token{};
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    if (c == '\'') {
      ++pos_;
      std::string value;
      while (true) {
        if (pos_ >= text_.size()) fail();  // unterminated literal
        const char d = text_[pos_++];
        if (d == '\'') break;
        // A backslash may only precede a quote or another backslash: 'it\'s' gives it's, and
        // another escaped character makes the whole query invalid. An escaped quote is consumed
        // here, so it cannot end the literal.
        if (d == '\\') {
          if (pos_ >= text_.size()) fail();
          const char escaped = text_[pos_++];
          if (escaped != '\'' && escaped != '\\') fail();
          value += escaped;
        } else {
          value += d;
        }
      }
      token_ = {Token::string, std::move(value)};
    } else if (c == '(' || c == ')') {
      ++pos_;
      token_ = {c == '(' ? Token::open : Token::close, std::string(1, c)};
    } else if (c == '=' || c == '!' || c == '<' || c == '>') {
      std::string op(1, c);
      ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '=') {
        op += '=';
        ++pos_;
      }
      // A lone "!" is no operator. "<", ">" and their "=" forms do become tokens, but parseTerm
      // has no term that takes them, so they are refused there.
      if (op == "!") fail();
      token_ = {Token::op, op};
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const auto start = pos_;
      while (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' || text_[pos_] == '.')) {
        ++pos_;
      }
      token_ = {Token::word, std::string(text_.substr(start, pos_ - start))};
    } else {
      fail();
    }
  }

  // Compares type as well as text, so the quoted 'and' is a value and not the operator. Keywords
  // are case-sensitive: "AND" is not recognised.
  bool isWord(std::string_view word) const { return token_.type == Token::word && token_.text == word; }

  Filter parseOr() {
    Filter left = parseAnd();
    while (isWord("or")) {
      advance();
      Filter right = parseAnd();
      // The captures copy both predicates before left.matches is overwritten. Capturing left by
      // reference would make the new predicate call itself.
      left.matches = [a = left.matches, b = right.matches](const Candidate& c) { return a(c) || b(c); };
      // A parent holds for the whole "or" only when both sides require the same one. For "'a' in
      // parents or name = 'x'" it is cleared, since looking only at the children of a would miss
      // items elsewhere.
      if (left.parent != right.parent) left.parent.reset();
    }
    return left;
  }

  Filter parseAnd() {
    Filter left = parseUnary();
    while (isWord("and")) {
      advance();
      Filter right = parseUnary();
      left.matches = [a = left.matches, b = right.matches](const Candidate& c) { return a(c) && b(c); };
      // One required parent is enough to narrow the scan, because the predicate still tests both
      // sides. With two different parents the children of the first are scanned and the second
      // condition rejects them.
      if (!left.parent) left.parent = right.parent;
    }
    return left;
  }

  Filter parseUnary() {
    // Applies to the next unary expression only, so "not a and b" reads as "(not a) and b". The
    // inner parent is dropped because negation matches items outside that folder.
    if (isWord("not")) {
      advance();
      Filter inner = parseUnary();
      return {[inner = inner.matches](const Candidate& c) { return !inner(c); }, std::nullopt};
    }
    if (token_.type == Token::open) {
      advance();
      Filter inner = parseOr();
      if (token_.type != Token::close) fail();
      advance();
      return inner;
    }
    // parseTerm returns only a predicate and leaves a parent, if it found one, in termParent_.
    // Clearing it before and taking it out after keeps one term's parent from leaking into the
    // next.
    termParent_.reset();
    Predicate term = parseTerm();
    return {std::move(term), std::exchange(termParent_, std::nullopt)};
  }

  std::string takeString() {
    if (token_.type != Token::string) fail();
    std::string value = token_.text;
    advance();
    return value;
  }

  // Takes the bare words true and false; a quoted 'true' is a string token and is refused.
  bool takeBool() {
    if (isWord("true") || isWord("false")) {
      const bool value = token_.text == "true";
      advance();
      return value;
    }
    fail();
  }

  // A term has one of two shapes, told apart by its first token: a quoted value followed by "in"
  // and a collection, or a field, an operator and a value. Each token is copied before advance
  // overwrites token_. An unknown collection or field, or an operator the field does not support,
  // makes the whole query invalid.
  Predicate parseTerm() {
    if (token_.type == Token::string) {
      const std::string value = takeString();
      if (!isWord("in")) fail();
      advance();
      if (token_.type != Token::word) fail();
      const std::string collection = token_.text;
      advance();
      if (collection == "parents") {
        // The alias is resolved here because File::parents holds real ids, which the predicate and
        // the child index are both compared with.
        const std::string parent = value == "root" ? context_.rootID : value;
        termParent_ = parent;
        return [parent](const Candidate& c) {
          const auto& parents = c.file->parents;
          return std::find(parents.begin(), parents.end(), parent) != parents.end();
        };
      }
      if (collection == "owners") {
        const bool me = value == "me" || value == context_.ownerEmail;
        return [me](const Candidate& c) { return me && c.file->ownedByMe; };
      }
      // No sharing list is consulted: the answer depends on the queried address alone, so either
      // all items match or none do.
      if (collection == "writers" || collection == "readers") {
        const bool me = value == "me" || value == context_.ownerEmail;
        return [me](const Candidate&) { return me; };
      }
      fail();
    }
    if (token_.type != Token::word) fail();
    const std::string field = token_.text;
    advance();
    std::string op;
    // "contains" reaches this point as a word, unlike the symbols, and is accepted as an operator
    // here.
    if (token_.type == Token::op || isWord("contains")) {
      op = token_.text;
      advance();
    } else {
      fail();
    }
    if (field == "name" || field == "mimeType" || field == "fullText") {
      const std::string value = takeString();
      if (field == "fullText") {
        // Finds the text anywhere in the name or the content, without regard to case; no other
        // operator is defined for it.
        if (op != "contains") fail();
        const std::string needle = lowercased(value);
        return [needle](const Candidate& c) {
          return lowercased(c.file->name).find(needle) != std::string::npos ||
                 lowercased(c.file->content).find(needle) != std::string::npos;
        };
      }
      const bool isName = field == "name";
      // The explicit return type makes this hand out a reference. A deduced one would be
      // std::string and would copy the text for each candidate.
      auto get = [isName](const Candidate& c) -> const std::string& {
        return isName ? c.file->name : c.file->mimeType;
      };
      if (op == "=") return [get, value](const Candidate& c) { return get(c) == value; };
      if (op == "!=") return [get, value](const Candidate& c) { return get(c) != value; };
      if (op == "contains") {
        if (isName) {
          // "contains" on a name matches from the start of the name, without regard to case.
          const std::string prefix = lowercased(value);
          return [prefix](const Candidate& c) { return startsWith(lowercased(c.file->name), prefix); };
        }
        // For a mimeType the text may stand anywhere and case counts, so 'image/' matches
        // "image/png".
        return [get, value](const Candidate& c) { return get(c).find(value) != std::string::npos; };
      }
      fail();
    }
    if (field == "trashed" || field == "starred") {
      const bool value = takeBool();
      const bool isTrashed = field == "trashed";
      // The trashed state comes from the candidate and not from the file's own flag, so an item
      // inside a trashed folder counts as trashed.
      auto get = [isTrashed](const Candidate& c) { return isTrashed ? c.trashed : c.file->starred; };
      if (op == "=") return [get, value](const Candidate& c) { return get(c) == value; };
      if (op == "!=") return [get, value](const Candidate& c) { return get(c) != value; };
      fail();
    }
    fail();
  }

  std::string_view text_;
  QueryContext context_;
  std::size_t pos_ = 0;
  Token token_;
  std::optional<std::string> termParent_;  // set by a "'id' in parents" term
};

// ---------------------------------------------------------------------------------------------
// Ordering ("orderBy")

int naturalCompare(const std::string& a, const std::string& b) {
  // Walks both names at once, comparing digit runs by value and other bytes without regard to
  // case. Returns -1, 0 or 1. "file2" comes before "file10", because the run "2" is shorter than
  // "10".
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (std::isdigit(ca) && std::isdigit(cb)) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      const std::string na = a.substr(i, ei - i);
      const std::string nb = b.substr(j, ej - j);
      const auto ta = na.find_first_not_of('0');
      const auto tb = nb.find_first_not_of('0');
      // Leading zeros are stripped so that "007" equals "7"; a run of zeros alone becomes empty
      // and so counts as the smallest number.
      const std::string sa = ta == std::string::npos ? "" : na.substr(ta);
      const std::string sb = tb == std::string::npos ? "" : nb.substr(tb);
      // With zeros gone, a longer run is the larger number, and runs of equal length compare as
      // text. The digits are never turned into an integer, so a run of any length works.
      if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
      if (sa != sb) return sa < sb ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const int la = std::tolower(ca);
    const int lb = std::tolower(cb);
    if (la != lb) return la < lb ? -1 : 1;
    ++i;
    ++j;
  }
  // All compared parts were equal, so the name with text left over comes later: "a" before "ab".
  // Both used up gives 0, as for "a01" and "a1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

using Comparison = std::function<int(const Candidate&, const Candidate&)>;

// An unset value sorts before a set one, and two unset values are equal. "desc" reverses this and
// puts unset ones last.
int compareOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return *a < *b ? -1 : 1;
}

// Turns a comma-separated list into comparisons, most important first. Spaces around a key are
// ignored. An unknown or empty key makes the whole text invalid, so a trailing comma is refused as
// well.
std::optional<std::vector<Comparison>> parseOrderBy(const std::string& text) {
  std::vector<Comparison> keys;
  for (std::string part : split(text, ',')) {
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    bool descending = false;
    // The suffix includes its space, and the length test requires something before it, so a bare
    // "desc" is read as a key name and refused.
    if (part.size() > 5 && part.substr(part.size() - 5) == " desc") {
      descending = true;
      part = part.substr(0, part.size() - 5);
      while (!part.empty() && part.back() == ' ') part.pop_back();
    }
    Comparison compare;
    if (part == "folder") {
      // Folders first.
      compare = [](const Candidate& a, const Candidate& b) {
        // The operands are swapped on purpose: a folder against a file gives 0 - 1 = -1, which
        // puts the folder first. The "starred" key below works the same way.
        return static_cast<int>(b.file->isFolder()) - static_cast<int>(a.file->isFolder());
      };
    } else if (part == "name") {
      compare = [](const Candidate& a, const Candidate& b) { return a.file->name.compare(b.file->name); };
    } else if (part == "name_natural") {
      compare = [](const Candidate& a, const Candidate& b) { return naturalCompare(a.file->name, b.file->name); };
    } else if (part == "modifiedTime" || part == "modifiedByMeTime" || part == "recency") {
      compare = [](const Candidate& a, const Candidate& b) {
        // Text order is time order for the fixed-width form that nowRFC3339 writes. The three keys
        // share this one field.
        return a.file->modifiedTime.compare(b.file->modifiedTime);
      };
    } else if (part == "createdTime") {
      compare = [](const Candidate& a, const Candidate& b) { return a.file->createdTime.compare(b.file->createdTime); };
    } else if (part == "viewedByMeTime") {
      compare = [](const Candidate& a, const Candidate& b) {
        return compareOptional(a.file->viewedByMeTime, b.file->viewedByMeTime);
      };
    } else if (part == "starred") {
      compare = [](const Candidate& a, const Candidate& b) {
        return static_cast<int>(b.file->starred) - static_cast<int>(a.file->starred);
      };
    } else if (part == "quotaBytesUsed") {
      compare = [](const Candidate& a, const Candidate& b) {
        const auto sa = a.file->content.size();
        const auto sb = b.file->content.size();
        return sa == sb ? 0 : (sa < sb ? -1 : 1);
      };
    } else if (part == "sharedWithMeTime") {
      // Accepted but ranks nothing: all items compare equal, so the following keys or the creation
      // order decide.
      compare = [](const Candidate&, const Candidate&) { return 0; };
    } else {
      return std::nullopt;
    }
    if (descending) {
      // The comparison is captured by value because the local variable ends with this pass of the
      // loop.
      keys.push_back([compare](const Candidate& a, const Candidate& b) { return -compare(a, b); });
    } else {
      keys.push_back(compare);
    }
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Export formats of Workspace documents

const std::map<std::string, std::set<std::string>>& exportTargets() {
  // Keyed by the type of the document, with the types it can be exported to. handleExport answers
  // a Workspace type that has no entry just like an unsupported target.
  static const std::map<std::string, std::set<std::string>> table{
      {"application/vnd.google-apps.document",
       {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/pdf",
        "text/plain", "application/rtf", "application/vnd.oasis.opendocument.text", "text/html",
        "application/epub+zip", "text/markdown"}},
      {"application/vnd.google-apps.spreadsheet",
       {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/pdf", "text/csv",
        "application/x-vnd.oasis.opendocument.spreadsheet", "text/tab-separated-values", "application/zip"}},
      {"application/vnd.google-apps.presentation",
       {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "application/pdf",
        "text/plain", "application/vnd.oasis.opendocument.presentation", "image/jpeg", "image/png",
        "image/svg+xml"}},
      {"application/vnd.google-apps.drawing", {"image/png", "application/pdf", "image/jpeg", "image/svg+xml"}},
  };
  return table;
}

// Uses the text after the last dot, lowercased: "Report.PDF" gives application/pdf. A name without
// a dot, or with an extension not in the table such as "a.tar.gz", gets the generic binary type.
std::string guessMimeType(const std::string& name) {
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : lowercased(name.substr(dot + 1));
  static const std::map<std::string, std::string> table{
      {"txt", "text/plain"},  {"pdf", "application/pdf"}, {"png", "image/png"},  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"}, {"json", "application/json"}, {"html", "text/html"}, {"csv", "text/csv"},
  };
  const auto it = table.find(extension);
  return it == table.end() ? "application/octet-stream" : it->second;
}

json errorJSON(int status, const std::string& reason, const std::string& message,
               const std::optional<std::string>& location) {
  // The usage domain goes only with a 403 for one of the two rate reasons; a 429 with the same
  // reason is "global".
  json entry{
      {"domain", status == 403 && (reason == "userRateLimitExceeded" || reason == "rateLimitExceeded") ? "usageLimits"
                                                                                                       : "global"},
      {"reason", reason},
      {"message", message}};
  if (location) {
    // A location says which input was at fault. It counts as a parameter except for authError,
    // whose location is a header.
    entry["location"] = *location;
    entry["locationType"] = reason == "authError" ? "header" : "parameter";
  }
  return {{"error", {{"code", status}, {"message", message}, {"errors", json::array({entry})}}}};
}

// These names tie addFault to serve: the first stores the name in the fault's match, the second
// passes it when taking faults. A route added to the enum needs a case here, or its name is empty.
const char* routeName(FakeGoogleDrive::Route route) {
  using R = FakeGoogleDrive::Route;
  switch (route) {
    case R::aboutGet:
      return "aboutGet";
    case R::filesList:
      return "filesList";
    case R::filesGet:
      return "filesGet";
    case R::filesMedia:
      return "filesMedia";
    case R::filesExport:
      return "filesExport";
    case R::filesCreate:
      return "filesCreate";
    case R::filesUpdate:
      return "filesUpdate";
    case R::filesCopy:
      return "filesCopy";
    case R::filesDelete:
      return "filesDelete";
    case R::filesGenerateIds:
      return "filesGenerateIds";
    case R::changesStartPageToken:
      return "changesStartPageToken";
    case R::changesList:
      return "changesList";
    case R::uploadStart:
      return "uploadStart";
    case R::uploadPut:
      return "uploadPut";
  }
  return "";
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Replies

struct FakeGoogleDrive::Reply {
  // Handlers return their answer as plain data and serve writes it out. That lets serve swap the
  // answer for another after the handler has already changed the state.
  int status = 200;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  bool written = false;  // the handler wrote the response itself

  static Reply jsonBody(const json& value, int status = 200) {
    return Reply{.status = status, .body = value.dump(), .contentType = kJsonType};
  }

  static Reply error(int status, const std::string& reason, const std::string& message,
                     const std::optional<std::string>& location = std::nullopt) {
    // Goes through withBody so that a 401 built here carries the challenge header as well.
    return withBody(status, errorJSON(status, reason, message, location).dump());
  }

  // What the service says for a status when a test names no reason.
  static Reply forStatus(int status) {
    if (status == 401) return error(401, "authError", "Invalid Credentials");
    if (status == 429) return error(429, "rateLimitExceeded", "Rate Limit Exceeded");
    return error(status, "backendError", "Backend Error");
  }

  // An error reply with a body as given.
  static Reply withBody(int status, std::string body) {
    Reply reply{.status = status, .body = std::move(body), .contentType = kJsonType};
    if (status == 401) {
      reply.headers.emplace_back("WWW-Authenticate",
                                 "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
    }
    return reply;
  }

  static Reply invalid(const std::string& location) {
    return error(400, "invalid", "Invalid Value", location);
  }

  static Reply notFound(const std::string& id) {
    return error(404, "notFound", "File not found: " + id + ".", std::string("fileId"));
  }
};

// One resumable upload, opened by handleUploadStart and fed by handleUploadPut. It stays in
// sessions_ after completion so that a repeated request for it can be answered with the same
// result.
struct FakeGoogleDrive::Session {
  bool update = false;
  std::string fileId;  // the file of an update
  json metadata = json::object();
  // Set only when the client announced a length up front; the final size is then checked against
  // it as well.
  std::optional<std::int64_t> declaredLength;
  std::string declaredType;
  std::string fields;
  bool hasFields = false;
  // The bytes accepted so far, without gaps from offset 0, so its size is also the next offset the
  // session accepts. Emptied on completion.
  std::string received;
  bool complete = false;
  // The file that was made or updated; meaningful once complete is set.
  std::string resultId;
};

bool FakeGoogleDrive::File::isWorkspaceDocument() const {
  // Folders are excluded first, so an item is exactly one of folder, Workspace document or file
  // with bytes. fileJSON and the download path depend on that split.
  return !isFolder() && startsWith(mimeType, "application/vnd.google-apps.");
}

// -----------------------------------------------------------------------------------------------
// Construction, start and stop

FakeGoogleDrive::FakeGoogleDrive() : decoy_(std::make_unique<FakeHttpServer>()) {
  File root;
  root.id = kRootID;
  root.name = "My Drive";
  root.mimeType = kFolderMimeType;
  root.createdTime = root.modifiedTime = nowRFC3339();
  // The root goes straight into files_ and not through insert, so it has no creation place and no
  // change log entry. files() therefore leaves it out, and subtree never lists it.
  files_.emplace(root.id, root);
  installRoutes();
  installDecoyRoutes();
}

// The handlers use the members of this object, so both servers are stopped before those members
// are destroyed.
FakeGoogleDrive::~FakeGoogleDrive() { stop(); }

void FakeGoogleDrive::start() {
  // The decoy listens first, since the main server may hand out the decoy's address as soon as it
  // takes requests. stop goes the other way round.
  decoy_->start();
  FakeHttpServer::start();
}

void FakeGoogleDrive::stop() {
  FakeHttpServer::stop();
  decoy_->stop();
}

void FakeGoogleDrive::installRoutes() {
  decideRangesInHandlers(server());

  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    const std::string verb = method;
    // One catch-all pattern per method, because the choice of handler has to work on pathSegments
    // and not on the path httplib has decoded. The tests below run in order and the first match
    // wins.
    route(method, ".*", [this, verb](const httplib::Request& request, httplib::Response& response) {
      const auto segments = pathSegments(request);
      // Matches when the number of segments is equal and each part is the same; "*" stands for
      // exactly one segment of any text.
      const auto is = [&](std::initializer_list<const char*> pattern) {
        if (segments.size() != pattern.size()) return false;
        std::size_t i = 0;
        for (const char* part : pattern) {
          if (std::string_view(part) != "*" && segments[i] != part) return false;
          ++i;
        }
        return true;
      };
      const bool api = segments.size() >= 2 && segments[0] == "drive" && segments[1] == "v3";
      const bool upload = segments.size() >= 3 && segments[0] == "upload" && segments[1] == "drive" &&
                          segments[2] == "v3";
      using R = Route;
      if (api && verb == "GET" && is({"drive", "v3", "about"})) {
        return serve(R::aboutGet, request, response, [this](auto& r, auto&) { return handleAbout(r); });
      }
      if (api && verb == "GET" && is({"drive", "v3", "files"})) {
        return serve(R::filesList, request, response, [this](auto& r, auto&) { return handleList(r); });
      }
      if (api && verb == "POST" && is({"drive", "v3", "files"})) {
        return serve(R::filesCreate, request, response, [this](auto& r, auto&) { return handleCreate(r); });
      }
      // Has to come before the single-item pattern below, which would otherwise take "generateIds"
      // for a file id.
      if (api && verb == "GET" && is({"drive", "v3", "files", "generateIds"})) {
        return serve(R::filesGenerateIds, request, response,
                     [this](auto& r, auto&) { return handleGenerateIds(r); });
      }
      if (api && is({"drive", "v3", "files", "*"}) && segments[3] != "trash") {
        const std::string id = segments[3];
        if (verb == "GET") {
          // Metadata and content share a handler but count as two routes, so a fault can be aimed
          // at downloads alone.
          const R mediaOrMetadata = request.get_param_value("alt") == "media" ? R::filesMedia : R::filesGet;
          return serve(mediaOrMetadata, request, response,
                       [this, id, &response](auto& r, auto& fault) { return handleGet(r, id, fault, response); });
        }
        if (verb == "PATCH") {
          return serve(R::filesUpdate, request, response,
                       [this, id](auto& r, auto&) { return handleUpdate(r, id); });
        }
        if (verb == "DELETE") {
          return serve(R::filesDelete, request, response, [this, id](auto&, auto&) { return handleDelete(id); });
        }
      }
      if (api && verb == "GET" && is({"drive", "v3", "files", "*", "export"})) {
        const std::string id = segments[3];
        return serve(R::filesExport, request, response, [this, id](auto& r, auto&) { return handleExport(r, id); });
      }
      if (api && verb == "POST" && is({"drive", "v3", "files", "*", "copy"})) {
        const std::string id = segments[3];
        return serve(R::filesCopy, request, response, [this, id](auto& r, auto&) { return handleCopy(r, id); });
      }
      if (api && verb == "GET" && is({"drive", "v3", "changes", "startPageToken"})) {
        return serve(R::changesStartPageToken, request, response,
                     [this](auto&, auto&) { return handleStartPageToken(); });
      }
      if (api && verb == "GET" && is({"drive", "v3", "changes"})) {
        return serve(R::changesList, request, response, [this](auto& r, auto&) { return handleChanges(r); });
      }
      if (upload && (is({"upload", "drive", "v3", "files"}) || is({"upload", "drive", "v3", "files", "*"}))) {
        const std::optional<std::string> id =
            segments.size() == 5 ? std::optional<std::string>(segments[4]) : std::nullopt;
        // With an upload_id the request carries data or a status query, whatever the path says
        // about an id. Without one it opens a session: POST for a new file, PATCH for an existing
        // one. Other combinations fall through to the 404.
        if (request.has_param("upload_id") && (verb == "PUT" || verb == "POST")) {
          return serve(R::uploadPut, request, response, [this](auto& r, auto&) { return handleUploadPut(r); });
        }
        if ((verb == "POST" && !id) || (verb == "PATCH" && id)) {
          return serve(R::uploadStart, request, response,
                       [this, id](auto& r, auto&) { return handleUploadStart(r, id); });
        }
      }
      // Paths that match no route do not go through serve, so they use up no fault and need no
      // token.
      const Reply reply = Reply::error(404, "notFound", "Not Found");
      response.status = reply.status;
      response.set_content(reply.body, reply.contentType);
    });
  }
}

void FakeGoogleDrive::installDecoyRoutes() {
  // The decoy accepts uploads like the real session address would, so a client that wrongly sends
  // its token there "succeeds"; what it received is in decoy().requests().
  for (const char* method : {"PUT", "POST"}) {
    decoy_->route(method, ".*", [this](const httplib::Request& request, httplib::Response& response) {
      // Works on the same sessions as the main server but without serve, so no faults apply here
      // and no token is checked.
      const Reply reply = handleUploadPut(request);
      response.status = reply.status;
      for (const auto& [name, value] : reply.headers) response.set_header(name, value);
      if (!reply.body.empty()) response.set_content(reply.body, reply.contentType);
    });
  }
}

// -----------------------------------------------------------------------------------------------
// Dispatch, faults and authorization

void FakeGoogleDrive::serve(Route route, const httplib::Request& request, httplib::Response& response,
                            const std::function<Reply(const httplib::Request&, const std::optional<Fault>&)>& logic) {
  // The file id is needed only to match faults meant for one item. It is the fourth segment under
  // /drive and the fifth under /upload; other requests pass an empty id.
  const auto segments = pathSegments(request);
  std::string fileId;
  if (segments.size() >= 4 && segments[0] == "drive" && segments[2] == "files") fileId = segments[3];
  if (segments.size() >= 5 && segments[0] == "upload") fileId = segments[4];

  // Taken before the token is checked, so a request that ends in a 401 for its token has still
  // used up its fault.
  const std::optional<Fault> fault = faults_.take(request, routeName(route), fileId);
  Reply reply;
  if (fault && fault->kind == Fault::Kind::status) {
    // A fault's own body is sent as given, otherwise a standard body for the status is built. The
    // handler does not run in this branch, so the state is unchanged.
    reply = fault->body.empty() ? Reply::forStatus(fault->status) : Reply::withBody(fault->status, fault->body);
    reply.headers.insert(reply.headers.end(), fault->headers.begin(), fault->headers.end());
  } else if (route != Route::uploadPut && !authorized(request)) {
    // Data requests of an upload never get here: their upload_id stands in for the token.
    reply = Reply::error(401, "authError", "Invalid Credentials", std::string("Authorization"));
  } else {
    reply = logic(request, fault);
    if (fault && fault->kind == Fault::Kind::lostReply) {
      // The handler has run and its changes stay, but the client sees an error. A create that is
      // retried after this therefore meets the file from the first attempt. The response is
      // replaced as a whole because a media handler may already have written to it.
      response = httplib::Response();
      reply = Reply::forStatus(fault->status);
    }
  }

  // A response the handler wrote keeps its own status; headers from the reply are still added
  // below.
  if (!reply.written) response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  // Replies without a body, such as 204, 308 or a freshly opened upload, consist of status and
  // headers only.
  if (reply.written || reply.body.empty()) return;
  serveBytes(request, response, ByteSource::of(reply.body),
             BodyOptions{.status = reply.status, .contentType = reply.contentType}, fault);
}

bool FakeGoogleDrive::authorized(const httplib::Request& request) const {
  const std::string header = request.get_header_value("Authorization");
  // Length 7 is "Bearer " with nothing after it. The scheme is matched with case.
  if (!startsWith(header, "Bearer ") || header.size() == 7) return false;
  std::lock_guard lock(mutex_);
  // An empty set means no particular token is required: a non-empty one is enough.
  return tokens_.empty() || tokens_.count(header.substr(7)) > 0;
}

// -----------------------------------------------------------------------------------------------
// Seeding and inspection

void FakeGoogleDrive::setAccessTokens(std::set<std::string> tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = std::move(tokens);
}

std::string FakeGoogleDrive::addFolder(const std::string& name, const std::string& parent, bool appVisible) {
  File folder;
  folder.name = name;
  folder.mimeType = kFolderMimeType;
  folder.parents = {parent};
  folder.appVisible = appVisible;
  return addFile(std::move(folder));
}

std::string FakeGoogleDrive::addFile(const std::string& name, const std::string& parent, const std::string& content,
                                     const std::string& mimeType) {
  File file;
  file.name = name;
  file.parents = {parent};
  file.content = content;
  file.mimeType = mimeType;
  return addFile(std::move(file));
}

std::string FakeGoogleDrive::addFile(File file) {
  std::lock_guard lock(mutex_);
  return insert(std::move(file));
}

// Expects mutex_ to be held. Fills in a missing id and missing times, and throws on an id in use
// or on more than one parent. The parent does not have to exist yet, so a test may seed a child
// before its folder. Both checks come before the first change to the shared tables.
std::string FakeGoogleDrive::insert(File file) {
  if (file.id.empty()) file.id = newID();
  if (files_.count(file.id)) throw std::invalid_argument("FakeGoogleDrive: duplicate id");
  for (auto& parent : file.parents) parent = resolveID(parent);
  if (file.parents.size() > 1) throw std::invalid_argument("FakeGoogleDrive: one parent per item");
  if (file.createdTime.empty()) file.createdTime = nowRFC3339();
  if (file.modifiedTime.empty()) file.modifiedTime = file.createdTime;
  const std::string id = file.id;
  // The creation place has to be recorded before indexChild, which reads it and does nothing for
  // an item without one.
  created_[id] = nextCreated_;
  order_.emplace(nextCreated_++, id);
  indexChild(file);
  contentBytes_ += static_cast<std::int64_t>(file.content.size());
  digests_.erase(id);
  files_.emplace(id, std::move(file));
  // Items seeded under this id before it existed may come into the trash with it.
  trashedBytes_ += trashedBytesBelow(id);
  logChange(id);
  return id;
}

void FakeGoogleDrive::modify(const std::string& id, const std::function<void(File&)>& change) {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(resolveID(id));
  if (it == files_.end()) throw std::invalid_argument("FakeGoogleDrive: no such item");
  // The change is made on a copy, so replaceLocked can compare old and new, and a callback that
  // throws leaves the item untouched. The callback runs with mutex_ held and must not call methods
  // that lock it. It must also leave the id alone, since the tables are keyed by it.
  File updated = it->second;
  change(updated);
  updated.version += 1;
  replaceLocked(it->second, std::move(updated));
  // The callback may have changed something that items below inherit, such as the trashed state,
  // so all of them are logged.
  logChangeWithDescendants(it->first);
}

void FakeGoogleDrive::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  // Unlike the DELETE route, this also reaches items hidden from the app. An unknown id with
  // nothing below it is ignored. For "root" everything below goes and the root itself stays.
  removeLocked(resolveID(id));
}

std::optional<FakeGoogleDrive::File> FakeGoogleDrive::file(const std::string& id) const {
  std::lock_guard lock(mutex_);
  // Hidden items are found too, and the result is a copy, so it does not follow later changes.
  const auto it = files_.find(resolveID(id));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeGoogleDrive::File> FakeGoogleDrive::files() const {
  std::lock_guard lock(mutex_);
  std::vector<File> out;
  // order_ is keyed by a rising counter, so this yields creation order.
  for (const auto& [place, id] : order_) out.push_back(files_.at(id));
  return out;
}

std::vector<FakeGoogleDrive::File> FakeGoogleDrive::children(const std::string& parent) const {
  std::lock_guard lock(mutex_);
  const std::string resolved = resolveID(parent);
  std::vector<File> out;
  // A folder has an entry only while it has children, so a missing one simply means an empty
  // result.
  if (const auto children = childrenByParent_.find(resolved); children != childrenByParent_.end()) {
    for (const auto& [place, id] : children->second) out.push_back(files_.at(id));
  }
  return out;
}

void FakeGoogleDrive::setAbout(About about) {
  std::lock_guard lock(mutex_);
  about_ = std::move(about);
}

void FakeGoogleDrive::expireChangeTokens() {
  std::lock_guard lock(mutex_);
  // With nextChange_ at 5, tokens below 6 become invalid and the next one handed out is "6". A
  // client that still holds "5" is refused.
  oldestValidChange_ = nextChange_ + 1;
  // A fresh start token must still work, so the next token handed out is past the expired ones.
  nextChange_ += 1;
}

std::string FakeGoogleDrive::errorBody(int status, const std::string& reason, const std::string& message) {
  return errorJSON(status, reason, message, std::nullopt).dump();
}

void FakeGoogleDrive::addFault(Route route, Fault fault) {
  // Overwrites a route set in the match, so the argument decides where the fault applies.
  fault.match.route = routeName(route);
  faults_.add(std::move(fault));
}

void FakeGoogleDrive::clearFaults() { faults_.clear(); }

void FakeGoogleDrive::setUploadLocation(UploadLocation mode, std::string customText) {
  std::lock_guard lock(mutex_);
  // Applies to sessions opened from now on. The text is used only in the custom mode.
  uploadLocation_ = mode;
  customLocation_ = std::move(customText);
}

int FakeGoogleDrive::uploadSessionsOpened() const {
  std::lock_guard lock(mutex_);
  return sessionsOpened_;
}

// -----------------------------------------------------------------------------------------------
// State helpers (mutex_ held)

std::string FakeGoogleDrive::resolveID(const std::string& id) const { return id == "root" ? kRootID : id; }

// Returns null both for a missing item and for one hidden from the app, so handlers answer 404 for
// either and do not reveal the difference. The pointer leads into files_ and is good only while
// mutex_ is held.
FakeGoogleDrive::File* FakeGoogleDrive::visibleFile(const std::string& id) {
  const auto it = files_.find(resolveID(id));
  if (it == files_.end() || !it->second.appVisible) return nullptr;
  return &it->second;
}

// An item is trashed when it or a folder above it carries the flag, so trashing a folder needs no
// change to what it holds. A missing parent ends the climb with false. So does the limit of 64
// steps, which also ends it when parent links form a loop.
bool FakeGoogleDrive::isTrashed(const File& file) const {
  const File* current = &file;
  for (int depth = 0; depth < 64; ++depth) {
    if (current->explicitlyTrashed) return true;
    if (current->parents.empty()) return false;
    const auto it = files_.find(current->parents[0]);
    if (it == files_.end()) return false;
    current = &it->second;
  }
  return false;
}

// An item counts as below itself. handleUpdate relies on that to refuse moving a folder into
// itself.
bool FakeGoogleDrive::isBelow(const std::string& id, const std::string& ancestor) const {
  std::string current = id;
  for (int depth = 0; depth < 64; ++depth) {
    if (current == ancestor) return true;
    const auto it = files_.find(current);
    if (it == files_.end() || it->second.parents.empty()) return false;
    current = it->second.parents[0];
  }
  return false;
}

std::string FakeGoogleDrive::newID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Ids follow from a counter and not from chance, so the same sequence of calls gives the same
  // ids in each run. Upload sessions draw on this counter too, so opening one shifts the ids that
  // follow.
  std::uint64_t n = static_cast<std::uint64_t>(nextID_++) * 2654435761u + 12345;
  std::string id = "1";
  for (int i = 0; i < 32; ++i) {
    id += kAlphabet[n % 64];
    // Each step uses up six bits of n. Dividing alone would reach zero after at most eleven steps
    // and pad the rest with the same letter, so a multiple of the remainder is mixed in. The
    // arithmetic is unsigned, where wrapping is well defined.
    n = n / 64 + (n % 7) * 1315423911u;
  }
  return id;
}

// Numbers only rise, so the log stays sorted by number, which the binary search in handleChanges
// depends on. nextChange_ is the number of the change that has not happened yet.
void FakeGoogleDrive::logChange(const std::string& id) { changeLog_.emplace_back(nextChange_++, id); }

void FakeGoogleDrive::logChangeWithDescendants(const std::string& id) {
  // The item itself is logged first and the rest after it in creation order. They are logged
  // because their trashed state can change with the item's.
  logChange(id);
  for (const auto& other : subtree(id)) {
    if (other != id) logChange(other);
  }
}

void FakeGoogleDrive::removeLocked(const std::string& id) {
  // Has to happen while all items are still in place: whether one is trashed is found by climbing
  // through its folders.
  trashedBytes_ -= trashedBytesBelow(id);
  // The list is complete before the first erase. handleDelete passes the id of an item that is
  // erased here, so id must not be read once the loop has begun.
  for (const auto& gone : subtree(id)) {
    const auto it = files_.find(gone);
    // Needs the item's creation place, so the created_ entry is erased only further down.
    unindexChild(it->second);
    contentBytes_ -= static_cast<std::int64_t>(it->second.content.size());
    files_.erase(it);
    digests_.erase(gone);
    childrenByParent_.erase(gone);
    const auto place = created_.find(gone);
    order_.erase(place->second);
    created_.erase(place);
    // The log keeps the id after the item is gone, and handleChanges reports an id it cannot find
    // as removed.
    logChange(gone);
  }
}

// Swaps an item for its new version in four moves: take its bytes out of the totals, take it out
// of the index, overwrite it, then put both back. A trashed file going from 100 to 40 bytes takes
// 100 off trashedBytes_ and adds 40. The caller holds mutex_ and does the logging.
void FakeGoogleDrive::replaceLocked(File& current, File updated) {
  // Trashing, restoring or moving an item takes everything below it along; other changes touch only
  // the item's own bytes.
  const bool carriesSubtree =
      updated.explicitlyTrashed != current.explicitlyTrashed || updated.parents != current.parents;
  // Called once before and once after the overwrite, and reads the state at that moment.
  // carriesSubtree is fixed beforehand, so both calls count the same set of items.
  const auto trashedNow = [&] {
    if (carriesSubtree) return trashedBytesBelow(current.id);
    return isTrashed(current) ? static_cast<std::int64_t>(current.content.size()) : 0;
  };
  trashedBytes_ -= trashedNow();
  contentBytes_ -= static_cast<std::int64_t>(current.content.size());
  // Must run while current still has its old parents, and indexChild once it has the new ones;
  // otherwise a moved item would stay listed in its old folder.
  unindexChild(current);
  // Renaming or moving keeps the cached digests, since only the content decides them.
  if (updated.content != current.content) digests_.erase(current.id);
  current = std::move(updated);
  indexChild(current);
  contentBytes_ += static_cast<std::int64_t>(current.content.size());
  trashedBytes_ += trashedNow();
}

// Includes the item itself, and counts an item that is trashed only through a folder above it.
std::int64_t FakeGoogleDrive::trashedBytesBelow(const std::string& id) const {
  std::int64_t total = 0;
  for (const auto& each : subtree(id)) {
    const File& file = files_.at(each);
    if (isTrashed(file)) total += static_cast<std::int64_t>(file.content.size());
  }
  return total;
}

// Returns the item and everything below it in creation order, whatever order the walk meets them
// in, because the results are gathered in a map keyed by creation place. An id without a place,
// such as the root, is not listed itself, but the items below it are.
std::vector<std::string> FakeGoogleDrive::subtree(const std::string& id) const {
  std::map<std::int64_t, std::string> found;
  if (const auto place = created_.find(id); place != created_.end()) found.emplace(place->second, id);
  std::vector<std::string> folders{id};
  while (!folders.empty()) {
    // Taken out by value, since pushing children may move the elements of the vector.
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    const auto children = childrenByParent_.find(folder);
    if (children == childrenByParent_.end()) continue;
    for (const auto& [place, child] : children->second) {
      found.emplace(place, child);
      folders.push_back(child);
    }
  }
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [place, each] : found) out.push_back(std::move(each));
  return out;
}

// Files the item under its parent by creation place, which keeps each folder's children in
// creation order. The parent need not exist. Items without a parent, such as the root, are not
// indexed.
void FakeGoogleDrive::indexChild(const File& file) {
  const auto place = created_.find(file.id);
  if (file.parents.empty() || place == created_.end()) return;
  childrenByParent_[file.parents[0]].emplace(place->second, file.id);
}

void FakeGoogleDrive::unindexChild(const File& file) {
  const auto place = created_.find(file.id);
  if (file.parents.empty() || place == created_.end()) return;
  const auto children = childrenByParent_.find(file.parents[0]);
  if (children == childrenByParent_.end()) return;
  children->second.erase(place->second);
  // Entries are removed with their last child, so a folder found in the index has at least one.
  if (children->second.empty()) childrenByParent_.erase(children);
}

// Expects mutex_ to be held, also because it fills the digest cache although it is const. It
// builds the full resource; callers narrow it with applySelector. Counts such as version and size
// are sent as strings.
json FakeGoogleDrive::fileJSON(const File& file) const {
  const bool blob = !file.isFolder() && !file.isWorkspaceDocument();
  json out{
      {"kind", "drive#file"},
      {"id", file.id},
      {"name", file.name},
      {"mimeType", file.mimeType},
      {"starred", file.starred},
      {"trashed", isTrashed(file)},
      {"explicitlyTrashed", file.explicitlyTrashed},
      {"createdTime", file.createdTime},
      {"modifiedTime", file.modifiedTime},
      {"version", std::to_string(file.version)},
      {"ownedByMe", file.ownedByMe},
      {"webViewLink", file.isFolder() ? "https://drive.google.com/drive/folders/" + file.id
                                      : "https://drive.google.com/file/d/" + file.id + "/view?usp=drivesdk"},
      {"spaces", json::array({"drive"})},
      {"quotaBytesUsed", std::to_string(blob ? file.content.size() : 0)},
  };
  // Left out for the root and for items whose only parent was removed.
  if (!file.parents.empty()) out["parents"] = file.parents;
  if (file.viewedByMeTime) out["viewedByMeTime"] = *file.viewedByMeTime;
  if (file.ownedByMe) {
    out["owners"] = json::array({{{"kind", "drive#user"},
                                  {"displayName", about_.displayName},
                                  {"me", true},
                                  {"permissionId", about_.permissionId},
                                  {"emailAddress", about_.emailAddress}}});
  }
  if (blob) {
    // Digests are kept per content, so listing large files stays cheap.
    auto cached = digests_.find(file.id);
    // Computed at the first listing and kept by id. The entry has to go whenever the content
    // changes, as insert, replaceLocked and removeLocked see to; a new way of changing content
    // must do the same.
    if (cached == digests_.end()) {
      cached = digests_
                   .emplace(file.id, Digests{hexDigest(EVP_md5(), file.content), hexDigest(EVP_sha1(), file.content),
                                             hexDigest(EVP_sha256(), file.content)})
                   .first;
    }
    const Digests& digests = cached->second;
    out["size"] = std::to_string(file.content.size());
    out["md5Checksum"] = digests.md5;
    out["sha1Checksum"] = digests.sha1;
    out["sha256Checksum"] = digests.sha256;
  }
  return out;
}

// Resolves the parents of a new or moved item; the reply when they are not acceptable.
std::optional<FakeGoogleDrive::Reply> FakeGoogleDrive::checkParents(std::vector<std::string>& parents) {
  // An empty list passes and leaves the item without a parent.
  if (parents.size() > 1) {
    return Reply::error(403, "cannotAddParent", "Increasing the number of parents is not allowed.");
  }
  for (auto& parent : parents) {
    const File* folder = visibleFile(parent);
    if (!folder) return Reply::notFound(parent);
    if (!folder->isFolder()) return Reply::error(400, "badRequest", "The specified parent is not a folder.");
    // The list is rewritten in place, so afterwards it holds real ids and "root" has been
    // replaced. The index and isTrashed look parents up by that form.
    parent = folder->id;
  }
  return std::nullopt;
}

// -----------------------------------------------------------------------------------------------
// Request helpers

namespace {

// The selector of the request's "fields", or `defaults` when it has none. Nothing when invalid.
std::optional<Selector> selectorFor(const httplib::Request& request, const Schema& schema,
                                    const std::string& defaults) {
  // A "fields" that is present but empty does not fall back to the defaults; it fails to parse and
  // the request is refused.
  const std::string text = request.has_param("fields") ? request.get_param_value("fields") : defaults;
  auto selector = SelectorParser(text).parse();
  if (!selector || !validSelector(*selector, schema)) return std::nullopt;
  return selector;
}

const char* kDefaultFileFields = "kind,id,name,mimeType";

std::optional<json> parseBody(const std::string& body) {
  // A request without a body counts as an empty object, so every property takes its default. Valid
  // JSON of another kind, such as an array, is refused like broken JSON.
  if (body.empty()) return json::object();
  try {
    json value = json::parse(body);
    if (!value.is_object()) return std::nullopt;
    return value;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Checks the boolean and space parameters that every files request may carry.
std::optional<std::string> badCommonParameter(const httplib::Request& request) {
  for (const char* name : {"supportsAllDrives", "includeItemsFromAllDrives", "acknowledgeAbuse", "includeRemoved",
                           "restrictToMyDrive", "supportsTeamDrives", "includeTeamDriveItems"}) {
    if (!request.has_param(name)) continue;
    const std::string value = request.get_param_value(name);
    // Returns the name of the first bad parameter, which callers report as the location of the
    // error. "True" and "1" are refused.
    if (value != "true" && value != "false") return name;
  }
  if (request.has_param("spaces")) {
    for (const auto& space : split(request.get_param_value("spaces"), ',')) {
      if (space != "drive" && space != "appDataFolder") return "spaces";
    }
  }
  return std::nullopt;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Handlers

FakeGoogleDrive::Reply FakeGoogleDrive::handleAbout(const httplib::Request& request) {
  if (!request.has_param("fields")) {
    return Reply::error(400, "required", "The 'fields' parameter is required for this method.",
                        std::string("fields"));
  }
  // The defaults do not matter here, since a missing "fields" was refused just above.
  const auto selector = selectorFor(request, aboutSchema(), "");
  if (!selector) return Reply::invalid("fields");
  std::lock_guard lock(mutex_);
  // A usage set by a test wins; otherwise it is the running total of all content, trashed items
  // included.
  const std::int64_t usage = about_.usage.value_or(contentBytes_);
  json quota{{"usage", std::to_string(usage)},
             {"usageInDrive", std::to_string(usage)},
             {"usageInDriveTrash", std::to_string(trashedBytes_)}};
  if (about_.limit) quota["limit"] = std::to_string(*about_.limit);
  const json about{{"kind", "drive#about"},
                   {"user",
                    {{"kind", "drive#user"},
                     {"displayName", about_.displayName},
                     {"me", true},
                     {"permissionId", about_.permissionId},
                     {"emailAddress", about_.emailAddress}}},
                   {"storageQuota", quota},
                   {"maxUploadSize", "5497558138880"},
                   {"appInstalled", false}};
  return Reply::jsonBody(applySelector(about, *selector));
}

// Checks whatever needs no state first, then takes the lock, filters, sorts and cuts out one page.
// The matches are computed anew for each page and the token only holds a position, so changes made
// between two pages can shift what the next one shows.
FakeGoogleDrive::Reply FakeGoogleDrive::handleList(const httplib::Request& request) {
  if (auto bad = badCommonParameter(request)) return Reply::invalid(*bad);
  const auto selector = selectorFor(request, fileListSchema(),
                                    "kind,incompleteSearch,nextPageToken,files(kind,id,name,mimeType,resourceKey)");
  if (!selector) return Reply::invalid("fields");

  const auto validPageSize = pageSizeOf(request);
  if (!validPageSize) return Reply::invalid("pageSize");
  const std::int64_t pageSize = *validPageSize;
  const std::string orderText = request.get_param_value("orderBy");
  std::vector<Comparison> order;
  if (!orderText.empty()) {
    auto parsed = parseOrderBy(orderText);
    if (!parsed) return Reply::invalid("orderBy");
    order = std::move(*parsed);
  }
  const std::string q = request.get_param_value("q");
  // A page token is only good for the query and order it came from.
  const std::string fingerprint = std::to_string(std::hash<std::string>()(q + "\n" + orderText) % 1000000007);
  std::size_t offset = 0;
  if (request.has_param("pageToken")) {
    const auto parts = split(request.get_param_value("pageToken"), '~');
    const auto parsed = parts.size() == 2 ? parseInt(parts[0]) : std::nullopt;
    // The order of the tests matters: a token without exactly two parts leaves parsed empty, so
    // parts[1] is read only when it exists. "100~" plus the fingerprint continues at the 101st
    // match.
    if (!parsed || *parsed < 0 || parts[1] != fingerprint) return Reply::invalid("pageToken");
    offset = static_cast<std::size_t>(*parsed);
  }

  std::lock_guard lock(mutex_);
  QueryParser::Filter filter{[](const Candidate&) { return true; }, std::nullopt};
  if (!q.empty()) {
    auto parsed = QueryParser(q, QueryContext{kRootID, about_.emailAddress}).parse();
    if (!parsed) return Reply::invalid("q");
    filter = std::move(*parsed);
  }
  // Gives the reference below something to bind to when the required folder has no children. All
  // three choices are existing maps, so none is copied.
  static const std::map<std::int64_t, std::string> kNone;
  const auto children = filter.parent ? childrenByParent_.find(*filter.parent) : childrenByParent_.end();
  const auto& candidates = !filter.parent ? order_ : children != childrenByParent_.end() ? children->second : kNone;
  std::vector<Candidate> matches;
  for (const auto& [place, id] : candidates) {
    const File& file = files_.at(id);
    // Trashed items are not dropped here; they are listed unless the query excludes them.
    if (!file.appVisible || file.id == kRootID) continue;
    const Candidate candidate{&file, isTrashed(file)};
    if (filter.matches(candidate)) matches.push_back(candidate);
  }
  if (!order.empty()) {
    // Being stable, the sort leaves ties in creation order, which keeps pages consistent with each
    // other.
    std::stable_sort(matches.begin(), matches.end(), [&order](const Candidate& a, const Candidate& b) {
      for (const auto& compare : order) {
        const int result = compare(a, b);
        if (result != 0) return result < 0;
      }
      return false;
    });
  }
  json page{{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", json::array()}};
  // With 250 matches and a page size of 100 the pages end at 100, 200 and 250, and the last
  // carries no token. An offset beyond the matches gives an empty last page.
  const std::size_t end = std::min(matches.size(), offset + static_cast<std::size_t>(pageSize));
  for (std::size_t i = offset; i < end; ++i) page["files"].push_back(fileJSON(*matches[i].file));
  if (end < matches.size()) page["nextPageToken"] = std::to_string(end) + "~" + fingerprint;
  return Reply::jsonBody(applySelector(page, *selector));
}

FakeGoogleDrive::Reply FakeGoogleDrive::handleGet(const httplib::Request& request, const std::string& id,
                                                  const std::optional<Fault>& fault, httplib::Response& response) {
  if (auto bad = badCommonParameter(request)) return Reply::invalid(*bad);
  const std::string alt = request.has_param("alt") ? request.get_param_value("alt") : "json";
  if (alt != "json" && alt != "media") return Reply::invalid("alt");

  if (alt == "json") {
    const auto selector = selectorFor(request, fileSchema(), kDefaultFileFields);
    if (!selector) return Reply::invalid("fields");
    std::lock_guard lock(mutex_);
    const File* file = visibleFile(id);
    if (!file) return Reply::notFound(id);
    return Reply::jsonBody(applySelector(fileJSON(*file), *selector));
  }

  std::lock_guard lock(mutex_);
  const File* file = visibleFile(id);
  if (!file) return Reply::notFound(id);
  // These have no bytes of their own to download; documents are read through handleExport.
  if (file->isFolder() || file->isWorkspaceDocument()) {
    return Reply::error(403, "fileNotDownloadable",
                        "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                        std::string("alt"));
  }
  const int status = serveBytes(request, response, ByteSource::of(file->content),
                                BodyOptions{.contentType = file->mimeType, .honourRange = true}, fault);
  // An unsatisfiable range is answered with an ordinary error reply, which serve then writes. In
  // the other cases serveBytes has filled in the response, and written tells serve to leave it
  // alone.
  if (status == 416) return Reply::error(416, "requestedRangeNotSatisfiable", "Request range not satisfiable");
  return Reply{.status = status, .written = true};
}

FakeGoogleDrive::Reply FakeGoogleDrive::handleExport(const httplib::Request& request, const std::string& id) {
  if (auto bad = badCommonParameter(request)) return Reply::invalid(*bad);
  if (!request.has_param("mimeType")) {
    return Reply::error(400, "required", "Required parameter: mimeType", std::string("mimeType"));
  }
  const std::string target = request.get_param_value("mimeType");
  std::lock_guard lock(mutex_);
  const File* file = visibleFile(id);
  if (!file) return Reply::notFound(id);
  if (!file->isWorkspaceDocument()) {
    return Reply::error(403, "fileNotExportable", "Export only supports Docs Editors files.");
  }
  const auto it = exportTargets().find(file->mimeType);
  // The type needs an entry and the entry must list the target.
  if (it == exportTargets().end() || it->second.count(target) == 0) {
    return Reply::error(400, "badRequest", "The requested conversion is not supported.", std::string("convertTo"));
  }
  // Without content set by the test, the text names the file and target, for example "export of
  // Plan as text/plain", so a test can tell which export it received.
  const std::string body =
      file->exportContent.empty() ? "export of " + file->name + " as " + target : file->exportContent;
  return Reply{.status = 200, .body = body, .contentType = target};
}

FakeGoogleDrive::Reply FakeGoogleDrive::handleCreate(const httplib::Request& request) {
  if (auto bad = badCommonParameter(request)) return Reply::invalid(*bad);
  if (request.has_param("uploadType")) {
    return Reply::error(400, "badRequest", "Media uploads go to the /upload endpoint.");
  }
  const auto selector = selectorFor(request, fileSchema(), kDefaultFileFields);
  if (!selector) return Reply::invalid("fields");
  const auto body = parseBody(request.body);
  if (!body) return Reply::error(400, "parseError", "Parse Error");

  File file;
  try {
    // value() gives the default when the key is absent and throws when the type is wrong, so
    // {"name": 5} ends in the catch block and not in an untitled file.
    file.name = body->value("name", std::string("Untitled"));
    file.mimeType = body->value("mimeType", std::string("application/octet-stream"));
    file.parents = body->value("parents", std::vector<std::string>{"root"});
    file.starred = body->value("starred", false);
  } catch (const json::exception&) {
    return Reply::error(400, "badRequest", "Invalid value in the request body.");
  }
  std::lock_guard lock(mutex_);
  // Comes before insert, which throws on more than one parent and does not check that the parent
  // exists.
  if (auto refused = checkParents(file.parents)) return *refused;
  const std::string id = insert(std::move(file));
  return Reply::jsonBody(applySelector(fileJSON(files_.at(id)), *selector));
}

FakeGoogleDrive::Reply FakeGoogleDrive::handleUpdate(const httplib::Request& request, const std::string& id) {
  if (auto bad = badCommonParameter(request)) return Reply::invalid(*bad);
  if (request.has_param("uploadType")) {
    return Reply::error(400, "badRequest", "Media uploads go to the /upload endpoint.");
  }
  const auto selector = selectorFor(request, fileSchema(), kDefaultFileFields);
  if (!selector) return Reply::invalid("fields");
  const auto body = parseBody(request.body);
  if (!body) return Reply::error(400, "parseError", "Parse Error");

  std::lock_guard lock(mutex_);
  File* file = visibleFile(id);
  if (!file) return Reply::notFound(id);
  if (file->id == kRootID) return Reply::error(403, "insufficientFilePermissions",
                                               "The user does not have sufficient permissions for this file.");
  // All edits go into a copy, so a refusal further down leaves the stored item as it was.
  File updated = *file;
  try {
    if (body->contains("name")) updated.name = body->at("name").get<std::string>();
    if (body->contains("starred")) updated.starred = body->at("starred").get<bool>();
    if (body->contains("trashed")) updated.explicitlyTrashed = body->at("trashed").get<bool>();
    if (body->contains("modifiedTime")) updated.modifiedTime = body->at("modifiedTime").get<std::string>();
  } catch (const json::exception&) {
    return Reply::error(400, "badRequest", "Invalid value in the request body.");
  }
  // Only a real change of name moves the modified time, and only when the request sets none
  // itself. Starring, trashing and moving leave it alone.
  if (body->contains("name") && updated.name != file->name && !body->contains("modifiedTime")) {
    updated.modifiedTime = nowRFC3339();
  }

  // Removals come before additions, so a move ends with one parent: [A] with removeParents=A and
  // addParents=B gives [B]. addParents=B alone gives [A, B] and is refused below. Removing a
  // parent the item does not have is ignored.
  std::vector<std::string> parents = updated.parents;
  if (request.has_param("removeParents")) {
    for (const auto& gone : split(request.get_param_value("removeParents"), ',')) {
      const std::string resolved = resolveID(gone);
      parents.erase(std::remove(parents.begin(), parents.end(), resolved), parents.end());
    }
  }
  if (request.has_param("addParents")) {
    for (const auto& added : split(request.get_param_value("addParents"), ',')) {
      const File* folder = visibleFile(added);
      if (!folder) return Reply::notFound(added);
      if (!folder->isFolder()) return Reply::error(400, "badRequest", "The specified parent is not a folder.");
      // Such a move would close a loop of parents and cut the folder off from the root.
      if (isBelow(folder->id, file->id)) {
        return Reply::error(400, "badRequest", "A folder cannot be moved into itself or its descendants.");
      }
      // Adding the parent the item already has changes nothing and is not refused.
      if (std::find(parents.begin(), parents.end(), folder->id) == parents.end()) parents.push_back(folder->id);
    }
  }
  if (parents.size() > 1) {
    return Reply::error(403, "cannotAddParent", "Increasing the number of parents is not allowed.");
  }
  updated.parents = parents;
  // Compared now, because replaceLocked overwrites *file. It does so in place, so the pointer can
  // still be used afterwards.
  const bool trashChanged = updated.explicitlyTrashed != file->explicitlyTrashed;
  updated.version += 1;
  replaceLocked(*file, std::move(updated));
  if (trashChanged) {
    // Items below a trashed or restored folder change their trashed state with it, so they are
    // logged too.
    logChangeWithDescendants(file->id);
  } else {
    logChange(file->id);
  }
  return Reply::jsonBody(applySelector(fileJSON(*file), *selector));
}

FakeGoogleDrive::Reply FakeGoogleDrive::handleCopy(const httplib::Request& request, const std::string& id) {
  if (auto bad = badCommonParameter(request)) return Reply::invalid(*bad);
  const auto selector = selectorFor(request, fileSchema(), kDefaultFileFields);
  if (!selector) return Reply::invalid("fields");
  const auto body = parseBody(request.body);
  if (!body) return Reply::error(400, "parseError", "Parse Error");

  std::lock_guard lock(mutex_);
  const File* source = visibleFile(id);
  if (!source) return Reply::notFound(id);
  if (source->isFolder()) {
    return Reply::error(403, "cannotCopyFile", "This file cannot be copied by the user.");
  }
  // Starts from the whole source, so content, type and export content come along. What belongs to
  // one particular item is then reset; with the id cleared, insert assigns a new one.
  File copy = *source;
  copy.id.clear();
  copy.explicitlyTrashed = false;
  copy.starred = false;
  copy.ownedByMe = true;
  copy.appVisible = true;
  copy.version = 1;
  copy.createdTime = copy.modifiedTime = nowRFC3339();
  copy.viewedByMeTime.reset();
  try {
    copy.name = body->value("name", "Copy of " + source->name);
    // The copy lands next to its source unless the body names another folder. The inherited parent
    // is checked as well, so a source in a folder the app cannot see gives a 404.
    copy.parents = body->value("parents", source->parents);
  } catch (const json::exception&) {
    return Reply::error(400, "badRequest", "Invalid value in the request body.");
  }
  if (auto refused = checkParents(copy.parents)) return *refused;
  const std::string newId = insert(std::move(copy));
  return Reply::jsonBody(applySelector(fileJSON(files_.at(newId)), *selector));
}

FakeGoogleDrive::Reply FakeGoogleDrive::handleDelete(const std::string& id) {
  std::lock_guard lock(mutex_);
  const File* file = visibleFile(id);
  if (!file) return Reply::notFound(id);
  if (file->id == kRootID) {
    return Reply::error(403, "insufficientFilePermissions",
                        "The user does not have sufficient permissions for this file.");
  }
  // Deletes for good, with everything below the item, and does not go through the trash.
  removeLocked(file->id);
  return Reply{.status = 204};
}

FakeGoogleDrive::Reply FakeGoogleDrive::handleStartPageToken() {
  std::lock_guard lock(mutex_);
  // This is the number the next change will get, so a client starting from it sees only what
  // happens later.
  return Reply::jsonBody({{"kind", "drive#startPageToken"}, {"startPageToken", std::to_string(nextChange_)}});
}

FakeGoogleDrive::Reply FakeGoogleDrive::handleChanges(const httplib::Request& request) {
  if (auto bad = badCommonParameter(request)) return Reply::invalid(*bad);
  if (!request.has_param("pageToken")) {
    return Reply::error(400, "required", "Required parameter: pageToken", std::string("pageToken"));
  }
  const auto selector = selectorFor(
      request, changeListSchema(),
      "kind,nextPageToken,newStartPageToken,changes(kind,changeType,time,removed,fileId,file(kind,id,name,mimeType))");
  if (!selector) return Reply::invalid("fields");
  const auto validPageSize = pageSizeOf(request);
  if (!validPageSize) return Reply::invalid("pageSize");
  const std::int64_t pageSize = *validPageSize;
  // Removed items are listed unless the request says otherwise (its value was checked above).
  const bool includeRemoved = request.get_param_value("includeRemoved") != "false";

  std::lock_guard lock(mutex_);
  const auto token = parseInt(request.get_param_value("pageToken"));
  // A token equal to nextChange_ is valid and gives an empty list, the normal case for a client
  // that is up to date.
  if (!token || *token < oldestValidChange_ || *token > nextChange_) return Reply::invalid("pageToken");

  // The latest entry of every item changed at or after the token, in the order of those entries.
  std::map<std::string, std::int64_t> latest;
  const auto first = std::lower_bound(changeLog_.begin(), changeLog_.end(), *token,
                                      [](const auto& entry, std::int64_t wanted) { return entry.first < wanted; });
  // Later entries overwrite earlier ones, so each item is reported once. A log of 1:A, 2:B, 3:A
  // read from token 1 gives B at 2 and A at 3.
  for (auto entry = first; entry != changeLog_.end(); ++entry) latest[entry->second] = entry->first;
  std::vector<std::pair<std::int64_t, std::string>> entries;
  for (const auto& [id, sequence] : latest) entries.emplace_back(sequence, id);
  // The map was ordered by id; sorting the pairs puts them in order of sequence number, which the
  // paging needs.
  std::sort(entries.begin(), entries.end());

  json page{{"kind", "drive#changeList"}, {"changes", json::array()}};
  std::int64_t taken = 0;
  std::size_t i = 0;
  for (; i < entries.size() && taken < pageSize; ++i) {
    const auto& [sequence, id] = entries[i];
    const auto it = files_.find(id);
    // An item hidden from the app is reported as removed, just like a deleted one.
    const bool removed = it == files_.end() || !it->second.appVisible;
    // Skipped entries do not count towards the page size, so a page can look further ahead to fill
    // up.
    if (removed && !includeRemoved) continue;
    json change{{"kind", "drive#change"}, {"changeType", "file"}, {"time", nowRFC3339()}, {"removed", removed},
                {"fileId", id}};
    if (!removed) change["file"] = fileJSON(it->second);
    page["changes"].push_back(std::move(change));
    ++taken;
  }
  if (i < entries.size()) {
    // The next page starts at the first entry not looked at. An item that changes again in the
    // meantime gets a later number and is reported again there. With removals excluded, that page
    // may turn out empty.
    page["nextPageToken"] = std::to_string(entries[i].first);
  } else {
    // Sent only with the last page; it is where the client's next round begins.
    page["newStartPageToken"] = std::to_string(nextChange_);
  }
  return Reply::jsonBody(applySelector(page, *selector));
}

// Checks the request as far as possible before any data is sent, then opens a session and tells
// the client its address. No file is created or changed until handleUploadPut has the last byte.
FakeGoogleDrive::Reply FakeGoogleDrive::handleUploadStart(const httplib::Request& request,
                                                          const std::optional<std::string>& id) {
  if (auto bad = badCommonParameter(request)) return Reply::invalid(*bad);
  if (request.get_param_value("uploadType") != "resumable") {
    return Reply::error(400, "badRequest", "This service takes resumable uploads only.", std::string("uploadType"));
  }
  // The selector is used only on completion, where it is parsed again without a check, so a bad
  // one has to be refused here.
  if (!selectorFor(request, fileSchema(), kDefaultFileFields)) return Reply::invalid("fields");
  const auto body = parseBody(request.body);
  if (!body) return Reply::error(400, "parseError", "Parse Error");

  auto session = std::make_shared<Session>();
  session->update = id.has_value();
  session->metadata = *body;
  session->hasFields = request.has_param("fields");
  session->fields = request.get_param_value("fields");
  session->declaredType = request.get_header_value("X-Upload-Content-Type");
  if (request.has_header("X-Upload-Content-Length")) {
    session->declaredLength = parseInt(request.get_header_value("X-Upload-Content-Length"));
    // A header that is present but not a number, empty or negative is refused; only an absent one
    // means that the length is unknown.
    if (!session->declaredLength || *session->declaredLength < 0) {
      return Reply::error(400, "badRequest", "Invalid X-Upload-Content-Length.");
    }
  }

  std::lock_guard lock(mutex_);
  if (id) {
    const File* file = visibleFile(*id);
    if (!file) return Reply::notFound(*id);
    if (file->isFolder() || file->isWorkspaceDocument()) {
      return Reply::error(403, "fileNotUpdatable", "This file's content cannot be replaced.");
    }
    session->fileId = file->id;
  } else {
    std::vector<std::string> parents;
    try {
      parents = body->value("parents", std::vector<std::string>{"root"});
    } catch (const json::exception&) {
      return Reply::error(400, "badRequest", "Invalid value in the request body.");
    }
    // Only refuses early: the resolved list is not kept, and handleUploadPut repeats the check
    // because the folder may be gone by then.
    if (auto refused = checkParents(parents)) return *refused;
    if (auto refused = refusedID(*body)) return *refused;
  }
  // The counter makes each upload id distinct, and refused requests do not advance it. The first
  // has the form "UPL1x" plus 16 characters of a new id without its leading "1".
  const std::string uploadId = "UPL" + std::to_string(++sessionsOpened_) + "x" + newID().substr(1, 16);
  sessions_[uploadId] = session;

  std::string base = baseURL();
  if (uploadLocation_ == UploadLocation::decoy) base = decoy_->baseURL();
  const std::string location = base + "/upload/drive/v3/files" + (id ? "/" + session->fileId : std::string()) +
                               "?uploadType=resumable&upload_id=" + uploadId;
  Reply reply{.status = 200};
  // The session exists in all modes. What differs is the address the client is given: the real
  // one, the decoy's, a text set by the test, or none.
  if (uploadLocation_ == UploadLocation::custom) {
    reply.headers.emplace_back("Location", customLocation_);
  } else if (uploadLocation_ != UploadLocation::omitted) {
    reply.headers.emplace_back("Location", location);
  }
  return reply;
}

// Accepts a chunk, the whole file or a status query for an open session. It parses the range,
// answers finished sessions, appends the data, and once the total is reached makes or updates the
// file. The lock is held throughout, so requests for one session do not mix.
FakeGoogleDrive::Reply FakeGoogleDrive::handleUploadPut(const httplib::Request& request) {
  const std::string uploadId = request.get_param_value("upload_id");
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(uploadId);
  if (found == sessions_.end()) return Reply::error(404, "notFound", "No such upload session.");
  Session& session = *found->second;

  const auto finished = [&]() -> Reply {
    const File& file = files_.at(session.resultId);
    // The text was checked when the session opened, so parsing succeeds. The string made by the
    // conditional lives until the end of this statement, long enough for the parser's view of it.
    auto selector = SelectorParser(session.hasFields ? session.fields : kDefaultFileFields).parse();
    return Reply::jsonBody(applySelector(fileJSON(file), *selector), session.update ? 200 : 201);
  };
  const auto incomplete = [&]() {
    Reply reply{.status = 308};
    if (!session.received.empty()) {
      // Names the last byte held, so 262144 bytes give "bytes=0-262143". With nothing received
      // there is no such byte and the header is left out.
      reply.headers.emplace_back("Range", "bytes=0-" + std::to_string(session.received.size() - 1));
    }
    return reply;
  };

  // "Content-Range: bytes first-last/total", "bytes */total" (a status query) or none (everything).
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> first;
  const std::string contentRange = request.get_header_value("Content-Range");
  if (contentRange.empty()) {
    // Without the header the body is the complete content. It is also how an empty file can be
    // sent, with a total of 0.
    first = 0;
    total = static_cast<std::int64_t>(request.body.size());
  } else {
    if (!startsWith(contentRange, "bytes ")) return Reply::error(400, "badRequest", "Invalid Content-Range.");
    const auto slash = contentRange.find('/');
    if (slash == std::string::npos) return Reply::error(400, "badRequest", "Invalid Content-Range.");
    // For "bytes 0-262143/524288" the slash is at index 14, so the span is the 8 characters after
    // "bytes " and the total is 524288.
    const std::string span = contentRange.substr(6, slash - 6);
    const std::string totalText = contentRange.substr(slash + 1);
    // A "*" leaves the total unknown, so the session cannot finish with this request.
    if (totalText != "*") {
      total = parseInt(totalText);
      if (!total) return Reply::error(400, "badRequest", "Invalid Content-Range.");
    }
    if (span != "*") {
      const auto dash = span.find('-');
      first = dash == std::string::npos ? std::nullopt : parseInt(span.substr(0, dash));
      const auto last = dash == std::string::npos ? std::nullopt : parseInt(span.substr(dash + 1));
      // The range is inclusive, so its length is last - first + 1, and it must equal the size of
      // the body.
      if (!first || !last || *last < *first ||
          *last - *first + 1 != static_cast<std::int64_t>(request.body.size())) {
        return Reply::error(400, "badRequest", "Invalid Content-Range.");
      }
    } else if (!request.body.empty()) {
      return Reply::error(400, "badRequest", "Invalid Content-Range.");
    }
  }

  // Comes before the offset check, so a client that lost the final reply can repeat its request or
  // ask for the status and get the result again, without a second file.
  if (session.complete) return finished();
  if (first) {
    // Data is only ever appended: a chunk that overlaps what is held or leaves a gap is refused,
    // and the client can ask for the right offset.
    if (*first != static_cast<std::int64_t>(session.received.size())) {
      return Reply::error(400, "badRequest", "The upload offset does not match what was received.");
    }
    // A chunk is the last one only if the total is known and it ends exactly there. A file of
    // 300000 bytes can go as 262144 bytes and then 37856; sending the 37856 first is refused.
    const bool last = total && *first + static_cast<std::int64_t>(request.body.size()) == *total;
    if (!last && request.body.size() % kChunkGranularity != 0) {
      return Reply::error(400, "badRequest",
                          "Invalid request. The number of bytes uploaded is required to be equal or greater than "
                          "262144, except for the final request (it's recommended to be the exact multiple of "
                          "262144).");
    }
    session.received += request.body;
  }
  if (!total || static_cast<std::int64_t>(session.received.size()) < *total) return incomplete();
  // Refuses a total smaller than what was received, or one that differs from the length announced
  // at the start. The session stays open.
  if (static_cast<std::int64_t>(session.received.size()) != *total ||
      (session.declaredLength && *session.declaredLength != *total)) {
    return Reply::error(400, "badContent", "The uploaded size does not match the declared size.");
  }

  // Complete: make or update the file.
  if (session.update) {
    const auto it = files_.find(session.fileId);
    // The file may have been deleted while the upload was under way.
    if (it == files_.end()) return Reply::notFound(session.fileId);
    File file = it->second;
    file.content = session.received;
    // Of the metadata only a name is applied to an existing file.
    if (session.metadata.contains("name") && session.metadata["name"].is_string()) {
      file.name = session.metadata["name"].get<std::string>();
    }
    file.modifiedTime = nowRFC3339();
    file.version += 1;
    replaceLocked(it->second, std::move(file));
    logChange(it->first);
    session.resultId = it->first;
  } else {
    File file;
    const json& meta = session.metadata;
    file.name = meta.contains("name") && meta["name"].is_string() ? meta["name"].get<std::string>() : "Untitled";
    // The type comes from the metadata if given there, then from the header sent at the start, and
    // only then from the file name.
    if (meta.contains("mimeType") && meta["mimeType"].is_string()) {
      file.mimeType = meta["mimeType"].get<std::string>();
    } else if (!session.declaredType.empty()) {
      file.mimeType = session.declaredType;
    } else {
      file.mimeType = guessMimeType(file.name);
    }
    std::vector<std::string> parents{"root"};
    if (meta.contains("parents") && meta["parents"].is_array()) {
      parents = meta["parents"].get<std::vector<std::string>>();
    }
    // Checked again because the folder may have been deleted since the session opened.
    if (auto refused = checkParents(parents)) return *refused;
    // The id may have been taken since the session opened (by another session with the same id).
    if (auto refused = refusedID(meta)) return *refused;
    if (meta.contains("id")) file.id = meta["id"].get<std::string>();
    file.parents = parents;
    file.content = session.received;
    session.resultId = insert(std::move(file));
  }
  // Set only after the last possible refusal. Until then the bytes are kept, so a client can ask
  // to finish again. Afterwards they are dropped, since the file has its own copy.
  session.complete = true;
  session.received.clear();
  return finished();
}

// Returns nothing when the metadata has no id or a usable one. An id must come from
// handleGenerateIds, otherwise the reply is 400, and must not belong to an existing item,
// otherwise 409. Expects mutex_ to be held.
std::optional<FakeGoogleDrive::Reply> FakeGoogleDrive::refusedID(const json& metadata) const {
  if (!metadata.contains("id")) return std::nullopt;
  if (!metadata["id"].is_string() || !generatedIDs_.contains(metadata["id"].get<std::string>())) {
    return Reply::error(400, "invalid", "The provided file ID is not usable.", std::string("id"));
  }
  if (files_.contains(metadata["id"].get<std::string>())) {
    return Reply::error(409, "duplicate", "A file already exists with the provided ID.", std::string("id"));
  }
  return std::nullopt;
}

FakeGoogleDrive::Reply FakeGoogleDrive::handleGenerateIds(const httplib::Request& request) {
  std::int64_t count = 10;
  if (request.has_param("count")) {
    const auto asked = parseInt(request.get_param_value("count"));
    // Bounds the work done under the lock; without the parameter ten ids are made.
    if (!asked || *asked < 1 || *asked > 1000) return Reply::invalid("count");
    count = *asked;
  }
  const std::string space = request.has_param("space") ? request.get_param_value("space") : "drive";
  if (space != "drive" && space != "appDataFolder") return Reply::invalid("space");
  if (request.has_param("type") && request.get_param_value("type") != "files" &&
      request.get_param_value("type") != "shortcuts") {
    return Reply::invalid("type");
  }
  json ids = json::array();
  std::lock_guard lock(mutex_);
  for (std::int64_t i = 0; i < count; ++i) {
    std::string id = newID();
    // Recorded so that refusedID accepts the id later. The insert has to come before the move
    // below, which empties the string.
    generatedIDs_.insert(id);
    ids.push_back(std::move(id));
  }
  return Reply::jsonBody({{"kind", "drive#generatedIds"}, {"space", space}, {"ids", std::move(ids)}});
}

}  // namespace qm::testing
