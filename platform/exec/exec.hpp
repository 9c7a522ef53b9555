#pragma once
// Running other programs: lookup on the search path, an argument vector (never a
// shell string), an extended environment, captured output, and a context that
// stops the program (and what it started) when it ends. Run waits for the end;
// Start leaves a long-running program running under a handle.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace exec {

// The executable `name` in the ':'-separated `searchPath` (PATH when absent); a
// name with a '/' is checked as given. Fails with "executable file not found".
errors::Result<std::string> LookPath(std::string_view name, const std::optional<std::string>& searchPath = {});

struct Command {
    std::string Path;               // the program; argv[0]
    std::vector<std::string> Args;  // argv[1...]
    // "NAME=value" entries added to the process environment, replacing the same names.
    std::vector<std::string> ExtraEnv;
    // When set, the whole environment instead of the process's (ExtraEnv still applies).
    std::optional<std::vector<std::string>> Env;
    std::string Dir;              // working directory; ours when empty
    bool CombinedOutput = false;  // standard error into Stdout as well
    // The program's standard input; /dev/null when absent.
    std::optional<std::string> Stdin;
    // Start only: standard output and error both into this file, emptied first. When
    // empty they go into one pipe that Process::ReadLine reads (a program that writes
    // more than the pipe holds waits until it is read).
    std::string OutputFile;
    // Run only: the program and whatever it starts end with this process, however it
    // ends (SIGKILL included), not only with ctx. A small watcher in the program's process
    // group kills the group once our end of a pipe closes.
    bool EndWithUs = false;
    // Open descriptors the program inherits as its descriptors 3, 4, ... in this order (a
    // listening socket handed over the way a service manager does). Each stays ours as well.
    std::vector<int> ExtraFiles;
};

// How a program ended.
struct Exit {
    int ExitStatus = -1;  // -1 when ended by a signal
    int Signal = 0;
    bool Success() const { return ExitStatus == 0; }
    // The exit status, or 128 + the signal as a shell reports it.
    int Code() const { return ExitStatus >= 0 ? ExitStatus : 128 + Signal; }
    // "exit status 2" or "signal 9".
    std::string Describe() const;
};

struct Finished : Exit {
    std::string Stdout;
    std::string Stderr;
};

// Runs the command to its end with standard input from cmd.Stdin. The program gets
// a process group of its own; when ctx ends first the whole group is killed and the
// context's error is returned. Output beyond 4 MiB per stream is dropped.
errors::Result<Finished> Run(const context::Context& ctx, const Command& cmd);

// A program started by Start. It leads a process group of its own. Once it has
// ended, whatever it left running in that group is killed as it is reaped, and a
// handle that goes while the program runs kills the whole group and reaps it, so
// that no zombie and no stray child outlives the handle. One thread at a time.
class Process {
  public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // The program's process id (and group id); -1 for an empty handle.
    pid_t Pid() const { return pid_; }
    // True once the program has ended; never blocks.
    bool Exited();
    // How it ended, once it has; nothing before.
    std::optional<Exit> Status() const { return exit_; }
    // Waits for the end. When ctx ends first, fails with the context's error and
    // leaves the program running.
    errors::Result<Exit> Wait(const context::Context& ctx);
    // Sends `sig` to the program alone; fails once it has ended.
    errors::Status Signal(int sig);
    // Sends `sig` and waits up to `grace` for the end, then kills the whole group.
    errors::Result<Exit> Stop(std::chrono::milliseconds grace, int sig = SIGTERM);
    // The next line of the output (without its line end) when it goes into a pipe;
    // the last piece without a line end at the end of output; then fails. Fails with
    // the context's error when ctx ends first.
    errors::Result<std::string> ReadLine(const context::Context& ctx);

  private:
    friend errors::Result<Process> Start(const Command& cmd);
    void release();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int output_ = -1;  // the read end of the output pipe
    std::string pending_;
    std::optional<Exit> exit_;
};

// Starts the command and returns at once. Fails when it cannot be started (no such
// program or working directory, an output file that cannot be made).
errors::Result<Process> Start(const Command& cmd);

}  // namespace exec
