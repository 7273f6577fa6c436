/*
 * Turns text into JSON documents and back, and reads typed values out of them with errors that
 * name the key path. A JsonReader walks down from the root, each step producing a new reader with
 * a longer path, and the JsonCoder specialisations check the type before they convert. Replies
 * from outside services take a detour: lone surrogate escapes are found, replaced by a marker the
 * strict parser accepts, and turned into an invalid byte once the document is parsed.
 */
#include "Platform/Json.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

#include "Platform/TextCase.h"

namespace qm {

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    throw DecodingError("", "The data isn't valid JSON (at byte " + std::to_string(e.byte) + ").");
  } catch (const Json::exception&) {
    // A number beyond a double's range and the like: the library's message quotes the input.
    throw DecodingError("", "The data holds a value that can't be read (such as a number out of range).");
  }
}

namespace {

// The code unit of the \u escape at `at` (which points at the backslash), if it is one.
std::optional<unsigned> escapedUnit(std::string_view text, std::size_t at) {
  // An escape takes six characters: the backslash, the u and four hex digits. The length test also
  // lets a caller probe an offset at or past the end, which simply gives nothing.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    // Each digit pushes the earlier ones up four bits: D83D builds 0xD, 0xD8, 0xD83, then 0xD83D.
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

bool isHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Where the \u escapes of surrogates without a partner begin, inside strings.
std::vector<std::size_t> loneSurrogateEscapes(std::string_view text) {
  std::vector<std::size_t> found;
  // Most replies hold no escaped surrogate at all.
  if (text.find("\\u") == std::string_view::npos) return found;
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // A quote seen here is a real delimiter, because an escaped quote inside a string is skipped
    // together with its backslash further down.
    if (c == '"') inString = !inString;
    if (!inString || c != '\\') {
      ++i;
      continue;
    }
    const auto unit = escapedUnit(text, i);
    if (!unit) {
      // Both characters must be skipped: after an escaped backslash, the text ud800 is plain
      // characters and not an escape.
      i += 2;  // another escape, or one the parser reports
      continue;
    }
    if (isHighSurrogate(*unit)) {
      // A high surrogate is complete only when a low one follows directly, and then both escapes
      // are passed over as one.
      const auto next = escapedUnit(text, i + 6);
      if (next && isLowSurrogate(*next)) {
        i += 12;
        continue;
      }
      found.push_back(i);
    } else if (isLowSurrogate(*unit)) {
      found.push_back(i);
    }
    i += 6;
  }
  return found;
}

// Writes the four-byte form only, so c must be 0x10000 or above. 0x10FFFD gives F4 8F BF BD.
std::string utf8(char32_t c) {
  return {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
}

// The escaped surrogate pair of a code point beyond the basic plane, in lower case.
std::string escapedPair(char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto offset = static_cast<unsigned>(c - 0x10000);
  std::string out;
  for (const unsigned unit : {0xD800 + (offset >> 10), 0xDC00 + (offset & 0x3FF)}) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  }
  return out;
}

// A private-use code point of plane 16 that the text holds neither as such nor escaped.
std::optional<char32_t> unusedMarker(std::string_view text) {
  // Hex digits in an escape may be in either case, so the escaped form is searched for in a
  // lower-case copy, matching what escapedPair writes.
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char32_t c = 0x10FFFD; c >= 0x10FF00; --c) {
    if (text.find(utf8(c)) == std::string_view::npos && lowered.find(escapedPair(c)) == std::string::npos) return c;
  }
  return std::nullopt;
}

// Descends through arrays and objects and edits string values in place. The search resumes after
// each replacement, so inserted text is not scanned again.
void replaceInStrings(Json& value, const std::string& marker, const std::string& replacement) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + replacement.size())) {
      text.replace(at, marker.size(), replacement);
    }
  } else if (value.is_structured()) {
    for (auto& element : value) replaceInStrings(element, marker, replacement);
  }
}

}  // namespace

Json parseServiceJson(std::string_view text) {
  const std::vector<std::size_t> lone = loneSurrogateEscapes(text);
  if (lone.empty()) return parseJson(text);
  const auto marker = unusedMarker(text);
  if (!marker) return parseJson(text);  // fails as a whole, as it would anyway
  const std::string markerEscape = escapedPair(*marker);
  std::string repaired;
  // Each repair swaps a six-character escape for a twelve-character pair, so the text grows by
  // exactly six per entry.
  repaired.reserve(text.size() + lone.size() * 6);
  std::size_t copied = 0;
  for (const std::size_t at : lone) {
    // Copies the stretch since the previous repair. This relies on the offsets being in ascending
    // order, as the scan delivers them.
    repaired.append(text.substr(copied, at - copied));
    repaired.append(markerEscape);
    copied = at + 6;
  }
  repaired.append(text.substr(copied));
  // The 0xFF byte can go in only after parsing, since the parser refuses it in its input. The
  // marker occurred nowhere in the original text, so each match in the document is a repaired
  // escape.
  Json document = parseJson(repaired);
  // A byte that no UTF-8 text holds.
  replaceInStrings(document, utf8(*marker), "\xFF");
  return document;
}

