#include "network/header.h"

#include <algorithm>

namespace qorv::network {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool equalsCanonical(const std::string& stored, std::string_view canonical) { return stored == canonical; }

}  // namespace

bool ValidHeaderFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!ValidHeaderFieldName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

bool Header::Set(std::string_view name, std::string_view value) {
  if (!ValidHeaderFieldName(name)) return false;
  std::string key = CanonicalHeaderKey(name);
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return equalsCanonical(e.first, key); });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(key), SanitizeHeaderValue(value));
    return true;
  }
  first->second = SanitizeHeaderValue(value);
  auto idx = first - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + idx + 1, entries_.end(), [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
  return true;
}

bool Header::Add(std::string_view name, std::string_view value) {
  if (!ValidHeaderFieldName(name)) return false;
  entries_.emplace_back(CanonicalHeaderKey(name), SanitizeHeaderValue(value));
  return true;
}

void Header::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

std::string Header::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& e : entries_) {
    if (e.first == key) return e.second;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.first == key) out.push_back(e.second);
  }
  return out;
}

}  // namespace qorv::network
