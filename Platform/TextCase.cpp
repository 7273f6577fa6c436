/*
 * Checks UTF-8 and builds lower-case forms of text, with ICU where full Unicode rules apply.
 */
#include "Platform/TextCase.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace qm {

bool isValidUtf8(std::string_view text) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    UChar32 c;
    // Moves i past one whole sequence and sets c negative when it is ill-formed.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z and stay untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicodeLowercased(std::string_view text) {
  // ICU would replace ill-formed bytes with U+FFFD, making different broken names equal.
  if (!isValidUtf8(text)) return asciiLowercased(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString normalized = nfc->normalize(s, status);
    // If normalization fails, the lower-cased text is used without it.
    if (U_SUCCESS(status)) s = normalized;
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace qm
