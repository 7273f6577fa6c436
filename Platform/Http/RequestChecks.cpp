#include "Platform/Http/RequestChecks.h"

#include <algorithm>
#include <optional>

#include "Platform/Http/URLOrigin.h"
#include "Platform/TransportError.h"

namespace qm {
namespace {

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Four dot-separated decimal numbers from 0 to 255, without leading zeros (which some parsers read
// as octal), the first being 127.
bool isLoopbackIPv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view number = host.substr(start, dot - start);
    if (number.empty() || number.size() > 3 || (number.size() > 1 && number.front() == '0')) return false;
    int value = 0;
    for (const char c : number) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

bool isTokenCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return isTokenCharacter(static_cast<unsigned char>(c)); });
}

// Printable ASCII only: a URL with white space, control characters or raw non-ASCII bytes is not a
// URL that a service hands out, and would reach the server differently from how it was checked.
bool hasOnlyURLCharacters(std::string_view url) {
  return std::ranges::all_of(url, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
  });
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  return equalsIgnoringASCIICase(host, "localhost") || host == "[::1]" || host == "::1" || isLoopbackIPv4(host);
}

bool isAllowedURL(std::string_view url) {
  if (!hasOnlyURLCharacters(url)) return false;
  const std::optional<URLOrigin> origin = URLOrigin::of(url);
  if (!origin) return false;
  return origin->scheme == "https" || isLoopbackHost(origin->host);
}

std::string checkedURL(std::string_view url) {
  if (!hasOnlyURLCharacters(url)) throw TransportError(TransportError::Code::badURL);
  const std::optional<URLOrigin> origin = URLOrigin::of(url);
  if (!origin) {
    // Either a URL of another scheme, or not a usable URL at all.
    const auto separator = url.find("://");
    const std::string_view scheme = separator == std::string_view::npos ? std::string_view() : url.substr(0, separator);
    const bool otherScheme = !scheme.empty() && !equalsIgnoringASCIICase(scheme, "http") &&
                             !equalsIgnoringASCIICase(scheme, "https");
    throw TransportError(otherScheme ? TransportError::Code::unsupportedURL : TransportError::Code::badURL);
  }
  if (origin->scheme != "https" && !isLoopbackHost(origin->host)) {
    throw TransportError(TransportError::Code::unsupportedURL,
                         "Plain http is allowed only to this computer; other servers need https.");
  }
  return std::string(url);
}

bool isValidHeaderName(std::string_view name) { return isToken(name); }

bool isValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void checkHeaders(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) {
      throw TransportError(TransportError::Code::badURL, "A request header holds characters that are not allowed.");
    }
  }
}

void checkMethod(std::string_view method) {
  if (!isToken(method)) {
    throw TransportError(TransportError::Code::badURL, "The request method is not valid.");
  }
}

}  // namespace qm
