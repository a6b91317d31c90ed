#pragma once
// LaunchAtLogin: starts the program at the user's next login through an XDG
// autostart entry, `$XDG_CONFIG_HOME/autostart/<label>.desktop` (by default
// `~/.config/autostart`), whose Exec line runs this executable with
// "--autostart" (the shell then starts without a window). Turning it off
// removes the entry. The session's autostart runner reads the folder at
// login; nothing else is told, so a change takes effect at the next login.
//
// The settings application calls Apply with the new value on every save,
// before it stores the settings, and with the old value again to undo it
// when a later step of the save fails. No lock of its own: the calls run on
// the saving thread, and two concurrent saves are not serialised here (the
// entry is replaced by rename, so a reader never sees half a file).
//
// The environment (variables and the executable's path) is injected so
// tests can point it at a temporary folder; SystemLaunchEnvironment() is
// the running process's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qorv::manager {

// The entry's file name without ".desktop". An on-disk name: DO NOT CHANGE,
// or an entry written by an older build is neither found nor removed.
inline constexpr std::string_view kLaunchAtLoginLabel = "com.ondrel.qorvgo.autostart";
inline constexpr std::string_view kAutostartSwitch = "--autostart";

struct LaunchOptions {
  std::string label;
  // Absolute and cleaned.
  std::string executable;
  std::vector<std::string> arguments;
};

struct LaunchEnvironment {
  // An environment variable, or nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The running program's executable as the system reports it (may be
  // relative; it is made absolute against the working directory).
  std::function<Result<std::string>()> executable;
};

// The process's own: ::getenv, and `$APPIMAGE` when set (an AppImage runs
// from a temporary mount, so the image itself is what must start at login),
// else the target of /proc/self/exe.
LaunchEnvironment SystemLaunchEnvironment();

class LaunchAtLogin {
 public:
  explicit LaunchAtLogin(LaunchEnvironment env = SystemLaunchEnvironment());
  virtual ~LaunchAtLogin() = default;

  // Resolves the options afresh, then writes or removes the entry.
  // Errors: "解析当前可执行文件路径失败: %w", "获取用户配置目录失败: %w",
  // "创建自启动目录失败: %w", "写入自启动文件失败: %w",
  // "删除自启动文件失败: %w". A missing entry counts as removed.
  virtual Status Apply(bool enabled) const;

  Result<LaunchOptions> ResolveOptions() const;
  // `$XDG_CONFIG_HOME/autostart/<label>.desktop`; an unset, empty or
  // relative XDG_CONFIG_HOME means `$HOME/.config`.
  Result<std::string> EntryPath(const LaunchOptions& options) const;
  Status Enable(const LaunchOptions& options) const;
  Status Disable(const LaunchOptions& options) const;

 private:
  LaunchEnvironment env_;  // set at construction
};

// The entry's text, every line ended by a line feed. Fails when the
// executable or an argument cannot be written on an Exec line: a control
// character (a line feed would end the line and start a forged key) or
// bytes that are not UTF-8 (the file format is UTF-8 text).
Result<std::string> BuildAutostartEntry(const LaunchOptions& options);

// One argument of an Exec line: quoted in double quotes when it holds a
// reserved character, with `"`, `` ` ``, `$` and `\` escaped inside the
// quotes, `%` doubled (no field codes), then the key file's own escape of
// the backslash applied. Fails as BuildAutostartEntry does.
Result<std::string> QuoteExecArgument(std::string_view arg);

}  // namespace qorv::manager
