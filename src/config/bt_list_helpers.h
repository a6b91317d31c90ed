#pragma once
// List and address helpers of the BitTorrent settings: the cleanup of the
// user's string lists (trim, drop blanks, drop repeats) and the canonical
// text of IP addresses. Stateless and thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::config {

// Trims every entry, drops empty ones and exact repeats; first occurrences
// keep their order.
std::vector<std::string> normalizeStringList(const std::vector<std::string>& items);
// Like normalizeStringList, but entries equal after Unicode lower-casing are
// repeats; the first form met is kept with its own case.
std::vector<std::string> normalizeFoldedStringList(const std::vector<std::string>& items);
// Trims entries, drops blanks, rewrites IP addresses to their canonical text
// and drops repeats (compared lower-cased). Entries that are no address are
// kept as trimmed text so the validator can name them.
std::vector<std::string> normalizeBTIPAddressList(const std::vector<std::string>& items);

bool stringListContains(const std::vector<std::string>& items, std::string_view value);
void appendStringIfMissing(std::vector<std::string>& items, std::string_view value);

// Unicode lower case of UTF-8 text; bytes that are not valid UTF-8 stay as
// they are.
std::string foldLowerUnicode(std::string_view s);

// The canonical text of a dotted-decimal IPv4 or IPv6 literal (no zone):
// IPv4 and IPv4-mapped IPv6 in dotted decimal, other IPv6 in the shortest
// lower-case form. nullopt when the text is no such address.
std::optional<std::string> canonicalIPText(std::string_view s);
inline bool isIPAddressText(std::string_view s) { return canonicalIPText(s).has_value(); }

}  // namespace qorv::config
