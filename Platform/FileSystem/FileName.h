#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fsk {

// A directory entry's name as bytes. Its text is absent when the bytes are not valid UTF-8; the
// volume refuses such names.
class FileName {
 public:
  FileName() = default;  // no bytes and no text
  static FileName fromBytes(std::string_view bytes);
  static FileName fromString(std::string text) { return fromBytes(text); }

  const std::string& bytes() const { return bytes_; }
  // The text of the name, absent when the bytes are not valid UTF-8 (or the name was never set).
  const std::optional<std::string>& string() const { return text_; }

  bool operator==(const FileName& other) const { return bytes_ == other.bytes_ && text_ == other.text_; }

 private:
  std::string bytes_;
  std::optional<std::string> text_;
};

}  // namespace fsk
