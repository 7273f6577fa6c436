#include "Platform/Json.h"

#include <cmath>
#include <limits>

namespace qm {

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    throw DecodingError("", "The data isn't valid JSON (at byte " + std::to_string(e.byte) + ").");
  } catch (const Json::exception&) {
    // A number beyond a double's range and the like: the library's message quotes the input.
    throw DecodingError("", "The data holds a value that can't be read (such as a number out of range).");
  }
}

std::string dumpJson(const Json& value, bool pretty) {
  try {
    return value.dump(pretty ? 2 : -1);
  } catch (const Json::type_error&) {
    throw DecodingError("", "A string isn't valid UTF-8.");
  } catch (const Json::exception&) {
    throw DecodingError("", "The value can't be written as JSON.");
  }
}

JsonReader::JsonReader(const Json& value, DateCoding dates, std::string path)
    : value_(&value), dates_(dates), path_(std::move(path)) {}

std::string JsonReader::describedPath() const { return path_.empty() ? "the top level" : "\"" + path_ + "\""; }

void JsonReader::fail(std::string_view expected) const {
  throw DecodingError(path_, "The value at " + describedPath() + " isn't " + std::string(expected) + ".");
}

void JsonReader::failWithMessage(const std::string& message) const {
  throw DecodingError(path_, "The value at " + describedPath() + " is invalid: " + message);
}

bool JsonReader::has(std::string_view key) const {
  if (!value_->is_object()) return false;
  const auto it = value_->find(key);
  return it != value_->end() && !it->is_null();
}

JsonReader JsonReader::member(std::string_view key) const {
  if (!value_->is_object()) fail("an object");
  const auto it = value_->find(key);
  std::string childPath = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  if (it == value_->end()) {
    throw DecodingError(childPath, "The key \"" + childPath + "\" is missing.");
  }
  return JsonReader(*it, dates_, std::move(childPath));
}

std::vector<JsonReader> JsonReader::elements() const {
  if (!value_->is_array()) fail("an array");
  std::vector<JsonReader> out;
  out.reserve(value_->size());
  for (size_t i = 0; i < value_->size(); ++i) {
    out.emplace_back((*value_)[i], dates_, path_ + "[" + std::to_string(i) + "]");
  }
  return out;
}

std::string JsonCoder<std::string>::decode(const JsonReader& r) {
  if (!r.value().is_string()) r.fail("a string");
  return r.value().get<std::string>();
}

bool JsonCoder<bool>::decode(const JsonReader& r) {
  if (!r.value().is_boolean()) r.fail("a boolean");
  return r.value().get<bool>();
}

std::int64_t JsonCoder<std::int64_t>::decode(const JsonReader& r) {
  const Json& v = r.value();
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  r.fail("a 64-bit integer");
}

int JsonCoder<int>::decode(const JsonReader& r) {
  const std::int64_t v = JsonCoder<std::int64_t>::decode(r);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) r.fail("a 32-bit integer");
  return static_cast<int>(v);
}

double JsonCoder<double>::decode(const JsonReader& r) {
  if (!r.value().is_number()) r.fail("a number");
  return r.value().get<double>();
}

Date JsonCoder<Date>::decode(const JsonReader& r) {
  if (r.dates() == DateCoding::secondsSinceReferenceDate) {
    if (!r.value().is_number()) r.fail("a number of seconds");
    return Date(r.value().get<double>());
  }
  if (!r.value().is_string()) r.fail("an ISO-8601 date");
  const auto text = r.value().get<std::string>();
  const auto date = Date::parseISO8601(text);
  if (!date) r.fail("an ISO-8601 date");
  if (r.dates() == DateCoding::iso8601WholeSecondsStrict && text.find('.') != std::string::npos) {
    r.fail("an ISO-8601 date in whole seconds");
  }
  return *date;
}

Json JsonCoder<Date>::encode(const Date& v, DateCoding dates) {
  if (dates == DateCoding::secondsSinceReferenceDate) return v.secondsSinceReferenceDate();
  return v.iso8601WholeSeconds();
}

Uuid JsonCoder<Uuid>::decode(const JsonReader& r) {
  if (!r.value().is_string()) r.fail("a UUID string");
  const auto uuid = Uuid::parse(r.value().get<std::string>());
  if (!uuid) r.fail("a UUID string");
  return *uuid;
}

}  // namespace qm
