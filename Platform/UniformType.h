#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A uniform type identifier from a compiled-in registry (identifiers, conformance parents, file-name
// extensions and MIME types). The registry is built into the program rather than read from the
// machine's MIME database, so every machine gives the same answers.
class UniformType {
 public:
  // The type for a file-name extension (case-insensitive, without the period). An extension the
  // registry does not know gets a dynamic placeholder type that conforms to data only.
  static UniformType forExtension(std::string_view extension);
  // The type for a MIME type (case-insensitive, parameters ignored), or nothing when it is unknown.
  static std::optional<UniformType> forMIMEType(std::string_view mimeType);
  // The registered type with that identifier, or nothing.
  static std::optional<UniformType> forIdentifier(std::string_view identifier);

  static UniformType folder();
  static UniformType data();
  static UniformType image();
  static UniformType movie();
  static UniformType video();
  static UniformType audio();
  static UniformType sourceCode();
  static UniformType archive();
  static UniformType text();
  static UniformType presentation();
  static UniformType spreadsheet();

  const std::string& identifier() const { return identifier_; }
  bool isDynamic() const { return dynamic_; }
  // Whether this type is `other` or descends from it.
  bool conforms(const UniformType& other) const;
  // The preferred MIME type, when the registry has one.
  std::optional<std::string> preferredMIMEType() const;

  bool operator==(const UniformType& other) const { return identifier_ == other.identifier_; }

 private:
  UniformType(std::string identifier, bool dynamic) : identifier_(std::move(identifier)), dynamic_(dynamic) {}

  std::string identifier_;
  bool dynamic_ = false;
};

}  // namespace qm
