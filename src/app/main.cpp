// Qorv's entry point: scans the command line and takes the chosen road.
#include <cstdio>
#include <string_view>

namespace {
constexpr const char* kUsage =
    "Usage: qorv [--cli] [--autostart] [--debug] [--debug-takeover-filter-rules]\n"
    "\n"
    "  --cli    run headless, driven over the aria2 JSON-RPC interface\n";
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::fputs(kUsage, stderr);
  std::fputs("qorv: no road is available in this build yet\n", stderr);
  return 2;
}
