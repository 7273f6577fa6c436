/*
 * Splits a request target into a decoded path and a raw query, then on demand splits that query
 * into decoded names and values. parse() does the validation: it checks the characters, cuts off
 * fragment, query, scheme and authority in that order, and gives nothing if an escape in the path
 * or query is bad. queryItems() works on the stored query and reports no errors. Both decode
 * through percentDecoded().
 */
#include "QuillmereKit/Auth/UrlComponents.h"

#include <string_view>

#include "Platform/TextCase.h"

namespace qm {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that isHexDigit() accepted; others fall through to the last line and give a
// meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that may appear in a URL as they are (RFC 3986 unreserved, sub-delims and the general
// delimiters), plus "%", whose escapes are checked separately.
bool isUrlCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  static constexpr std::string_view kOthers = "-._~!$&'()*+,;=:@/?#[]%";
  return kOthers.find(c) != std::string_view::npos;
}

// Turns "%2F" into "/" (2 * 16 + 15 = 47) and gives nothing for a cut-off or non-hex escape. UTF-8
// is checked on the whole result because one character may span several escapes, as in "%C3%A9".
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 2;
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

// The length of a leading "scheme:" (0 when there is none).
std::size_t schemeLength(std::string_view target) {
  if (target.empty() || !isAlpha(target[0])) return 0;
  for (std::size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return i + 1;
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return 0;
  }
  return 0;
}

}  // namespace

std::optional<UrlComponents> UrlComponents::parse(std::string_view target) {
  for (const char c : target) {
    if (!isUrlCharacter(c)) return std::nullopt;
  }
  // The fragment goes first, so a "?" behind the "#" is not taken for the start of a query.
  if (const auto fragment = target.find('#'); fragment != std::string_view::npos) {
    target = target.substr(0, fragment);
  }
  std::optional<std::string_view> rawQuery;
  if (const auto question = target.find('?'); question != std::string_view::npos) {
    rawQuery = target.substr(question + 1);
    target = target.substr(0, question);
  }
  // Absolute form: drop the scheme and the authority.
  if (const std::size_t scheme = schemeLength(target); scheme > 0) {
    target.remove_prefix(scheme);
    if (target.starts_with("//")) {
      const auto slash = target.find('/', 2);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  auto path = percentDecoded(target);
  if (!path) return std::nullopt;
  UrlComponents components{.path = std::move(*path)};
  if (rawQuery) {
    // Reject the whole target when any item's escapes are malformed.
    std::string_view rest = *rawQuery;
    while (true) {
      const auto amp = rest.find('&');
      if (!percentDecoded(rest.substr(0, amp))) return std::nullopt;
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    // Stored undecoded: a "%26" inside a value would otherwise become a "&" and split the item.
    components.query = std::string(*rawQuery);
  }
  return components;
}

std::vector<UrlComponents::QueryItem> UrlComponents::queryItems() const {
  std::vector<QueryItem> items;
  if (!query || query->empty()) return items;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto equals = piece.find('=');
    QueryItem item;
    // For a query from parse() both halves decode, since neither an escape nor a UTF-8 sequence
    // can span the "=". The empty fallback matters only for a query set directly.
    item.name = percentDecoded(piece.substr(0, equals)).value_or(std::string());
    if (equals != std::string_view::npos) item.value = percentDecoded(piece.substr(equals + 1)).value_or(std::string());
    items.push_back(std::move(item));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return items;
}

}  // namespace qm
