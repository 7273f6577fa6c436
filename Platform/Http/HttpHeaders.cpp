#include "Platform/Http/HttpTransport.h"

#include <algorithm>
#include <strings.h>

namespace qm {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void HttpHeaders::set(const std::string& name, std::string value) {
  remove(name);
  add(name, std::move(value));
}

void HttpHeaders::remove(const std::string& name) {
  std::erase_if(fields_, [&](const auto& field) { return sameName(field.first, name); });
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

}  // namespace qm
