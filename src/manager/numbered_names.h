#pragma once
// NumberedNames: the free path of a new task in constant time however many
// tasks of one name came before. The rule is ensureUniquePathWith's (the
// path itself when free, else the first free "stem (n)ext" for n in
// 1..9998, else the clock's fallback), and the path chosen is always the
// one that rule gives; what this keeps is where the search of each name
// may start.
//
// Per case fold of a wanted path it keeps `next`: every number below it is
// held by a task in the registry, except the numbers in `recheck`. A
// number held by a task stays held until the registry removes that task,
// and it tells (Freed); a file system entry can go at any time, so a
// number found taken by a file alone, or freed by a removed task, is
// checked again by every later search of that name before the search goes
// on from `next`. Adds of one name whose earlier numbers are all tasks'
// cost one check each, not one per task before them.
//
// Not synchronised: the task registry uses it under its lock only
// (TaskRegistry::InsertNew), and the path chosen must be given to a task
// inserted under the same hold of that lock.

#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace qorv::manager {

class NumberedNames {
 public:
  // Whether something holds a path: a task (exactly or by case fold), or a
  // file system entry of any kind.
  using Held = std::function<bool(const std::string& path)>;

  // The path for a new task that wants `wanted`; logs a rename like
  // ensureUniquePathWith.
  std::string Choose(const std::string& wanted, const Held& by_task, const Held& on_disk, const Clock& clock);
  // A task with this case-folded path is gone: if it held a numbered name,
  // that number is checked again by the next search of its name.
  void Freed(const std::string& folded_path);

 private:
  struct Numbers {
    int next = 1;
    std::set<int> recheck;
  };
  std::unordered_map<std::string, Numbers> names_;  // case fold of the wanted path → its numbers
};

}  // namespace qorv::manager
