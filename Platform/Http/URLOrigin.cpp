/*
 * Reduces a URL to the scheme, host and port that decide whether two URLs share an origin. The
 * text goes through libcurl's URL parser, part() copies each piece out of curl's memory, and of()
 * gives nothing as soon as one step fails.
 */
#include "Platform/Http/URLOrigin.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace qm {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

std::string asciiLowercased(std::string text) {
  // Only A to Z change, whatever the locale; other bytes pass through untouched.
  std::ranges::transform(text, text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

}  // namespace

std::optional<URLOrigin> URLOrigin::of(std::string_view url) {
  // curl's own parser, so that the origin we compare is the one curl will connect to.
  const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  const auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  *scheme = asciiLowercased(std::move(*scheme));
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  int number = 0;
  for (const char c : *port) {
    // Testing the bound before each further digit keeps number at 655359 or less, so a long run of
    // digits can't overflow it.
    if (c < '0' || c > '9' || number > 65535) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number <= 0 || number > 65535) return std::nullopt;
  return URLOrigin{.scheme = std::move(*scheme), .host = asciiLowercased(std::move(*host)), .port = number};
}

}  // namespace qm
