#pragma once
// Text helpers shared by message formats.

#include <cstddef>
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

// The form of a URL fit for a log line, for every URL the program logs:
// a password in the user information becomes "xxxxx" (the user name
// stays), control characters and backslashes are escaped (\r \n \t \\,
// others \xHH) so a URL can neither split nor forge log lines, and a text
// longer than kMaxLoggedURLBytes is cut at a character boundary and marked
// "...(<full length> bytes)". Text that is not a URL is only escaped and
// capped.
inline constexpr size_t kMaxLoggedURLBytes = 1024;
std::string LogURL(std::string_view url);

// Every URL password inside a whole text (a log line) replaced by "xxxxx":
// each "scheme://user:password@host" and its percent-encoded form inside
// another URL's query ("tr=udp%3A%2F%2Fuser%3Apassword%40host", as in a
// magnet link). The logger runs every line through it, so a URL that
// reaches a line without LogURL (an error text, a tracker, a web seed, a
// proxy) shows no password either. Nothing else of the text changes.
std::string MaskURLPasswordsInText(std::string_view text);

// Trims ASCII and Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);

// Decodes one UTF-8 code point at s[i]; gives the code point and advances i.
// An invalid sequence gives 0xFFFD and advances by one byte.
char32_t DecodeRune(std::string_view s, size_t& i, bool* valid = nullptr);
void AppendRune(std::string& out, char32_t r);

}  // namespace qorv
