#pragma once
// A program a test runs beside itself (the site, the stand-in Discord, nginx), on
// exec::Start.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/errors/errors.hpp"
#include "platform/exec/exec.hpp"

namespace velmora::testing {

// How long a test waits for a program it started to do what it must (come up, log a
// line, end): a bound against hanging only, long because a loaded machine stretches
// every step.
inline constexpr std::chrono::seconds kPatience{60};

// Its standard output and error go into one file. When the handle goes, a program
// still running is killed with its process group, and reaped.
class Process {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts argv[0] with exactly `env` as its environment, in `dir`, its output into
    // `output` (emptied first, so that no reader sees a previous run's output), and
    // `extraFiles` as its descriptors 3, 4, ...
    errors::Status Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::filesystem::path& dir, const std::filesystem::path& output,
                         const std::vector<int>& extraFiles = {});

    // -1 before the start.
    pid_t Pid() const { return proc_.Pid(); }
    bool Exited() { return proc_.Exited(); }
    // The exit status (128 + the signal after one) once it has ended within `limit`;
    // -1 when it has not.
    int WaitExit(Clock::duration limit);
    // Sends `sig` to the program; false once it has ended.
    bool Signal(int sig) { return proc_.Signal(sig).has_value(); }
    // Sends `sig`, waits up to `grace`, then kills its group; the exit status as WaitExit.
    int Stop(Clock::duration grace, int sig = SIGTERM);

    std::string Output() const;
    // True once `text` shows in the output within `limit` (false at once when the
    // program ends without it).
    bool WaitFor(const std::string& text, Clock::duration limit);

  private:
    exec::Process proc_;
    std::filesystem::path output_;
};

}  // namespace velmora::testing
