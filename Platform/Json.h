#pragma once

// Strict JSON coding on top of nlohmann-json.
//
// Each type codes itself explicitly through a JsonCoder<T> specialisation (no field macros):
//   - a missing or mistyped required key fails;
//   - an optional key may be missing or null, and reads as absent;
//   - a present optional key of the wrong type fails;
//   - unknown keys are ignored; an absent optional is omitted when writing;
//   - 64-bit integers reject fractional numbers and out-of-range values.
// Every failure is a DecodingError naming the key path and the expected type. Nothing here ever
// quotes the input: inputs hold tokens and signed links.
//
// Dates are coded in the form the caller chooses for the whole document (DateCoding).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Date.h"
#include "Platform/Uuid.h"

namespace qm {

using Json = nlohmann::json;

enum class DateCoding {
  iso8601WholeSeconds,        // "2024-05-01T12:30:00Z", for the shared store files
  secondsSinceReferenceDate,  // a number of seconds since 2001, for upload records and keychain JSON
  // Written as iso8601WholeSeconds; reading refuses a date with a fraction (the shared store's reader).
  iso8601WholeSecondsStrict,
};

class DecodingError : public std::runtime_error {
 public:
  DecodingError(std::string keyPath, const std::string& message)
      : std::runtime_error(message), keyPath_(std::move(keyPath)) {}
  const std::string& keyPath() const { return keyPath_; }

 private:
  std::string keyPath_;
};

template <class T, class Enable = void>
struct JsonCoder;  // specialise with: static T decode(const JsonReader&); static Json encode(const T&, DateCoding);

// Parses text into a document. The error names the byte offset, never the text.
Json parseJson(std::string_view text);
// parseJson for replies of outside services, which may hold a \u escape of a surrogate without its
// partner: no UTF-8 text can hold one, and the strict parser refuses the whole document for it. Here
// the string holding it keeps a byte that no UTF-8 text holds, so that string alone fails to decode
// (JsonCoder<std::string> refuses it) and the rest of the document reads as usual. Such a document
// must never be written out again (dumpJson refuses it).
Json parseServiceJson(std::string_view text);
// Compact text ("{"a":1}"); `pretty` gives two-space indentation. Keys come out sorted.
// Throws DecodingError for a string that is not valid UTF-8, rather than writing something else.
std::string dumpJson(const Json& value, bool pretty = false);

// A read position inside a document: the value, its key path and the document's date coding.
class JsonReader {
 public:
  explicit JsonReader(const Json& value, DateCoding dates = DateCoding::iso8601WholeSeconds,
                      std::string path = "");

  const Json& value() const { return *value_; }
  const std::string& path() const { return path_; }
  DateCoding dates() const { return dates_; }

  // Present and not null.
  bool has(std::string_view key) const;
  // The member `key` of this object; fails when this is not an object or the key is missing.
  JsonReader member(std::string_view key) const;
  // The elements of this array; fails when this is not an array.
  std::vector<JsonReader> elements() const;
  // The elements of the required array `key` that decode as T, in order. One that does not is left
  // out and its error's text appended to `skipped`; only a missing key or a non-array fails.
  template <class T>
  std::vector<T> decodableElements(std::string_view key, std::vector<std::string>& skipped) const {
    std::vector<T> out;
    for (const JsonReader& element : member(key).elements()) {
      try {
        out.push_back(element.as<T>());
      } catch (const DecodingError& e) {
        skipped.emplace_back(e.what());
      }
    }
    return out;
  }

  template <class T>
  T as() const {
    return JsonCoder<T>::decode(*this);
  }
  template <class T>
  T required(std::string_view key) const {
    return member(key).as<T>();
  }
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return member(key).as<T>();
  }

  [[noreturn]] void fail(std::string_view expected) const;
  [[noreturn]] void failWithMessage(const std::string& message) const;
  std::string describedPath() const;

 private:
  const Json* value_;
  DateCoding dates_;
  std::string path_;
};

// Builds one JSON object, leaving absent optionals out.
class JsonWriter {
 public:
  explicit JsonWriter(DateCoding dates = DateCoding::iso8601WholeSeconds) : dates_(dates) {}

  template <class T>
  JsonWriter& set(const std::string& key, const T& value) {
    object_[key] = JsonCoder<T>::encode(value, dates_);
    return *this;
  }
  template <class T>
  JsonWriter& set(const std::string& key, const std::optional<T>& value) {
    if (value) object_[key] = JsonCoder<T>::encode(*value, dates_);
    return *this;
  }
  JsonWriter& set(const std::string& key, const char* value) { return set(key, std::string(value)); }
  JsonWriter& setRaw(const std::string& key, Json value) {
    object_[key] = std::move(value);
    return *this;
  }

  DateCoding dates() const { return dates_; }
  Json take() { return std::move(object_); }

 private:
  DateCoding dates_;
  Json object_ = Json::object();
};

template <class T>
T decodeJson(const Json& value, DateCoding dates = DateCoding::iso8601WholeSeconds) {
  return JsonReader(value, dates).as<T>();
}
template <class T>
T decodeJson(std::string_view text, DateCoding dates = DateCoding::iso8601WholeSeconds) {
  const Json value = parseJson(text);
  return JsonReader(value, dates).as<T>();
}
template <class T>
Json encodeJson(const T& value, DateCoding dates = DateCoding::iso8601WholeSeconds) {
  return JsonCoder<T>::encode(value, dates);
}

// Built-in coders.
template <>
struct JsonCoder<std::string> {
  static std::string decode(const JsonReader& r);
  static Json encode(const std::string& v, DateCoding) { return v; }
};
template <>
struct JsonCoder<bool> {
  static bool decode(const JsonReader& r);
  static Json encode(bool v, DateCoding) { return v; }
};
template <>
struct JsonCoder<std::int64_t> {
  static std::int64_t decode(const JsonReader& r);
  static Json encode(std::int64_t v, DateCoding) { return v; }
};
template <>
struct JsonCoder<int> {
  static int decode(const JsonReader& r);
  static Json encode(int v, DateCoding) { return v; }
};
template <>
struct JsonCoder<double> {
  static double decode(const JsonReader& r);
  static Json encode(double v, DateCoding) { return v; }
};
template <>
struct JsonCoder<Date> {
  static Date decode(const JsonReader& r);
  static Json encode(const Date& v, DateCoding dates);
};
template <>
struct JsonCoder<Uuid> {
  static Uuid decode(const JsonReader& r);
  static Json encode(const Uuid& v, DateCoding) { return v.uuidString(); }
};
template <>
struct JsonCoder<Json> {
  static Json decode(const JsonReader& r) { return r.value(); }
  static Json encode(const Json& v, DateCoding) { return v; }
};
template <class T>
struct JsonCoder<std::vector<T>> {
  static std::vector<T> decode(const JsonReader& r) {
    std::vector<T> out;
    for (const auto& element : r.elements()) out.push_back(element.template as<T>());
    return out;
  }
  static Json encode(const std::vector<T>& v, DateCoding dates) {
    Json out = Json::array();
    for (const auto& element : v) out.push_back(JsonCoder<T>::encode(element, dates));
    return out;
  }
};

}  // namespace qm
