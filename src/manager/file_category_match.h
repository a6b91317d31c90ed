#pragma once
// File category matching: which of the user's file categories a new
// HTTP/FTP download belongs to, and the save folder that follows from it.
//
// A download is matched on six values (CategoryMatchContext) taken from its
// request URL, the probe's final URL and the file name. The categories of
// the settings are walked in list order; the first enabled rule of an
// enabled category that matches decides. The settings store validates the
// categories when they are saved, but the matcher does not rely on that:
// unknown targets, operators and modes, blank values and broken patterns
// simply do not match.
//
// Plain functions over values: no locks, no I/O, safe from any thread. The
// task creation is the only caller; it reads a copy of the settings and
// hands it in.

#include <string>
#include <string_view>
#include <utility>

#include "config/app_settings.h"
#include "config/download_config.h"
#include "config/file_category.h"
#include "downloader/probe.h"

namespace qorv::manager {

// The values one download is matched on; empty when the download gives no
// such value.
struct CategoryMatchContext {
  std::string URL;        // "url": the request URL, trimmed
  std::string FinalURL;   // "final_url": the probe's final URL, trimmed
  std::string FileName;   // "file_name": the requested name, else the probed one, trimmed
  std::string Extension;  // "extension": of the file name, lower case, no dot
  std::string Domain;     // "domain": host of the final URL (else of the URL), lower case, no port
  std::string URLPath;    // "url_path": escaped path of the same URL
};

// The category that matched, its fields trimmed; Matched false and empty
// fields when none did.
struct FileCategoryMatch {
  std::string ID;
  std::string Name;
  std::string SavePath;
  bool Matched = false;
};

// The save folder of a new task and the category it was matched to.
struct ResolvedSavePath {
  std::string Folder;
  FileCategoryMatch Category;
};

// The save folder for a request: the matched category's folder when the
// requested folder is empty or the default folder (compared without case)
// and the category names one; else the requested folder, or the default
// one when none was requested. The category is reported whenever it
// matched, also when its folder was not used. `options` and `metadata`
// may be null.
ResolvedSavePath resolveTaskSavePathWithSettings(const config::AppSettings& settings,
                                                 std::string_view url,
                                                 std::string_view requested_folder,
                                                 const config::DownloadConfig* options,
                                                 const downloader::FileMetadata* metadata);

CategoryMatchContext buildCategoryMatchContext(std::string_view url,
                                               const config::DownloadConfig* options,
                                               const downloader::FileMetadata* metadata);

// The lower-cased host (no port, no IPv6 brackets) and the escaped path of
// a URL, read the way a lenient URL parser reads it: a text without scheme
// is all path. Both empty when the text does not parse.
std::pair<std::string, std::string> parseCategoryURLParts(std::string_view url);

// The first matching category; nothing with null settings or with
// categories switched off.
FileCategoryMatch matchFileCategory(const config::AppSettings* settings,
                                    const CategoryMatchContext& ctx);
bool matchCategoryRule(const config::FileCategoryRule& rule, const CategoryMatchContext& ctx);
bool matchCategoryCondition(const config::FileCategoryCondition& condition,
                            const CategoryMatchContext& ctx);
// The context value a target names exactly; empty for any other name.
std::string categoryTargetValue(std::string_view target, const CategoryMatchContext& ctx);
// For the URL targets the host of the URL when it has one, else the value.
std::string domainComparableValue(std::string_view target, std::string_view value);
// `value` is the domain `suffix` or one of its subdomains (after trimming,
// lower-casing and dropping outer dots of both).
bool domainSuffixMatch(std::string_view value, std::string_view suffix);
// Shell-style match of the whole value: "*" and "?" never cross "/",
// bracket classes with ranges and "^" negation, "\" quotes. A malformed
// pattern never matches.
bool wildcardCategoryMatch(std::string_view value, std::string_view pattern);

namespace detail {
// The parts of a URL as a lenient parser sees them (see
// parseCategoryURLParts); nullopt-like `ok` false when it does not parse.
struct CategoryURLParts {
  bool ok = false;
  std::string Scheme;  // lower case
  std::string Host;    // as written, port included
  std::string EscapedPath;
};
CategoryURLParts parseLenientURL(std::string_view text);
// Host without port and brackets.
std::string hostnameOf(std::string_view host);
// The extension of a file name (after the last "." that no "/" follows),
// without the dot.
std::string fileExtension(std::string_view name);
}  // namespace detail

}  // namespace qorv::manager
