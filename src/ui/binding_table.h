#pragma once
// BindingTable: every method the page may call, each under its qualified
// name and its numeric id (fnv1a.h). Filled once at start-up by the code
// generated from src/ui/bindings.json, then only read, from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorv::ui {

// Runs one call: `args` is the call's JSON array of positional arguments.
// Gives the result's JSON form, or the method's error. May throw; the
// bridge turns that into the panic answer.
using BindingInvoker = std::function<Result<Json>(const Json& args)>;

struct BindingEntry {
  std::string qualified_name;  // "qorv.App.GetTasks", "Window.Close"
  uint32_t id = 0;             // Fnv1a32(qualified_name)
  // Reads, writes or opens a local path or erases data: only sessions
  // whose carrier authenticated the page may call it.
  bool privileged = false;
  BindingInvoker invoke;
};

class BindingTable {
 public:
  BindingTable() = default;
  BindingTable(BindingTable&&) = default;
  BindingTable& operator=(BindingTable&&) = default;

  // Adds a method; its id is computed from the name. Fails when the name
  // or the id is taken (two names whose hashes collide cannot both be
  // addressed by id).
  Status Add(std::string qualified_name, bool privileged, BindingInvoker invoke);

  // Null when nothing answers to the name or the id.
  const BindingEntry* FindByName(std::string_view qualified_name) const;
  const BindingEntry* FindById(uint32_t id) const;
  size_t size() const { return entries_.size(); }
  // In the order of Add.
  const std::vector<std::unique_ptr<BindingEntry>>& Entries() const { return entries_; }

 private:
  std::vector<std::unique_ptr<BindingEntry>> entries_;
  std::unordered_map<std::string, const BindingEntry*> by_name_;
  std::unordered_map<uint32_t, const BindingEntry*> by_id_;
};

}  // namespace qorv::ui
