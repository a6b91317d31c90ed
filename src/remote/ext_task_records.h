#pragma once
// The download task records of the extension API and its event stream, and
// the status filters of its task lists.
//
// A browser extension is a less trusted reader than the desktop window: its
// records are built from the manager's task copy with every credential
// blanked in the JSON (the copy the window receives is left whole). Blanked:
// the config's proxy_password, ftp_password and cookie; the values of
// Authorization, Proxy-Authorization and Cookie in headers and raw_headers;
// the password in the user information of url, final_url and the config's
// url (the rest of each URL unchanged: extensions match tasks by URL).
// Stateless; callable from any thread.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "downloader/download_task.h"

namespace qorv::remote {

// The record of one task copy (call it on a copy, not on a live task).
Json ExtTaskRecord(const downloader::DownloadTask& task);

// A URL with the password of its user information removed
// ("ftp://user:secret@host/f" → "ftp://user@host/f"); other text unchanged.
std::string StripURLPassword(std::string_view url);
// Raw header lines with the values of the credential headers emptied; line
// breaks and every other line kept as they are.
std::string BlankRawHeaderCredentials(std::string_view raw);
// True for Authorization, Proxy-Authorization and Cookie, in any case.
bool IsCredentialHeader(std::string_view name);

// The status filter of a task list query: `state` "incomplete" gives
// `incomplete` (and ignores `states`); otherwise `state` and the
// comma-separated `states` items, each trimmed, empty ones dropped, taken
// literally. nullopt when both are empty: every task.
std::optional<std::set<std::string>> BuildExtStatusFilter(std::string_view state, std::string_view states,
                                                          std::span<const std::string_view> incomplete);

}  // namespace qorv::remote
