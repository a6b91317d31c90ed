#include "manager/numbered_names.h"

#include "config/bt_list_helpers.h"
#include "manager/task_create_options.h"

namespace qorv::manager {

namespace {
// The number n of a case-folded "folder/stem (n)ext" and the fold of the
// path it numbers ("folder/stemext"); 0 when the path is no numbered name.
std::pair<int, std::string> numberOf(const std::string& folded_path) {
  const size_t slash = folded_path.rfind('/');
  const size_t element_at = slash == std::string::npos ? 0 : slash + 1;
  auto [stem, ext] = splitStemExtension(std::string_view(folded_path).substr(element_at));
  if (stem.size() < 4 || stem.back() != ')') return {0, {}};
  const size_t open = stem.rfind(" (");
  // At least one digit, and none of the leading zeros a number never has.
  if (open == std::string::npos || open + 3 > stem.size() - 1 || stem[open + 2] == '0') return {0, {}};
  int n = 0;
  for (size_t i = open + 2; i + 1 < stem.size(); ++i) {
    const char c = stem[i];
    if (c < '0' || c > '9' || n > NumberedPath::kMaxNumber) return {0, {}};
    n = n * 10 + (c - '0');
  }
  if (n > NumberedPath::kMaxNumber) return {0, {}};
  return {n, folded_path.substr(0, element_at) + stem.substr(0, open) + ext};
}
}  // namespace

std::string NumberedNames::Choose(const std::string& wanted, const Held& by_task, const Held& on_disk,
                                  const Clock& clock) {
  if (!by_task(wanted) && !on_disk(wanted)) return wanted;
  const NumberedPath names(wanted);
  Numbers& numbers = names_[config::foldLowerUnicode(wanted)];
  // Below `next` only these numbers may be free: the lowest free one is
  // the rule's answer.
  for (auto it = numbers.recheck.begin(); it != numbers.recheck.end();) {
    std::string candidate = names.At(*it);
    if (by_task(candidate)) {
      it = numbers.recheck.erase(it);  // held by a task again: told when it goes
      continue;
    }
    if (!on_disk(candidate)) {
      numbers.recheck.erase(it);  // the new task holds it
      names.LogRename(candidate);
      return candidate;
    }
    ++it;
  }
  for (int n = numbers.next; n <= NumberedPath::kMaxNumber; ++n) {
    std::string candidate = names.At(n);
    if (by_task(candidate)) continue;
    if (on_disk(candidate)) {
      numbers.recheck.insert(n);
      continue;
    }
    numbers.next = n + 1;
    names.LogRename(candidate);
    return candidate;
  }
  numbers.next = NumberedPath::kMaxNumber + 1;
  return names.Fallback(clock);
}

void NumberedNames::Freed(const std::string& folded_path) {
  if (names_.empty()) return;
  auto [n, base] = numberOf(folded_path);
  if (n == 0) return;
  auto it = names_.find(base);
  if (it != names_.end() && n < it->second.next) it->second.recheck.insert(n);
}

}  // namespace qorv::manager
