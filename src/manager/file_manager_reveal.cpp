#include "manager/file_manager_reveal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <systemd/sd-bus.h>

#include <fmt/format.h>

namespace qorv::manager {
namespace {

constexpr const char* kBusName = "org.freedesktop.FileManager1";
constexpr const char* kObjectPath = "/org/freedesktop/FileManager1";
constexpr const char* kInterface = "org.freedesktop.FileManager1";

Error busError(int r, std::string_view what, const sd_bus_error* err = nullptr) {
  const int code = r < 0 ? -r : r;
  std::string detail = err != nullptr && err->message != nullptr ? err->message : std::strerror(code);
  return Error::FromCode(std::error_code(code, std::generic_category()), fmt::format("{}: {}", what, detail));
}

// The connection, the message and the error of one call, released on
// every path.
struct CallState {
  sd_bus* bus = nullptr;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~CallState() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }
};

int openBus(const std::string& address, sd_bus** out) {
  if (address.empty()) return sd_bus_open_user(out);
  int r = sd_bus_new(out);
  if (r >= 0) r = sd_bus_set_address(*out, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(*out, 1);
  if (r >= 0) r = sd_bus_start(*out);
  return r;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string FileURI(std::string_view absolute_path) {
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Status DBusFileManager::ShowItem(const std::string& path) {
  CallState s;
  if (int r = openBus(options_.bus_address, &s.bus); r < 0) return Fail(busError(r, "session bus unavailable"));
  const std::string uri = FileURI(path);
  const char* uris[] = {uri.c_str(), nullptr};
  int r = sd_bus_message_new_method_call(s.bus, &s.call, kBusName, kObjectPath, kInterface, "ShowItems");
  if (r >= 0) r = sd_bus_message_append_strv(s.call, const_cast<char**>(uris));
  // No startup notification id: the file manager raises its window itself.
  if (r >= 0) r = sd_bus_message_append(s.call, "s", "");
  if (r < 0) return Fail(busError(r, "ShowItems request"));
  const uint64_t timeout_us = static_cast<uint64_t>(options_.call_timeout.count()) * 1000;
  if (r = sd_bus_call(s.bus, s.call, timeout_us, &s.error, &s.reply); r < 0) {
    return Fail(busError(r, "file manager ShowItems failed", &s.error));
  }
  return Ok();
}

}  // namespace qorv::manager
