#include "platform/exec/exec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace exec {

namespace {

constexpr std::size_t kMaxOutput = 4 << 20;

bool isExecutableFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string envName(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

errors::Result<std::string> LookPath(std::string_view name, const std::optional<std::string>& searchPath) {
    if (name.empty()) return errors::Fail(errors::New("exec: empty program name"));
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (isExecutableFile(p)) return p;
        return errors::Fail(errors::New(fmt::format("exec: \"{}\": not an executable file", name)));
    }
    std::string path;
    if (searchPath) {
        path = *searchPath;
    } else if (const char* env = std::getenv("PATH")) {
        path = env;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";  // an empty entry is the working directory
        std::string candidate = dir + "/" + std::string(name);
        if (isExecutableFile(candidate)) return candidate;
        start = end + 1;
    }
    return errors::Fail(errors::New(fmt::format("exec: \"{}\": executable file not found in $PATH", name)));
}

std::string Finished::Describe() const {
    if (ExitStatus >= 0) return fmt::format("exit status {}", ExitStatus);
    return fmt::format("signal {}", Signal);
}

errors::Result<Finished> Run(const context::Context& ctx, const Command& cmd) {
    if (auto e = ctx.Err()) return errors::Fail(*e);

    std::vector<std::string> env;
    if (cmd.Env) {
        env = *cmd.Env;
    } else {
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    }
    for (const auto& extra : cmd.ExtraEnv) {
        auto name = envName(extra);
        std::erase_if(env, [&](const std::string& e) { return envName(e) == name; });
        env.push_back(extra);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{cmd.Path};
    args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return errors::Fail(errors::New(fmt::format("exec: pipe: {}", std::strerror(errno))));
    Fd outRead{outPipe[0]}, outWrite{outPipe[1]}, errRead, errWrite;
    if (!cmd.CombinedOutput) {
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            return errors::Fail(errors::New(fmt::format("exec: pipe: {}", std::strerror(errno))));
        }
        errRead.fd = errPipe[0];
        errWrite.fd = errPipe[1];
    }

    // Given input is handed over as a memory file, so no writer has to keep pace with the program.
    Fd input;
    if (cmd.Stdin) {
        input.fd = ::memfd_create("stdin", MFD_CLOEXEC);
        if (input.fd < 0) return errors::Fail(errors::New(fmt::format("exec: stdin: {}", std::strerror(errno))));
        for (std::size_t off = 0; off < cmd.Stdin->size();) {
            ssize_t n = ::write(input.fd, cmd.Stdin->data() + off, cmd.Stdin->size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return errors::Fail(errors::New(fmt::format("exec: stdin: {}", std::strerror(errno))));
            off += static_cast<std::size_t>(n);
        }
        ::lseek(input.fd, 0, SEEK_SET);
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    if (cmd.Stdin) {
        posix_spawn_file_actions_adddup2(&fa, input.fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, cmd.CombinedOutput ? outWrite.fd : errWrite.fd, 2);
    if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());
    // Our own signal dispositions (an ignored SIGPIPE, a blocked SIGINT) must not reach the program.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, cmd.Path.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return errors::Fail(errors::New(fmt::format("exec: start \"{}\": {}", cmd.Path, std::strerror(rc))));
    }
    outWrite.reset();
    errWrite.reset();

    Finished done;
    bool killed = false;
    auto kill = [&] {
        if (!killed) ::kill(-pid, SIGKILL);
        killed = true;
    };
    // Read both streams to their ends, watching the context.
    while (outRead.fd >= 0 || errRead.fd >= 0) {
        if (ctx.Done()) {
            kill();
            break;
        }
        pollfd fds[2];
        int n = 0;
        for (Fd* f : {&outRead, &errRead}) {
            if (f->fd >= 0) fds[n++] = pollfd{f->fd, POLLIN, 0};
        }
        int r = ::poll(fds, n, 50);
        if (r < 0 && errno != EINTR) break;
        for (int i = 0; i < n && r > 0; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Fd& f = fds[i].fd == outRead.fd ? outRead : errRead;
            std::string& into = &f == &outRead ? done.Stdout : done.Stderr;
            char buf[8192];
            ssize_t got = ::read(f.fd, buf, sizeof buf);
            if (got > 0) {
                if (into.size() < kMaxOutput) into.append(buf, std::min<std::size_t>(got, kMaxOutput - into.size()));
            } else if (got == 0 || errno != EINTR) {
                f.reset();
            }
        }
    }
    int status = 0;
    while (true) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR)
            return errors::Fail(errors::New(fmt::format("exec: wait: {}", std::strerror(errno))));
        if (ctx.Done()) kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (killed) {
        // Take down whatever the program left behind in its group.
        ::kill(-pid, SIGKILL);
        auto e = ctx.Err();
        return errors::Fail(e ? *e : errors::New("exec: stopped"));
    }
    if (WIFEXITED(status)) {
        done.ExitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        done.Signal = WTERMSIG(status);
    }
    return done;
}

}  // namespace exec
