/*
 * Decides which base URL each service host uses and whether a URL may receive a provider's bearer
 * token. baseURL looks for an override in the bundle's info dictionary, passes it through
 * validatedBaseURL and falls back to the service table's default when it is missing or refused.
 * url and isTokenOrigin both build on baseURL, so an accepted override moves the requests and the
 * token check together. The only state kept between calls is the set of hosts whose refused
 * override has been logged.
 */
#include "QuillmereKit/Auth/ServiceEndpoints.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "Platform/BundleInfo.h"
#include "Platform/Http/RequestChecks.h"
#include "Platform/Http/URLOrigin.h"
#include "Platform/Logger.h"
#include "Platform/Mutex.h"
#include "Platform/TextCase.h"
#include "QuillmereKit/Model/AppGroup.h"
#include "QuillmereKit/Model/ServiceDescriptor.h"

namespace qm {
namespace {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  int port = 0;        // the scheme's default when the URL names none

  bool operator==(const Origin&) const = default;
};

// The pieces of a split URL: origin holds the values to check, while authority and rest are the
// text from which validatedBaseURL puts the URL together again.
struct ParsedURL {
  Origin origin;
  std::string authority;  // as written (lower-cased)
  std::string rest;       // path, query and fragment
};

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Checks characters only, not the address grammar; the dot admits forms that end in an IPv4
// address.
bool isIPv6Character(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// Splits an absolute http(s) URL. Refuses user info, empty or malformed hosts and bad ports, so the
// origin read here is the one curl connects to.
std::optional<ParsedURL> parseURL(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  ParsedURL parsed;
  parsed.origin.scheme = asciiLowercased(url.substr(0, schemeEnd));
  if (parsed.origin.scheme == "https") {
    parsed.origin.port = 443;
  } else if (parsed.origin.scheme == "http") {
    parsed.origin.port = 80;
  } else {
    return std::nullopt;
  }
  const std::string_view afterScheme = url.substr(schemeEnd + 3);
  // The authority ends at the first of these characters, so a host followed directly by "?" or "#"
  // is still cut correctly and the mark goes into rest.
  const auto authorityEnd = afterScheme.find_first_of("/?#");
  const std::string_view authority = afterScheme.substr(0, authorityEnd);
  parsed.rest = authorityEnd == std::string_view::npos ? "" : std::string(afterScheme.substr(authorityEnd));
  if (authority.empty()) return std::nullopt;

  std::string_view host;
  std::string_view portText;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    // A closing bracket at index 1 means "[]", an empty address.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (!std::all_of(host.begin() + 1, host.end() - 1, isIPv6Character)) return std::nullopt;
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      portText = tail.substr(1);
      if (portText.empty()) return std::nullopt;
    }
  } else {
    // User info is refused without a test of its own: in "user@host" the "@" is no host character,
    // and in "user:pw@host" everything after the first colon becomes port text, which is not a
    // number.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), isHostCharacter)) return std::nullopt;
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return std::nullopt;
    }
  }
  if (!portText.empty()) {
    int port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops quietly at the first character it cannot use, so "80x" is caught only by
    // comparing end with the end of the text. The length limit also refuses zero-padded ports such
    // as "000080".
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535 ||
        portText.size() > 5) {
      return std::nullopt;
    }
    parsed.origin.port = port;
  }
  parsed.origin.host = asciiLowercased(host);
  parsed.authority = asciiLowercased(authority);
  return parsed;
}

// Says once per process and host that an override was refused, rather than at every request.
void reportRefusedOverride(ServiceHost host) {
  static Mutex mutex;
  static std::set<ServiceHost> reported QM_GUARDED_BY(mutex);
  {
    // The lock covers only the shared set and is released before logging. insert reports false for
    // a host already in the set, which ends the call.
    MutexLock lock(mutex);
    if (!reported.insert(host).second) return;
  }
  static const Logger logger(std::string(kAppGroupIdentifierPrefix), "config");
  logger.error("ignoring the endpoint override of " + std::string(ServiceEndpoints::serviceHostKey(host)) +
               ": it must be an https URL, or an http URL of a loopback address");
}

}  // namespace

std::string_view ServiceEndpoints::serviceHostKey(ServiceHost host) { return ServiceDescriptor::hostEntry(host).key; }

std::string ServiceEndpoints::defaultBaseURL(ServiceHost host) {
  return std::string(ServiceDescriptor::hostEntry(host).defaultBaseURL);
}

std::optional<std::string> ServiceEndpoints::validatedBaseURL(std::string_view value) {
  const auto parsed = parseURL(value);
  if (!parsed) return std::nullopt;
  if (parsed->origin.scheme == "http" && !isLoopbackHost(parsed->origin.host)) return std::nullopt;
  std::string path = parsed->rest;
  // Spaces, control characters, DEL and non-ASCII bytes are refused along with a query or
  // fragment, since request paths are later appended directly to this text.
  const bool pathIsClean = std::all_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '?' && c != '#';
  });
  if (!pathIsClean) return std::nullopt;
  // Callers append paths that start with "/", so a kept slash would double it. "/google/" becomes
  // "/google" and a lone "/" becomes empty; of two trailing slashes one remains.
  if (!path.empty() && path.back() == '/') path.pop_back();
  return parsed->origin.scheme + "://" + parsed->authority + path;
}

std::string ServiceEndpoints::baseURL(ServiceHost host) {
  const Json info = BundleInfo::main();
  const auto table = info.find(kInfoKey);
  if (table == info.end() || !table->is_object()) return defaultBaseURL(host);
  const auto entry = table->find(serviceHostKey(host));
  // A host without an entry is the normal case and gets its default silently; only an entry that
  // is present but unusable reaches the report below.
  if (entry == table->end()) return defaultBaseURL(host);
  if (entry->is_string()) {
    if (auto base = validatedBaseURL(entry->get<std::string>())) return *base;
  }
  reportRefusedOverride(host);
  return defaultBaseURL(host);
}

std::string ServiceEndpoints::url(ServiceHost host, std::string_view path) { return baseURL(host) + std::string(path); }

std::vector<ServiceHost> ServiceEndpoints::apiHosts(ProviderKind provider) {
  std::vector<ServiceHost> hosts;
  for (const ServiceDescriptor::Host& entry : ServiceDescriptor::of(provider).hosts) {
    if (entry.carriesToken) hosts.push_back(entry.host);
  }
  return hosts;
}

bool ServiceEndpoints::isTokenOrigin(ProviderKind provider, std::string_view url) {
  // curl's own parser reads the origin, so the one compared is the one the request will reach.
  const auto target = URLOrigin::of(url);
  // Returning here also keeps a URL without a readable origin from comparing equal to a base URL
  // that has none either.
  if (!target) return false;
  for (const ServiceHost host : apiHosts(provider)) {
    // Only origins are compared, so a path in the configured base URL does not narrow the match.
    if (URLOrigin::of(baseURL(host)) == target) return true;
  }
  return false;
}

}  // namespace qm