std::string dumpJson(const Json& value, bool pretty) {
  try {
    // An indent of -1 asks the library for compact output. Its default strict handling throws
    // type_error on invalid UTF-8, which includes the 0xFF byte left by parseServiceJson.
    return value.dump(pretty ? 2 : -1);
  } catch (const Json::type_error&) {
    throw DecodingError("", "A string isn't valid UTF-8.");
  } catch (const Json::exception&) {
    throw DecodingError("", "The value can't be written as JSON.");
  }
}

// Keeps the address of the value and not a copy, so the document must outlive this reader and the
// readers made from it by member() and elements().
JsonReader::JsonReader(const Json& value, DateCoding dates, std::string path)
    : value_(&value), dates_(dates), path_(std::move(path)) {}

std::string JsonReader::describedPath() const { return path_.empty() ? "the top level" : "\"" + path_ + "\""; }

void JsonReader::fail(std::string_view expected) const {
  throw DecodingError(path_, "The value at " + describedPath() + " isn't " + std::string(expected) + ".");
}

void JsonReader::failWithMessage(const std::string& message) const {
  throw DecodingError(path_, "The value at " + describedPath() + " is invalid: " + message);
}

// A null counts as absent here, which is how optional() treats it. member() does accept a null
// value and leaves it to the coder to refuse.
bool JsonReader::has(std::string_view key) const {
  if (!value_->is_object()) return false;
  const auto it = value_->find(key);
  return it != value_->end() && !it->is_null();
}

JsonReader JsonReader::member(std::string_view key) const {
  if (!value_->is_object()) fail("an object");
  const auto it = value_->find(key);
  // Paths grow by dots and indexes: the id of the third entry in items is reported as items[2].id.
  std::string childPath = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  if (it == value_->end()) {
    throw DecodingError(childPath, "The key \"" + childPath + "\" is missing.");
  }
  return JsonReader(*it, dates_, std::move(childPath));
}

std::vector<JsonReader> JsonReader::elements() const {
  if (!value_->is_array()) fail("an array");
  std::vector<JsonReader> out;
  out.reserve(value_->size());
  for (size_t i = 0; i < value_->size(); ++i) {
    out.emplace_back((*value_)[i], dates_, path_ + "[" + std::to_string(i) + "]");
  }
  return out;
}

std::string JsonCoder<std::string>::decode(const JsonReader& r) {
  if (!r.value().is_string()) r.fail("a string");
  const auto& text = r.value().get_ref<const std::string&>();
  // Only a string of parseServiceJson can fail here: it held a lone surrogate.
  if (!isValidUtf8(text)) r.fail("Unicode text (it holds a lone surrogate)");
  return text;
}

bool JsonCoder<bool>::decode(const JsonReader& r) {
  if (!r.value().is_boolean()) r.fail("a boolean");
  return r.value().get<bool>();
}

std::int64_t JsonCoder<std::int64_t>::decode(const JsonReader& r) {
  const Json& v = r.value();
  // is_number_integer is also true for unsigned values, hence the second test. The parser stores
  // -5 as signed and 5 as unsigned. 1.0 is a floating-point value and 9223372036854775808 is one
  // above the maximum, so both reach the failure below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  r.fail("a 64-bit integer");
}

int JsonCoder<int>::decode(const JsonReader& r) {
  // Fractions are already refused by the 64-bit decode; 3000000000 passes it and fails the range
  // test here.
  const std::int64_t v = JsonCoder<std::int64_t>::decode(r);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) r.fail("a 32-bit integer");
  return static_cast<int>(v);
}

double JsonCoder<double>::decode(const JsonReader& r) {
  // Integers are accepted too, so 3 reads as 3.0; beyond 2^53 an integer may be rounded.
  if (!r.value().is_number()) r.fail("a number");
  return r.value().get<double>();
}

Date JsonCoder<Date>::decode(const JsonReader& r) {
  if (r.dates() == DateCoding::secondsSinceReferenceDate) {
    if (!r.value().is_number()) r.fail("a number of seconds");
    return Date(r.value().get<double>());
  }
  if (!r.value().is_string()) r.fail("an ISO-8601 date");
  const auto text = r.value().get<std::string>();
  const auto date = Date::parseISO8601(text);
  if (!date) r.fail("an ISO-8601 date");
  // The text has already parsed as a date, so a dot is taken as the start of a fraction, and
  // 12:30:00.5 is refused even though the other ISO form may read it.
  if (r.dates() == DateCoding::iso8601WholeSecondsStrict && text.find('.') != std::string::npos) {
    r.fail("an ISO-8601 date in whole seconds");
  }
  return *date;
}

Json JsonCoder<Date>::encode(const Date& v, DateCoding dates) {
  if (dates == DateCoding::secondsSinceReferenceDate) return v.secondsSinceReferenceDate();
  return v.iso8601WholeSeconds();
}

Uuid JsonCoder<Uuid>::decode(const JsonReader& r) {
  if (!r.value().is_string()) r.fail("a UUID string");
  const auto uuid = Uuid::parse(r.value().get<std::string>());
  if (!uuid) r.fail("a UUID string");
  return *uuid;
}

}  // namespace qm
