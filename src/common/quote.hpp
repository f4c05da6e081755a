#pragma once

#include <string>
#include <string_view>

namespace wm {

// `s` in double quotes with backslash escapes: `"` and `\`, the C escapes (\a \b \f \n \r \t \v),
// \xNN for other ASCII controls and for each byte of invalid UTF-8, \uNNNN or \UNNNNNNNN for
// non-printable code points. Printable characters, accented letters and emoji included, stay as
// they are.
std::string Quote(std::string_view s);

// Whether a log value must be written quoted: it is empty, or holds a blank, "=", a double quote, a
// control character, a non-printable character or invalid UTF-8.
bool NeedsQuoting(std::string_view s);

// Whether a code point prints as a visible character (or is the ASCII space). Close to the Unicode
// categories L, M, N, P and S; unassigned code points are only weeded out by whole blocks.
bool IsPrint(char32_t cp);

}  // namespace wm
