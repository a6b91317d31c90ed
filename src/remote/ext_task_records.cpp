#include "remote/ext_task_records.h"

#include "base/quote.h"

namespace qorv::remote {
namespace {

constexpr std::string_view kConfigSecrets[] = {"proxy_password", "ftp_password", "cookie"};

void stripURLField(Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) *it = StripURLPassword(it->get_ref<const std::string&>());
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  const std::string lower = ToLowerASCII(TrimSpace(name));
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie";
}

std::string StripURLPassword(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t auth_begin = scheme + 3;
  size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  const std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, auth_begin));
  out += authority.substr(0, colon);
  out += authority.substr(at);
  out += url.substr(auth_end);
  return out;
}

std::string BlankRawHeaderCredentials(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    const size_t next = end == std::string_view::npos ? raw.size() : end + 1;
    std::string_view line = raw.substr(pos, next - pos);
    std::string_view content = line;
    std::string_view ending;
    if (content.ends_with('\n')) content.remove_suffix(1), ending = "\n";
    if (content.ends_with('\r')) content.remove_suffix(1), ending = ending.empty() ? "\r" : "\r\n";
    const size_t colon = content.find(':');
    if (colon != std::string_view::npos && IsCredentialHeader(content.substr(0, colon))) {
      out += content.substr(0, colon + 1);
      out += ending;
    } else {
      out += line;
    }
    pos = next;
  }
  return out;
}

Json ExtTaskRecord(const downloader::DownloadTask& task) {
  Json j = downloader::ToJson(task);
  stripURLField(j, "url");
  stripURLField(j, "final_url");
  auto cfg = j.find("config");
  if (cfg == j.end() || !cfg->is_object()) return j;
  for (std::string_view key : kConfigSecrets) {
    auto it = cfg->find(key);
    if (it != cfg->end()) *it = "";
  }
  stripURLField(*cfg, "url");
  if (auto headers = cfg->find("headers"); headers != cfg->end() && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      if (IsCredentialHeader(it.key())) it.value() = "";
    }
  }
  if (auto raw = cfg->find("raw_headers"); raw != cfg->end() && raw->is_string()) {
    *raw = BlankRawHeaderCredentials(raw->get_ref<const std::string&>());
  }
  return j;
}

std::optional<std::set<std::string>> BuildExtStatusFilter(std::string_view state, std::string_view states,
                                                          std::span<const std::string_view> incomplete) {
  state = TrimSpace(state);
  states = TrimSpace(states);
  if (state == "incomplete") return std::set<std::string>(incomplete.begin(), incomplete.end());
  if (state.empty() && states.empty()) return std::nullopt;
  std::set<std::string> out;
  if (!state.empty()) out.emplace(state);
  size_t pos = 0;
  while (pos <= states.size()) {
    size_t comma = states.find(',', pos);
    if (comma == std::string_view::npos) comma = states.size();
    std::string_view item = TrimSpace(states.substr(pos, comma - pos));
    if (!item.empty()) out.emplace(item);
    pos = comma + 1;
  }
  return out;
}

}  // namespace qorv::remote
