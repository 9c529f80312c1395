#pragma once
// Double-quoted string literals with backslash escapes, as used in the service's messages:
// \a \b \f \n \r \t \v \\ \" for those characters, printable characters (Unicode L, M, N, P, S
// and the ASCII space) unchanged, \xHH for a byte that is not valid UTF-8 and for other
// characters below U+0020 or U+007F, \uHHHH below U+10000, \UHHHHHHHH above.

#include <string>
#include <string_view>

namespace voltkeeper {

// Returns text as such a literal, quotes included: quote("a\"b") is "\"a\\\"b\"".
std::string quote(std::string_view text);
// Appends the same literal to out.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace voltkeeper
