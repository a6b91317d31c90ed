#!/usr/bin/env python3
"""Generates the C++ binding registry from bindings.json.

Writes <out>/ui/app_bindings_generated.cpp (AddAppBindings and
AddShellBuiltins: one registry entry per manifest entry, each with compile-time
checks that the C++ method's parameters and failure form match the manifest)
and <out>/ui/manifest_table.h (the manifest's names, ids and events as
constants, for tests that walk every entry). Ids are computed here as well,
independently of the C++ code, so a test can compare the two.
"""

import json
import re
import sys
from pathlib import Path


def fnv1a32(text):
    h = 2166136261
    for b in text.encode("utf-8"):
        h ^= b
        h = (h * 16777619) & 0xFFFFFFFF
    return h


SCALARS = {
    "string": "std::string",
    "bool": "bool",
    "int": "int32_t",
    "int64": "int64_t",
    "number": "double",
    "json": "qorv::Json",
}


def cpp_type(t, records):
    if t.startswith("?"):
        return "std::optional<%s>" % cpp_type(t[1:], records)
    if t.endswith("[]"):
        return "std::vector<%s>" % cpp_type(t[:-2], records)
    if t.startswith("record:"):
        name = t[len("record:"):]
        if name not in records:
            raise SystemExit("bindings.json: unknown record %s" % name)
        return records[name]["cpp"]
    if t in SCALARS:
        return SCALARS[t]
    raise SystemExit("bindings.json: unknown type %r" % t)


def cpp_string(s):
    return json.dumps(s, ensure_ascii=False)


def method_symbol(name):
    # "Window.Close" -> WindowClose
    return name.replace(".", "")


def check_entry(e, where):
    for key in ("name", "params", "result"):
        if key not in e:
            raise SystemExit("bindings.json: %s entry without %s: %r" % (where, key, e))
    if not re.fullmatch(r"[A-Za-z][A-Za-z0-9]*(\.[A-Za-z][A-Za-z0-9]*)?", e["name"]):
        raise SystemExit("bindings.json: bad name %r" % e["name"])


def emit_entry(out, cls, obj, qualified, e, records):
    sym = "&%s::%s" % (cls, method_symbol(e["name"]))
    params = e["params"]
    out.append("  // %s" % e.get("doc", ""))
    out.append("  static_assert(kParamCount<%s> == %d, %s);" % (
        sym, len(params), cpp_string("%s: the manifest lists %d parameters" % (qualified, len(params)))))
    for i, p in enumerate(params):
        out.append("  static_assert(std::is_same_v<ParamType<%s, %d>, %s>, %s);" % (
            sym, i, cpp_type(p["type"], records),
            cpp_string("%s: parameter %s is %s in the manifest" % (qualified, p["name"], p["type"]))))
    fails = "true" if e.get("error", False) else "false"
    out.append("  static_assert(kMethodFails<%s> == %s, %s);" % (
        sym, fails, cpp_string("%s: the manifest says error=%s" % (qualified, fails))))
    names = ", ".join(cpp_string(p["name"]) for p in params)
    privileged = "true" if e.get("privileged", False) else "false"
    out.append("  if (auto added = table.Add(%s, %s, Bind<%s>(%s, %s, {%s})); !added) return added;" % (
        cpp_string(qualified), privileged, sym, obj, cpp_string(qualified), names))


def main():
    manifest_path, out_dir = Path(sys.argv[1]), Path(sys.argv[2])
    m = json.loads(manifest_path.read_text(encoding="utf-8"))
    service = m["service"]
    records = {r["name"]: r for r in m.get("records", [])}
    methods, builtins = m["methods"], m["builtins"]
    for e in methods:
        check_entry(e, "method")
    for e in builtins:
        check_entry(e, "builtin")

    headers = sorted({r["header"] for r in records.values()})
    out = [
        "// Generated from src/ui/bindings.json by src/ui/gen_bindings.py: do not edit.",
        '#include "ui/app_bindings.h"',
        "",
        "#include <optional>",
        "#include <string>",
        "#include <type_traits>",
        "#include <vector>",
        "",
        '#include "ui/arg_codec.h"',
    ]
    out += ['#include "%s"' % h for h in headers]
    out += ["", "namespace qorv::ui {", "", "Status AddAppBindings(App& app, BindingTable& table) {"]
    for e in methods:
        emit_entry(out, "App", "app", "%s.%s" % (service, e["name"]), e, records)
    out += ["  return Ok();", "}", "", "Status AddShellBuiltins(ShellBuiltins& builtins, BindingTable& table) {"]
    for e in builtins:
        emit_entry(out, "ShellBuiltins", "builtins", e["name"], e, records)
    out += ["  return Ok();", "}", "", "}  // namespace qorv::ui", ""]

    table = [
        "// Generated from src/ui/bindings.json by src/ui/gen_bindings.py: do not edit.",
        "#pragma once",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace qorv::ui::manifest {",
        "",
        "struct Entry {",
        "  std::string_view qualified_name;",
        "  uint32_t id;  // computed by the generator",
        "  bool privileged;",
        "  int params;",
        "  bool fails;",
        "};",
        "",
        "inline constexpr Entry kMethods[] = {",
    ]
    for e in methods:
        q = "%s.%s" % (service, e["name"])
        table.append("    {%s, %du, %s, %d, %s}," % (cpp_string(q), fnv1a32(q), "true" if e.get("privileged") else "false",
                                                  len(e["params"]), "true" if e.get("error") else "false"))
    table += ["};", "", "inline constexpr Entry kBuiltins[] = {"]
    for e in builtins:
        q = e["name"]
        table.append("    {%s, %du, %s, %d, %s}," % (cpp_string(q), fnv1a32(q), "true" if e.get("privileged") else "false",
                                                  len(e["params"]), "true" if e.get("error") else "false"))
    table += ["};", "", "inline constexpr std::string_view kEventsToUi[] = {"]
    table += ["    %s," % cpp_string(n) for n in m["events_to_ui"]]
    table += ["};", "", "inline constexpr std::string_view kEventsFromUi[] = {"]
    table += ["    %s," % cpp_string(n) for n in m["events_from_ui"]]
    table += ["};", "", "}  // namespace qorv::ui::manifest", ""]

    gen = out_dir / "ui"
    gen.mkdir(parents=True, exist_ok=True)
    write_if_changed(gen / "app_bindings_generated.cpp", "\n".join(out))
    write_if_changed(gen / "manifest_table.h", "\n".join(table))


def write_if_changed(path, text):
    if path.exists() and path.read_text(encoding="utf-8") == text:
        return
    path.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
