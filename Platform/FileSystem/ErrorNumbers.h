#pragma once

#include <cerrno>

namespace fsk {

// Errors cross the volume's interface as POSIX error numbers (<cerrno> names, 0 = success).
//
// A sign-in that is missing or has expired. There is no EAUTH on Linux; "Key has expired" keeps it
// apart from EACCES, so a user (and a test) can tell a sign-in failure from a permission refusal.
inline constexpr int kEAUTH = EKEYEXPIRED;

}  // namespace fsk
