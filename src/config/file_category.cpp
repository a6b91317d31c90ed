#include "config/file_category.h"

#include <algorithm>
#include <array>

#include "base/quote.h"
#include "config/user_regex.h"

namespace qorv::config {

namespace {

constexpr std::array kCategoryTargets = {kCategoryTargetURL,       kCategoryTargetFinalURL,
                                 kCategoryTargetFileName,  kCategoryTargetExtension,
                                 kCategoryTargetDomain,    kCategoryTargetURLPath};
constexpr std::array kCategoryOperators = {kCategoryOpEquals, kCategoryOpContains, kCategoryOpWildcard,
                                   kCategoryOpRegex, kCategoryOpDomainSuffix};

// Checks one enabled rule of the category called `category`; `j` is the
// rule's position from 1.
Status validateRule(const std::string& category, const FileCategoryRule& rule, size_t j) {
  std::string label(TrimSpace(rule.Name));
  if (label.empty()) label = fmt::format("第 {} 条规则", j);
  std::string mode(TrimSpace(rule.ConditionMode));
  if (!IsValidCategoryConditionMode(mode)) {
    return Fail(Errorf("分类 {} 的规则 {} 条件组合无效: {}", Quote(category), Quote(label),
                       rule.ConditionMode));
  }
  if (rule.Conditions.empty()) {
    return Fail(Errorf("分类 {} 的规则 {} 至少需要一个条件", Quote(category), Quote(label)));
  }
  for (size_t k = 1; k <= rule.Conditions.size(); ++k) {
    const auto& c = rule.Conditions[k - 1];
    if (!IsValidCategoryTarget(TrimSpace(c.Target))) {
      return Fail(Errorf("分类 {} 的规则 {} 第 {} 个条件匹配目标无效: {}", Quote(category),
                         Quote(label), k, c.Target));
    }
    std::string_view op = TrimSpace(c.Operator);
    if (!IsValidCategoryOperator(op)) {
      return Fail(Errorf("分类 {} 的规则 {} 第 {} 个条件操作符无效: {}", Quote(category),
                         Quote(label), k, c.Operator));
    }
    std::string_view value = TrimSpace(c.Value);
    if (value.empty()) {
      return Fail(Errorf("分类 {} 的规则 {} 第 {} 个条件匹配值不能为空", Quote(category),
                         Quote(label), k));
    }
    if (op == kCategoryOpRegex) {
      auto re = CompileUserRegex(value, c.CaseSensitive);
      if (!re) {
        return Fail(Wrapf("分类 {} 的规则 {} 第 {} 个条件正则无效: {}", Quote(category),
                          Quote(label), k, re.error()));
      }
    }
  }
  return Ok();
}

}  // namespace

Json ToJson(const FileCategoryCondition& c) {
  Json j = Json::object();
  j["target"] = c.Target;
  j["operator"] = c.Operator;
  j["value"] = c.Value;
  j["case_sensitive"] = c.CaseSensitive;
  return j;
}

Json ToJson(const FileCategoryRule& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["enabled"] = r.Enabled;
  j["condition_mode"] = r.ConditionMode;
  j["conditions"] = ListToJson(r.Conditions);
  return j;
}

Json ToJson(const FileCategory& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["enabled"] = c.Enabled;
  j["save_path"] = c.SavePath;
  j["rules"] = ListToJson(c.Rules);
  return j;
}

void DecodeValue(const Json& j, FileCategoryCondition& c, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "FileCategoryCondition")) return;
  ReadField(j, "target", c.Target, errs);
  ReadField(j, "operator", c.Operator, errs);
  ReadField(j, "value", c.Value, errs);
  ReadField(j, "case_sensitive", c.CaseSensitive, errs);
}

void DecodeValue(const Json& j, FileCategoryRule& r, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "FileCategoryRule")) return;
  ReadField(j, "id", r.ID, errs);
  ReadField(j, "name", r.Name, errs);
  ReadField(j, "enabled", r.Enabled, errs);
  ReadField(j, "condition_mode", r.ConditionMode, errs);
  ReadField(j, "conditions", r.Conditions, errs);
}

void DecodeValue(const Json& j, FileCategory& c, DecodeErrors& errs, std::string_view key) {
  if (!ExpectObject(j, errs, key, "FileCategory")) return;
  ReadField(j, "id", c.ID, errs);
  ReadField(j, "name", c.Name, errs);
  ReadField(j, "enabled", c.Enabled, errs);
  ReadField(j, "save_path", c.SavePath, errs);
  ReadField(j, "rules", c.Rules, errs);
}

bool IsValidCategoryTarget(std::string_view target) {
  return std::find(kCategoryTargets.begin(), kCategoryTargets.end(), target) != kCategoryTargets.end();
}

bool IsValidCategoryOperator(std::string_view op) {
  return std::find(kCategoryOperators.begin(), kCategoryOperators.end(), op) != kCategoryOperators.end();
}

bool IsValidCategoryConditionMode(std::string_view mode) {
  return mode.empty() || mode == kConditionModeAll || mode == kConditionModeAny;
}

Status ValidateFileCategories(std::span<const FileCategory> categories) {
  std::vector<std::string_view> seen_ids;
  for (size_t i = 1; i <= categories.size(); ++i) {
    const auto& cat = categories[i - 1];
    std::string_view id = TrimSpace(cat.ID);
    if (id.empty()) return Fail(Errorf("第 {} 个分类 ID 不能为空", i));
    if (std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end()) {
      return Fail(Errorf("分类 ID {} 重复", Quote(id)));
    }
    seen_ids.push_back(id);
    std::string name(TrimSpace(cat.Name));
    if (name.empty()) return Fail(Errorf("第 {} 个分类名称不能为空", i));
    std::string_view save_path = TrimSpace(cat.SavePath);
    // A disabled category may keep any folder until it is switched on.
    if (cat.Enabled && !save_path.empty() && save_path.front() != '/') {
      return Fail(Errorf("分类 {} 的默认目录必须是绝对路径", Quote(name)));
    }
    for (size_t j = 1; j <= cat.Rules.size(); ++j) {
      const auto& rule = cat.Rules[j - 1];
      if (!rule.Enabled) continue;
      if (auto st = validateRule(name, rule, j); !st) return st;
    }
  }
  return Ok();
}

}  // namespace qorv::config
