#pragma once

namespace trv {

// Decimal number the way the C library's string-to-long conversion reads it:
// leading blanks and a sign, then the leading digits; no digits reads as 0.
// Values beyond the range of long saturate.
long read_long(const char *s);

// The same, but a value that does not fit into an int reads as out of every
// 32-bit range the commands check (INT32 min or max, keeping the sign).
int read_int(const char *s);

} // namespace trv
