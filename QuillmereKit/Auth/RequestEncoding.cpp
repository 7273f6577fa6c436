/*
 * Turns names and values into URL queries and form bodies, and reads timestamps. Both builders
 * pass every name and value through percentEncoded, so a "&" or "=" inside a value cannot be
 * mistaken for a separator. The date overloads all end in the string_view one, which trims long
 * fractions before the strict parser sees them.
 */
#include "QuillmereKit/Auth/RequestEncoding.h"

namespace qm {

bool isUnreservedCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    if (isUnreservedCharacter(c)) {
      out += c;
    } else {
      // Plain char may be signed, and a negative value would index outside kHex. As unsigned, byte
      // 0xC3 splits into 12 and 3 and becomes "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string appendingQuery(std::string_view url, const QueryParameters& parameters) {
  // std::map iterates by name in byte order, which is code-point order for UTF-8 names.
  std::string added;
  for (const auto& [name, value] : parameters) {
    // Only an absent value is skipped; a present but empty one still yields "name=".
    if (!value) continue;
    if (!added.empty()) added += '&';
    added += percentEncoded(name);
    added += '=';
    added += percentEncoded(*value);
  }
  if (added.empty()) return std::string(url);

  // The fragment is split off before the search for "?", since a "?" after "#" does not start a
  // query. Adding b=2 to "/p?a=1#f" gives "/p?a=1&b=2#f".
  const auto hash = url.find('#');
  const std::string_view beforeFragment = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  const auto question = beforeFragment.find('?');
  const std::string_view base = beforeFragment.substr(0, question);
  const std::string_view existing =
      question == std::string_view::npos ? std::string_view() : beforeFragment.substr(question + 1);

  std::string out(base);
  out += '?';
  if (!existing.empty()) {
    out += existing;
    out += '&';
  }
  out += added;
  out += fragment;
  return out;
}

std::string formEncoded(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out += '&';
    out += percentEncoded(key);
    out += '=';
    out += percentEncoded(value);
  }
  return out;
}

std::optional<Date> parseISO8601Date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Services send up to seven fractional digits; dates are kept to the millisecond, so every digit past
  // the third is cut off (not rounded) before the strict parse.
  constexpr size_t kFractionStart = 20;  // just after "YYYY-MM-DDTHH:MM:SS."
  if (text.size() > kFractionStart && text[kFractionStart - 1] == '.') {
    size_t end = kFractionStart;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // For a text ending in "SS.1234567Z", end is 27, so seven digits were counted: the first 23
    // characters stay and the "Z" from index 27 is appended, giving "SS.123Z".
    if (end - kFractionStart > 3) {
      std::string cut(text.substr(0, kFractionStart + 3));
      cut += text.substr(end);
      return Date::parseISO8601(cut);
    }
  }
  return Date::parseISO8601(text);
}

// Without this overload a std::string argument would be ambiguous, as it converts equally well to
// string_view and to optional<string>.
std::optional<Date> parseISO8601Date(const std::string& text) { return parseISO8601Date(std::string_view(text)); }

std::optional<Date> parseISO8601Date(const char* text) {
  if (text == nullptr) return std::nullopt;
  return parseISO8601Date(std::string_view(text));
}

std::optional<Date> parseISO8601Date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parseISO8601Date(std::string_view(*text));
}

}  // namespace qm
