#pragma once

// Request encoding and date parsing shared by every request builder and reply mapping. Encoding with
// one fixed set and sorting parameters by name make every URL and form body deterministic.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Date.h"

namespace qm {

// The 66 unreserved characters of RFC 3986: A-Z a-z 0-9 - . _ ~
inline constexpr std::string_view unreservedCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

bool isUnreservedCharacter(char c);

// Keeps the unreserved characters and writes every other byte as "%" and two upper-case hex digits
// (a space is "%20", never "+"). Always encodes: bytes that are not valid UTF-8 are escaped one by one
// like any other, so the text is never sent as it is.
std::string percentEncoded(std::string_view text);

// Query parameters by name; an absent value leaves the parameter out.
using QueryParameters = std::map<std::string, std::optional<std::string>>;

// `url` with one "name=value" item per present parameter appended after its existing query (kept
// exactly as it is, in front), sorted by name, both percent-encoded. A fragment stays at the end.
std::string appendingQuery(std::string_view url, const QueryParameters& parameters);

// An "application/x-www-form-urlencoded" body: pairs sorted by key, "key=value" percent-encoded,
// joined with "&". An empty map gives an empty body.
std::string formEncoded(const std::map<std::string, std::string>& form);

// The services' timestamps: RFC 3339 "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". A fraction is
// read to milliseconds (digits past the third are cut off). Anything else, and an absent or empty text,
// gives nothing. A pure function: no lock, no shared formatter.
std::optional<Date> parseISO8601Date(std::string_view text);
std::optional<Date> parseISO8601Date(const std::string& text);
std::optional<Date> parseISO8601Date(const char* text);
std::optional<Date> parseISO8601Date(const std::optional<std::string>& text);

}  // namespace qm
