#pragma once
// Header: the header fields of an HTTP request or response, in the order
// they were first set, with names canonicalised as HTTP header keys
// ("content-length" -> "Content-Length").
//
// Names and values come from remote callers (JSON-RPC, the browser
// extension), so Set and Add drop a name that is not an RFC 9110 token and
// strip CR, LF and NUL from values: nothing can add a header line or split
// a request. Plain value; not synchronised (one owner at a time).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv::network {

// First letter and every letter after "-" upper case, the rest lower case;
// a name that is not a valid token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// True for a non-empty RFC 9110 token.
bool ValidHeaderFieldName(std::string_view name);
// `value` without CR, LF and NUL.
std::string SanitizeHeaderValue(std::string_view value);

class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of `name` by `value`, keeping the place of the
  // first one. Gives false (and changes nothing) for an invalid name.
  bool Set(std::string_view name, std::string_view value);
  // Appends one more value.
  bool Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Every field in order (canonical names).
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

  bool operator==(const Header&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace qorv::network
