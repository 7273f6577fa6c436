#pragma once

#include <string>

namespace qm {

// The shortest decimal text that reads back as the same double, in plain (never exponent) form and
// always with a fractional part: 60 -> "60.0", 60.25 -> "60.25", 1700000000.5 -> "1700000000.5".
// Version strings and cache keys built from dates use it so that equal dates give equal text.
// Infinities and NaN come out as "inf", "-inf" and "nan".
std::string shortestDecimalWithFraction(double value);

}  // namespace qm
