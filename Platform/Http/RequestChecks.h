#pragma once

// The checks every request passes before it reaches the network. Any URL handed out by a service
// (download and upload-session links, next-page and delta links, monitor URLs) can be passed through
// checkedURL() too; the transport applies it to every request and every redirect.

#include <string>
#include <string_view>

#include "Platform/Http/HttpTransport.h"

namespace qm {

// "localhost", an IPv4 address 127.x.y.z written as four decimal numbers, or the IPv6 address ::1
// (with or without brackets). Other spellings of these addresses are not recognised.
bool isLoopbackHost(std::string_view host);

// An absolute https URL, or an http URL whose host is a loopback host.
bool isAllowedURL(std::string_view url);

// Returns `url` when isAllowedURL() holds; otherwise throws TransportError (badURL for text that is
// not a URL, unsupportedURL for another scheme or plain http to another host). The error text never
// quotes the URL, which may be a signed link.
std::string checkedURL(std::string_view url);

// A header name is a non-empty HTTP token (letters, digits and !#$%&'*+-.^_`|~).
bool isValidHeaderName(std::string_view name);
// A header value holds no CR, LF or NUL, which would let it end the header early.
bool isValidHeaderValue(std::string_view value);

// Throws TransportError (badURL) when a name or value is not valid; the text never quotes them.
void checkHeaders(const HttpHeaders& headers);

// Throws TransportError (badURL) when the method is not an HTTP token.
void checkMethod(std::string_view method);

}  // namespace qm
