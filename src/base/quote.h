#pragma once
// Text helpers shared by message formats.

#include <string>
#include <string_view>

namespace qorv {

// Quote gives `s` as a double-quoted literal with Go-style escapes: \" \\ \a
// \b \f \n \r \t \v, other control characters as \x.. or \u...., bytes that
// are not valid UTF-8 as \x... Printable characters, Chinese included, stay
// as they are. This is the `%q` of every message format.
std::string Quote(std::string_view s);

// Unicode white space (the set Go's unicode.IsSpace names).
bool IsSpaceRune(char32_t r);
// Trims ASCII and Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);

// Decodes one UTF-8 code point at s[i]; gives the code point and advances i.
// An invalid sequence gives 0xFFFD and advances by one byte.
char32_t DecodeRune(std::string_view s, size_t& i, bool* valid = nullptr);
void AppendRune(std::string& out, char32_t r);

}  // namespace qorv
