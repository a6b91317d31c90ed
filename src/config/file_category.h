#pragma once
// File categories: rules that choose the save folder of a new HTTP/FTP
// download from its URL, final URL, file name, extension, domain and URL
// path. Plain records kept in AppSettings::FileCategories; the download task
// manager matches new tasks against the enabled categories in order. No
// locks, no I/O.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::config {

// What a condition looks at.
inline constexpr std::string_view kCategoryTargetURL = "url";
inline constexpr std::string_view kCategoryTargetFinalURL = "final_url";
inline constexpr std::string_view kCategoryTargetFileName = "file_name";
inline constexpr std::string_view kCategoryTargetExtension = "extension";
inline constexpr std::string_view kCategoryTargetDomain = "domain";
inline constexpr std::string_view kCategoryTargetURLPath = "url_path";

// How a condition compares. Any operator may be used with any target.
inline constexpr std::string_view kCategoryOpEquals = "equals";
inline constexpr std::string_view kCategoryOpContains = "contains";
inline constexpr std::string_view kCategoryOpWildcard = "wildcard";
inline constexpr std::string_view kCategoryOpRegex = "regex";
inline constexpr std::string_view kCategoryOpDomainSuffix = "domain_suffix";

// How a rule combines its conditions; an empty mode counts as "all".
inline constexpr std::string_view kConditionModeAll = "all";
inline constexpr std::string_view kConditionModeAny = "any";

// One test of a download. A "regex" value is RE2 syntax; with
// CaseSensitive off it matches without regard to case (CompileUserRegex).
struct FileCategoryCondition {
  std::string Target;
  std::string Operator;
  std::string Value;
  bool CaseSensitive = false;
  bool operator==(const FileCategoryCondition&) const = default;
};

struct FileCategoryRule {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string ConditionMode;  // "all", "any", or empty for "all"
  std::vector<FileCategoryCondition> Conditions;
  bool operator==(const FileCategoryRule&) const = default;
};

struct FileCategory {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string SavePath;  // absolute folder, or empty to leave the choice open
  std::vector<FileCategoryRule> Rules;
  bool operator==(const FileCategory&) const = default;
};

Json ToJson(const FileCategoryCondition& c);
Json ToJson(const FileCategoryRule& r);
Json ToJson(const FileCategory& c);
void DecodeValue(const Json& j, FileCategoryCondition& out, DecodeErrors& errs, std::string_view key);
void DecodeValue(const Json& j, FileCategoryRule& out, DecodeErrors& errs, std::string_view key);
void DecodeValue(const Json& j, FileCategory& out, DecodeErrors& errs, std::string_view key);

// The seven default categories: compressed files, programs, documents,
// music, video, images, and a disabled demonstration of the URL operators.
// Every default has an empty save path. A new list on every call.
std::vector<FileCategory> DefaultFileCategories();

// Gives the first broken rule of the list as an error whose text is shown
// to the user, or nothing. Never changes the list. An empty list is not
// refused here: the settings manager replaces it by the defaults first.
Status ValidateFileCategories(std::span<const FileCategory> categories);

// Exact word tests (after the caller's trimming; case counts).
bool IsValidCategoryTarget(std::string_view target);
bool IsValidCategoryOperator(std::string_view op);
// Empty counts as "all".
bool IsValidCategoryConditionMode(std::string_view mode);

namespace detail {
// Rule builders of the defaults, exposed for their tests.
// An "any" rule with one extension "equals" condition per extension; each
// extension is trimmed, lower-cased and loses one leading ".".
FileCategoryRule extensionRule(std::string id, std::string name,
                               std::span<const std::string_view> extensions);
// An "any" rule with one file_name "wildcard" condition per trimmed pattern.
FileCategoryRule fileNameWildcardRule(std::string id, std::string name,
                                      std::span<const std::string_view> patterns);
// An "all" rule with one file_name "regex" condition.
FileCategoryRule fileNameRegexRule(std::string id, std::string name, std::string pattern);
// An "all" rule with one url condition.
FileCategoryRule urlDemoRule(std::string id, std::string name, std::string op, std::string value);
}  // namespace detail

}  // namespace qorv::config
