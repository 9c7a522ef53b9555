#pragma once
// Running other programs: lookup on the search path, an argument vector (never a
// shell string), an extended environment, captured output, and a context that
// stops the program (and what it started) when it ends.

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
};

struct Finished {
    int ExitStatus = -1;  // -1 when ended by a signal
    int Signal = 0;
    std::string Stdout;
    std::string Stderr;
    bool Success() const { return ExitStatus == 0; }
    // "exit status 2" or "signal 9".
    std::string Describe() const;
};

// Runs the command to its end with standard input from cmd.Stdin. The program gets
// a process group of its own; when ctx ends first the whole group is killed and the
// context's error is returned. Output beyond 4 MiB per stream is dropped.
errors::Result<Finished> Run(const context::Context& ctx, const Command& cmd);

}  // namespace exec
