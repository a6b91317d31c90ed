#pragma once
// Real local servers for tests: a child process started with an argument
// vector, stopped by its process id (SIGTERM, then SIGKILL) when the object
// goes away. Servers listen on 127.0.0.x with ports chosen by FreePort.

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qorv::testing {

class Subprocess {
 public:
  Subprocess() = default;
  // Starts argv[0] (searched on PATH) with the given arguments. Standard
  // output and error go to `log_path` when given, else to /dev/null.
  explicit Subprocess(std::vector<std::string> argv, std::string log_path = {},
                      std::vector<std::string> env = {});
  ~Subprocess();
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends `sig`; waits for the exit and gives the status (as waitpid).
  int Stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for the process to end and gives its exit code (-signal if killed).
  int Wait();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// A TCP port that is free on `host` and stays this process's: it lies
// below the kernel's ephemeral range (no outgoing connection takes it) and
// is reserved by an flock'ed file under /tmp for the life of the process,
// so test processes running in parallel (ctest -j) never share one. A
// port is handed out once per process.
int FreePort(const std::string& host = "127.0.0.1");
// Polls until something accepts TCP connections on host:port.
bool WaitForPort(const std::string& host, int port,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
// True when the program is on PATH.
bool HaveProgram(const std::string& name);

}  // namespace qorv::testing
