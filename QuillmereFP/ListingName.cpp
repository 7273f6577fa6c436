#include "QuillmereFP/ListingName.h"

namespace qm {

namespace {

// The letter of a C escape, or 0 when the byte has none.
char escapeLetter(unsigned char c) {
  switch (c) {
    case '\\': return '\\';
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

}  // namespace

std::string listingName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char byte : name) {
    const auto c = static_cast<unsigned char>(byte);
    if (const char letter = escapeLetter(c)) {
      out += '\\';
      out += letter;
    } else if (c < 0x20 || c == 0x7f) {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += byte;
    }
  }
  return out;
}

}  // namespace qm
