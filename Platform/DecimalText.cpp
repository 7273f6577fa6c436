#include "Platform/DecimalText.h"

#include <charconv>
#include <cmath>

namespace qm {

std::string shortestDecimalWithFraction(double value) {
  // Plain form of the largest doubles needs about 310 digits.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace qm
