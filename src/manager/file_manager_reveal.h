#pragma once
// FileManagerReveal: shows an item selected in the desktop's file manager.
// The open actions (open_actions.h) ask this first and fall back to opening
// the item's folder when it fails.
//
// DBusFileManager is the freedesktop one: the ShowItems call of
// org.freedesktop.FileManager1 on the user's session bus, with the item as
// a file:// URI. Each call opens its own connection, waits at most
// `call_timeout` for the answer and closes the connection again, so it
// keeps no thread and no state; safe from any thread. Without a session
// bus, or without a file manager that owns (or can be activated for) the
// name, the call fails quickly with an error.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qorv::manager {

class FileManagerReveal {
 public:
  virtual ~FileManagerReveal() = default;
  // Asks the file manager to show `path` (absolute) selected in its folder.
  virtual Status ShowItem(const std::string& path) = 0;
};

class DBusFileManager : public FileManagerReveal {
 public:
  struct Options {
    // The bus to use, in D-Bus address form; empty: the session bus.
    std::string bus_address;
    std::chrono::milliseconds call_timeout{3000};
  };

  DBusFileManager() = default;
  explicit DBusFileManager(Options options) : options_(std::move(options)) {}

  Status ShowItem(const std::string& path) override;

 private:
  const Options options_;
};

// "file://" and the path with every byte other than an unreserved
// character or "/" percent-encoded (RFC 8089 and 3986).
std::string FileURI(std::string_view absolute_path);

}  // namespace qorv::manager
