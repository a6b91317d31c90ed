#include "manager/file_category_match.h"

#include <re2/re2.h>

#include "base/quote.h"
#include "config/bt_list_helpers.h"
#include "config/user_regex.h"

namespace qorv::manager {

namespace {

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool equalFold(std::string_view a, std::string_view b) {
  return a == b || config::foldLowerUnicode(a) == config::foldLowerUnicode(b);
}

std::string_view trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::pair<std::string, std::string> parseCategoryURLParts(std::string_view url) {
  detail::CategoryURLParts parts = detail::parseLenientURL(TrimSpace(url));
  if (!parts.ok) return {};
  return {config::foldLowerUnicode(detail::hostnameOf(parts.Host)), parts.EscapedPath};
}

CategoryMatchContext buildCategoryMatchContext(std::string_view url,
                                               const config::DownloadConfig* options,
                                               const downloader::FileMetadata* metadata) {
  CategoryMatchContext ctx;
  ctx.URL = trimmed(url);
  if (metadata != nullptr) ctx.FinalURL = trimmed(metadata->FinalURL);
  if (options != nullptr) ctx.FileName = trimmed(options->FileName);
  if (ctx.FileName.empty() && metadata != nullptr) ctx.FileName = trimmed(metadata->FileName);
  ctx.Extension = config::foldLowerUnicode(detail::fileExtension(ctx.FileName));
  auto [domain, path] = parseCategoryURLParts(ctx.FinalURL);
  if (domain.empty() && path.empty()) std::tie(domain, path) = parseCategoryURLParts(ctx.URL);
  ctx.Domain = std::move(domain);
  ctx.URLPath = std::move(path);
  return ctx;
}

std::string categoryTargetValue(std::string_view target, const CategoryMatchContext& ctx) {
  if (target == config::kCategoryTargetURL) return ctx.URL;
  if (target == config::kCategoryTargetFinalURL) return ctx.FinalURL;
  if (target == config::kCategoryTargetFileName) return ctx.FileName;
  if (target == config::kCategoryTargetExtension) return ctx.Extension;
  if (target == config::kCategoryTargetDomain) return ctx.Domain;
  if (target == config::kCategoryTargetURLPath) return ctx.URLPath;
  return {};
}

std::string domainComparableValue(std::string_view target, std::string_view value) {
  if (target == config::kCategoryTargetURL || target == config::kCategoryTargetFinalURL) {
    detail::CategoryURLParts parts = detail::parseLenientURL(TrimSpace(value));
    if (parts.ok) {
      std::string host = detail::hostnameOf(parts.Host);
      if (!host.empty()) return host;
    }
  }
  return std::string(value);
}

bool domainSuffixMatch(std::string_view value, std::string_view suffix) {
  const std::string v(trimDots(config::foldLowerUnicode(TrimSpace(value))));
  const std::string s(trimDots(config::foldLowerUnicode(TrimSpace(suffix))));
  if (v.empty() || s.empty()) return false;
  if (v == s) return true;
  return v.size() > s.size() && v.ends_with(s) && v[v.size() - s.size() - 1] == '.';
}

bool matchCategoryCondition(const config::FileCategoryCondition& condition,
                            const CategoryMatchContext& ctx) {
  const std::string target = trimmed(condition.Target);
  std::string value = categoryTargetValue(target, ctx);
  std::string pattern = trimmed(condition.Value);
  if (value.empty() || pattern.empty()) return false;
  const std::string op = trimmed(condition.Operator);
  if (op == config::kCategoryOpRegex) {
    // Compiled at every test: categories change with the settings, and a
    // broken expression simply matches nothing.
    auto re = config::CompileUserRegex(pattern, condition.CaseSensitive);
    if (!re) return false;
    return RE2::PartialMatch(value, **re);
  }
  if (!condition.CaseSensitive) {
    value = config::foldLowerUnicode(value);
    pattern = config::foldLowerUnicode(pattern);
  }
  if (op == config::kCategoryOpEquals) return value == pattern;
  if (op == config::kCategoryOpContains) return value.find(pattern) != std::string::npos;
  if (op == config::kCategoryOpWildcard) return wildcardCategoryMatch(value, pattern);
  if (op == config::kCategoryOpDomainSuffix) {
    return domainSuffixMatch(domainComparableValue(target, value), pattern);
  }
  return false;
}

bool matchCategoryRule(const config::FileCategoryRule& rule, const CategoryMatchContext& ctx) {
  if (TrimSpace(rule.ConditionMode) == config::kConditionModeAny) {
    for (const auto& c : rule.Conditions) {
      if (matchCategoryCondition(c, ctx)) return true;
    }
    return false;
  }
  // "all", the empty mode and every unknown mode.
  for (const auto& c : rule.Conditions) {
    if (!matchCategoryCondition(c, ctx)) return false;
  }
  return true;
}

FileCategoryMatch matchFileCategory(const config::AppSettings* settings,
                                    const CategoryMatchContext& ctx) {
  if (settings == nullptr || !settings->EnableFileCategories) return {};
  for (const auto& category : settings->FileCategories) {
    if (!category.Enabled) continue;
    std::string id = trimmed(category.ID);
    std::string name = trimmed(category.Name);
    if (id.empty() || name.empty()) continue;
    for (const auto& rule : category.Rules) {
      if (!rule.Enabled || rule.Conditions.empty()) continue;
      if (matchCategoryRule(rule, ctx)) {
        return FileCategoryMatch{std::move(id), std::move(name), trimmed(category.SavePath), true};
      }
    }
  }
  return {};
}

ResolvedSavePath resolveTaskSavePathWithSettings(const config::AppSettings& settings,
                                                 std::string_view url,
                                                 std::string_view requested_folder,
                                                 const config::DownloadConfig* options,
                                                 const downloader::FileMetadata* metadata) {
  ResolvedSavePath out;
  out.Category = matchFileCategory(&settings, buildCategoryMatchContext(url, options, metadata));
  const std::string requested = trimmed(requested_folder);
  const std::string default_folder = trimmed(settings.DefaultSavePath);
  const bool wants_default = requested.empty() || equalFold(requested, default_folder);
  if (wants_default && out.Category.Matched && !out.Category.SavePath.empty()) {
    out.Folder = out.Category.SavePath;
  } else {
    out.Folder = requested.empty() ? default_folder : requested;
  }
  return out;
}

}  // namespace qorv::manager
