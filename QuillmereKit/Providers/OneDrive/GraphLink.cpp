#include "QuillmereKit/Providers/OneDrive/GraphLink.h"

#include <string>

#include "Platform/Http/RequestChecks.h"
#include "Platform/Http/URLOrigin.h"
#include "Platform/TextCase.h"

namespace qm {
namespace {

// The path of an absolute URL (up to "?" or "#"); empty when it has none.
std::string_view pathOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::string_view rest = url.substr(scheme + 3);
  const size_t start = rest.find('/');
  if (start == std::string_view::npos) return {};
  const std::string_view authority = rest.substr(0, start);
  if (authority.find_first_of("?#") != std::string_view::npos) return {};
  const std::string_view path = rest.substr(start);
  return path.substr(0, path.find_first_of("?#"));
}

// True for a segment that means "this folder" or "the folder above" once decoded (".", "..", "%2e", ...).
bool isDotSegment(std::string_view segment) {
  const std::string lowered = asciiLowercased(segment);
  return lowered == "." || lowered == ".." || lowered == "%2e" || lowered == "%2e%2e" || lowered == ".%2e" ||
         lowered == "%2e.";
}

bool hasOnlyURLCharacters(std::string_view url) {
  for (const unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool GraphLink::isTrusted(std::string_view url, std::string_view base) {
  if (!hasOnlyURLCharacters(url) || !isAllowedURL(url)) return false;
  const auto origin = URLOrigin::of(url);
  const auto baseOrigin = URLOrigin::of(base);
  if (!origin || !baseOrigin || *origin != *baseOrigin) return false;
  std::string prefix(pathOf(base));
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  const std::string_view path = pathOf(url);
  if (!path.starts_with(prefix)) return false;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                     : end - start);
    if (isDotSegment(segment)) return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace qm
