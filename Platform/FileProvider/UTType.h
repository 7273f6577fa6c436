#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::fp {

// The uniform types the system and the extension exchange, by identifier. The small table here knows
// the types the system itself decides on (folders, symbolic links) and those the extension presents
// exported documents as; any other identifier is carried unchanged and conforms to itself only (and
// to data, unless it is a folder or link type of the table).
class UTType {
 public:
  explicit UTType(std::string identifier) : identifier_(std::move(identifier)) {}

  static UTType folder();
  static UTType symbolicLink();
  static UTType png();
  static UTType data();
  static UTType wordDocument();
  static UTType spreadsheet();
  static UTType presentation();

  // A type of the table by identifier, extension (case-insensitive) or MIME type; nothing otherwise.
  static std::optional<UTType> forIdentifier(std::string_view identifier);
  static std::optional<UTType> forExtension(std::string_view extension);
  static std::optional<UTType> forMIMEType(std::string_view mimeType);

  const std::string& identifier() const { return identifier_; }
  // Whether this type is `other` or descends from it.
  bool conforms(const UTType& other) const;

  bool operator==(const UTType& other) const { return identifier_ == other.identifier_; }

 private:
  std::string identifier_;
};

}  // namespace qm::fp
