#include "manager/launch_at_login.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/quote.h"

namespace qorv::manager {
namespace {

// The characters the Desktop Entry rules reserve in an Exec argument; an
// argument holding one must be quoted.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";
// Inside double quotes these still need a backslash.
constexpr std::string_view kExecQuotedEscapes = "\"`$\\";

constexpr mode_t kAutostartDirMode = 0755;
constexpr mode_t kEntryMode = 0644;

Result<std::string> readProcSelfExe() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink /proc/self/exe"));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(Error::New("readlink /proc/self/exe: path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Status checkWritable(std::string_view arg) {
  for (size_t i = 0; i < arg.size();) {
    bool valid = true;
    char32_t r = DecodeRune(arg, i, &valid);
    if (!valid) return Fail(Errorf("路径不是有效的 UTF-8 文本，无法写入自启动文件: {}", Quote(arg)));
    if (r < 0x20 || r == 0x7f) return Fail(Errorf("路径含有换行或控制字符，无法写入自启动文件: {}", Quote(arg)));
  }
  return Ok();
}

}  // namespace

LaunchEnvironment SystemLaunchEnvironment() {
  LaunchEnvironment env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = ::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.executable = [getenv = env.getenv]() -> Result<std::string> {
    if (auto image = getenv("APPIMAGE"); image && !image->empty()) return *image;
    return readProcSelfExe();
  };
  return env;
}

LaunchAtLogin::LaunchAtLogin(LaunchEnvironment env) : env_(std::move(env)) {}

Status LaunchAtLogin::Apply(bool enabled) const {
  auto options = ResolveOptions();
  if (!options) return Fail(options.error());
  return enabled ? Enable(*options) : Disable(*options);
}

Result<LaunchOptions> LaunchAtLogin::ResolveOptions() const {
  auto exe = env_.executable();
  if (exe && exe->empty()) exe = Fail(Error::New("empty path"));
  if (exe) exe = AbsPath(*exe);
  if (!exe) return Fail(Wrapf("解析当前可执行文件路径失败: {}", exe.error()));
  return LaunchOptions{std::string(kLaunchAtLoginLabel), *exe, {std::string(kAutostartSwitch)}};
}

Result<std::string> LaunchAtLogin::EntryPath(const LaunchOptions& options) const {
  std::string config;
  // A relative XDG_CONFIG_HOME is invalid and ignored by the base
  // directory rules.
  if (auto xdg = env_.getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    config = *xdg;
  } else {
    auto home = env_.getenv("HOME");
    if (!home || home->empty() || (*home)[0] != '/') {
      return Fail(Wrapf("获取用户配置目录失败: {}", Error::New("HOME is not set to an absolute path")));
    }
    config = JoinPath(*home, ".config");
  }
  return JoinPath(JoinPath(config, "autostart"), options.label + ".desktop");
}

Status LaunchAtLogin::Enable(const LaunchOptions& options) const {
  auto path = EntryPath(options);
  if (!path) return Fail(path.error());
  // Built before anything touches the disk, so a refused path leaves
  // neither a folder nor a file behind.
  auto text = BuildAutostartEntry(options);
  if (!text) return Fail(Wrapf("写入自启动文件失败: {}", text.error()));
  if (auto st = MakeDirs(DirName(*path), kAutostartDirMode); !st) {
    return Fail(Wrapf("创建自启动目录失败: {}", st.error()));
  }
  if (auto st = WriteFileAtomic(*path, *text, kEntryMode); !st) {
    return Fail(Wrapf("写入自启动文件失败: {}", st.error()));
  }
  return Ok();
}

Status LaunchAtLogin::Disable(const LaunchOptions& options) const {
  auto path = EntryPath(options);
  if (!path) return Fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrapf("删除自启动文件失败: {}", Error::FromErrno(errno, "remove " + *path)));
  }
  return Ok();
}

Result<std::string> QuoteExecArgument(std::string_view arg) {
  if (auto st = checkWritable(arg); !st) return Fail(st.error());
  bool quote = arg.empty() || arg.find_first_of(kExecReserved) != std::string_view::npos;
  std::string exec;  // the argument as the Exec command line holds it
  if (quote) exec += '"';
  for (char c : arg) {
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (quote && kExecQuotedEscapes.find(c) != std::string_view::npos) exec += '\\';
    exec += c;
  }
  if (quote) exec += '"';
  // The key file reads `\\` as one backslash before the command line is
  // split, so every backslash is written twice.
  std::string value;
  for (char c : exec) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

Result<std::string> BuildAutostartEntry(const LaunchOptions& options) {
  std::string exec;
  auto program = QuoteExecArgument(options.executable);
  if (!program) return Fail(program.error());
  exec += *program;
  for (const auto& arg : options.arguments) {
    auto quoted = QuoteExecArgument(arg);
    if (!quoted) return Fail(quoted.error());
    exec += ' ';
    exec += *quoted;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Qorv\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
}

}  // namespace qorv::manager
