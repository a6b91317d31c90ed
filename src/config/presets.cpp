#include "config/presets.h"

namespace qorv::config {

Json ToJson(const HTTPPreset& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  j["user_agent"] = p.UserAgent;
  j["no_user_agent"] = p.NoUserAgent;
  j["referer"] = p.Referer;
  j["referer_from_url"] = p.RefererFromURL;
  j["cookie"] = p.Cookie;
  j["raw_headers"] = p.RawHeaders;
  return j;
}

Json ToJson(const ProxyPreset& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  j["type"] = static_cast<int>(p.Type);
  j["address"] = p.Address;
  j["port"] = p.Port;
  j["username"] = p.Username;
  j["password"] = p.Password;
  return j;
}

Json ToJson(const IPOverridePreset& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  j["target"] = p.Target;
  return j;
}

Json ToJson(const FTPPreset& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  j["username"] = p.Username;
  j["password"] = p.Password;
  j["passive_mode"] = p.PassiveMode;
  return j;
}

Json ToJson(const RetryStrategy& r) {
  Json j = Json::object();
  j["max_retries"] = r.MaxRetries;
  j["initial_delay_ms"] = r.InitialDelayMs;
  j["max_delay_ms"] = r.MaxDelayMs;
  return j;
}

void DecodeValue(const Json& j, HTTPPreset& p, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "HTTPPreset")) return;
  ReadField(j, "name", p.Name, errs);
  ReadField(j, "user_agent", p.UserAgent, errs);
  ReadField(j, "no_user_agent", p.NoUserAgent, errs);
  ReadField(j, "referer", p.Referer, errs);
  ReadField(j, "referer_from_url", p.RefererFromURL, errs);
  ReadField(j, "cookie", p.Cookie, errs);
  ReadField(j, "raw_headers", p.RawHeaders, errs);
}

void DecodeValue(const Json& j, ProxyPreset& p, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "ProxyPreset")) return;
  ReadField(j, "name", p.Name, errs);
  ReadField(j, "type", p.Type, errs);
  ReadField(j, "address", p.Address, errs);
  ReadField(j, "port", p.Port, errs);
  ReadField(j, "username", p.Username, errs);
  ReadField(j, "password", p.Password, errs);
}

void DecodeValue(const Json& j, IPOverridePreset& p, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "IPOverridePreset")) return;
  ReadField(j, "name", p.Name, errs);
  ReadField(j, "target", p.Target, errs);
}

void DecodeValue(const Json& j, FTPPreset& p, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "FTPPreset")) return;
  ReadField(j, "name", p.Name, errs);
  ReadField(j, "username", p.Username, errs);
  ReadField(j, "password", p.Password, errs);
  ReadField(j, "passive_mode", p.PassiveMode, errs);
}

void DecodeValue(const Json& j, RetryStrategy& r, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "RetryStrategy")) return;
  ReadField(j, "max_retries", r.MaxRetries, errs);
  ReadField(j, "initial_delay_ms", r.InitialDelayMs, errs);
  ReadField(j, "max_delay_ms", r.MaxDelayMs, errs);
}

}  // namespace qorv::config
