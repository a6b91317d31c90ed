/*
 * Registers callable methods and finds them by name or by hash; both maps hold plain pointers to
 * heap entries owned by the vector, so its growth does not invalidate them.
 */
#include "ui/binding_table.h"

#include "ui/fnv1a.h"

namespace qorv::ui {

Status BindingTable::Add(std::string qualified_name, bool privileged, BindingInvoker invoke) {
  const uint32_t id = Fnv1a32(qualified_name);
  // Both checks run before anything is stored, so a refused method leaves the table as it was.
  if (by_name_.contains(qualified_name)) return Fail(Errorf("binding {} is registered twice", qualified_name));
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    return Fail(Errorf("binding {} has the id {} of {}", qualified_name, id, it->second->qualified_name));
  }
  auto entry = std::make_unique<BindingEntry>();
  entry->qualified_name = std::move(qualified_name);
  entry->id = id;
  entry->privileged = privileged;
  entry->invoke = std::move(invoke);
  // The key is read from the entry because the parameter was moved from above.
  by_name_.emplace(entry->qualified_name, entry.get());
  by_id_.emplace(id, entry.get());
  entries_.push_back(std::move(entry));
  return Ok();
}

const BindingEntry* BindingTable::FindByName(std::string_view qualified_name) const {
  auto it = by_name_.find(std::string(qualified_name));
  return it == by_name_.end() ? nullptr : it->second;
}

const BindingEntry* BindingTable::FindById(uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

}  // namespace qorv::ui
