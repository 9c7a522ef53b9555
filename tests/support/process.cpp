/*
 * Runs a child program through the exec layer and watches it through the file its output goes to.
 * Start comes first: it records the path that Output, and through it WaitFor, reads afresh on each
 * look. The waiting calls fold a failed wait into -1.
 */
#include "tests/support/process.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::testing {

errors::Status Process::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const std::filesystem::path& dir, const std::filesystem::path& output,
                              const std::vector<int>& extraFiles) {
    if (argv.empty()) return errors::Fail(errors::New("start: no program"));
    exec::Command c;
    c.Path = argv[0];
    c.Args.assign(argv.begin() + 1, argv.end());
    // Engages the optional even when env is empty, so an empty map is still passed on as an
    // environment.
    c.Env.emplace();
    for (const auto& [k, v] : env) c.Env->push_back(k + "=" + v);
    c.Dir = dir.string();
    c.OutputFile = output.string();
    c.ExtraFiles = extraFiles;
    output_ = output;
    auto started = exec::Start(c);
    if (!started) return errors::Fail(started.error());
    proc_ = std::move(*started);
    return {};
}

int Process::WaitExit(Clock::duration limit) {
    context::ScopedCancel scope(context::WithTimeout(context::Background(), limit));
    auto exit = proc_.Wait(scope.ctx());
    return exit ? exit->Code() : -1;
}

int Process::Stop(Clock::duration grace, int sig) {
    auto exit = proc_.Stop(std::chrono::duration_cast<std::chrono::milliseconds>(grace), sig);
    return exit ? exit->Code() : -1;
}

std::string Process::Output() const {
    std::ifstream in(output_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Process::WaitFor(const std::string& text, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Output().find(text) == std::string::npos) {
        // The text may have arrived between the last read and the exit or deadline, so the file is
        // read once more before giving up.
        if (Exited() || Clock::now() > deadline) return Output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace velmora::testing
