#pragma once
// External BitTorrent sources: a magnet link or a .torrent file that
// reaches the program from outside the window (a launch's arguments, a
// second launch handed over, an opened file or URL, files dropped on the
// window), turned into at most one ExternalBTLaunch per launch.
//
// Paths are checked by name here (lstat: regular files only, no link
// followed) and opened again later by the inspection, which refuses a link
// or a special file itself (O_NOFOLLOW, then fstat), since the file may
// have been swapped in between.
//
// Pure apart from the lstat and the working directory read; safe from any
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::ui {

inline constexpr std::string_view kSourceKindMagnet = "magnet";
inline constexpr std::string_view kSourceKindTorrent = "torrent";

// One external source, or an error entry (only `error` set). Also the
// payload of "open_bt_source".
struct ExternalBTLaunch {
  std::string kind{};         // "magnet" or "torrent"; empty in an error entry
  std::string value{};        // the parsed magnet link or the cleaned absolute path
  std::string error{};        // why the launch's source cannot be used
  std::string delivery_id{};  // decimal number given at delivery; empty while queued
  bool operator==(const ExternalBTLaunch&) const = default;
};

// Every empty key is left out.
Json ToJson(const ExternalBTLaunch& launch);

// The one source among a launch's arguments (the program path not
// included), resolved against `cwd` (empty: the process's own). nullopt:
// none. The first unusable source, or a second source, is the error.
Result<std::optional<ExternalBTLaunch>> ParseExternalBTSourceArgs(const std::vector<std::string>& args,
                                                                  const std::string& cwd);

// One argument. nullopt: no source at all (a switch, another word, a path
// that does not end in ".torrent"); an error: a source that cannot be used.
Result<std::optional<ExternalBTLaunch>> ParseExternalBTSourceArg(std::string_view arg, const std::string& cwd);

// The local path of a "file:" URI: no user information, query or
// fragment, no host but "localhost", percent-decoded, no NUL.
Result<std::string> ExternalBTFileURIPath(std::string_view uri);

// The cleaned absolute path of a regular ".torrent" file (links not
// followed); a relative path is joined to `base` (empty: the process's
// working directory).
Result<std::string> ValidateExternalBTTorrentPath(std::string_view path, const std::string& base);

}  // namespace qorv::ui
