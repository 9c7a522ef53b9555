#include "platform/exec/exec.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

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

std::string Exit::Describe() const {
    if (ExitStatus >= 0) return fmt::format("exit status {}", ExitStatus);
    return fmt::format("signal {}", Signal);
}

namespace {

std::vector<std::string> environmentOf(const Command& cmd) {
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
    return env;
}

errors::Error failure(std::string_view what) {
    return errors::New(fmt::format("exec: {}: {}", what, std::strerror(errno)));
}

// Given input is handed over as a memory file, so no writer has to keep pace with the program.
errors::Status openInput(const Command& cmd, Fd& input) {
    if (!cmd.Stdin) return {};
    input.fd = ::memfd_create("stdin", MFD_CLOEXEC);
    if (input.fd < 0) return errors::Fail(failure("stdin"));
    for (std::size_t off = 0; off < cmd.Stdin->size();) {
        ssize_t n = ::write(input.fd, cmd.Stdin->data() + off, cmd.Stdin->size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return errors::Fail(failure("stdin"));
        off += static_cast<std::size_t>(n);
    }
    ::lseek(input.fd, 0, SEEK_SET);
    return {};
}

// Starts the program in a process group of its own with standard input from `in`
// (/dev/null when negative) and output and error on `out` and `err`.
errors::Result<pid_t> spawn(const Command& cmd, int in, int out, int err) {
    std::vector<std::string> env = environmentOf(cmd);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{cmd.Path};
    args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    if (in >= 0) {
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    // A descriptor already at its place only loses its close-on-exec mark.
    for (std::size_t i = 0; i < cmd.ExtraFiles.size(); ++i)
        posix_spawn_file_actions_adddup2(&fa, cmd.ExtraFiles[i], static_cast<int>(3 + i));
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
    return pid;
}

Exit exitOf(int status) {
    Exit e;
    if (WIFEXITED(status)) {
        e.ExitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.Signal = WTERMSIG(status);
    }
    return e;
}

// A process in the program's group that kills the group when the write end of its pipe
// closes: when we close it after the program's end, or when we die and the kernel closes
// it. Forked, not spawned, so that it needs no program of its own; until it exits it only
// makes async-signal-safe calls, as a child of a threaded process must.
class GroupWatcher {
  public:
    errors::Status Start(pid_t group) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return errors::Fail(failure("pipe"));
        pid_t pid = ::fork();
        if (pid < 0) {
            ::close(p[0]);
            ::close(p[1]);
            return errors::Fail(failure("fork"));
        }
        if (pid == 0) {
            ::setpgid(0, group);
            // Nothing of ours stays open in it, our output included, but the pipe's read end.
            for (int fd = 0; fd < p[0]; ++fd) ::close(fd);
            ::syscall(SYS_close_range, p[0] + 1, ~0U, 0);
            char c;
            while (::read(p[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::kill(-group, SIGKILL);
            ::_exit(0);
        }
        ::close(p[0]);
        pid_ = pid;
        write_ = p[1];
        return {};
    }
    // Ends the group (what the program left running in it) and the watcher.
    ~GroupWatcher() {
        if (write_ >= 0) ::close(write_);
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

  private:
    pid_t pid_ = -1;
    int write_ = -1;
};

}  // namespace

errors::Result<Finished> Run(const context::Context& ctx, const Command& cmd) {
    if (auto e = ctx.Err()) return errors::Fail(*e);

    int outPipe[2], errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return errors::Fail(failure("pipe"));
    Fd outRead{outPipe[0]}, outWrite{outPipe[1]}, errRead, errWrite;
    if (!cmd.CombinedOutput) {
        if (::pipe2(errPipe, O_CLOEXEC) != 0) return errors::Fail(failure("pipe"));
        errRead.fd = errPipe[0];
        errWrite.fd = errPipe[1];
    }
    Fd input;
    if (auto st = openInput(cmd, input); !st) return errors::Fail(st.error());
    auto spawned = spawn(cmd, input.fd, outWrite.fd, cmd.CombinedOutput ? outWrite.fd : errWrite.fd);
    if (!spawned) return errors::Fail(spawned.error());
    const pid_t pid = *spawned;
    outWrite.reset();
    errWrite.reset();
    // Destroyed after the program is reaped: the group then still exists while the
    // watcher is in it, so its id cannot have been given to another.
    GroupWatcher watcher;
    if (cmd.EndWithUs) {
        if (auto st = watcher.Start(pid); !st) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return errors::Fail(st.error());
        }
    }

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
        if (w < 0 && errno != EINTR) return errors::Fail(failure("wait"));
        if (ctx.Done()) kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (killed) {
        // Take down whatever the program left behind in its group.
        ::kill(-pid, SIGKILL);
        auto e = ctx.Err();
        return errors::Fail(e ? *e : errors::New("exec: stopped"));
    }
    static_cast<Exit&>(done) = exitOf(status);
    return done;
}

errors::Result<Process> Start(const Command& cmd) {
    Fd input;
    if (auto st = openInput(cmd, input); !st) return errors::Fail(st.error());
    Fd read, write;
    if (!cmd.OutputFile.empty()) {
        // Appending, so that the two streams never write over each other.
        write.fd = ::open(cmd.OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (write.fd < 0) return errors::Fail(failure(fmt::format("output \"{}\"", cmd.OutputFile)));
    } else {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return errors::Fail(failure("pipe"));
        read.fd = p[0];
        write.fd = p[1];
    }
    auto spawned = spawn(cmd, input.fd, write.fd, write.fd);
    if (!spawned) return errors::Fail(spawned.error());
    Process proc;
    proc.pid_ = *spawned;
    // Without a pidfd (an old kernel) Wait looks again every few milliseconds.
    proc.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, proc.pid_, 0));
    proc.output_ = std::exchange(read.fd, -1);
    return proc;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      output_(std::exchange(other.output_, -1)),
      pending_(std::move(other.pending_)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        output_ = std::exchange(other.output_, -1);
        pending_ = std::move(other.pending_);
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() {
    if (pid_ > 0 && !Exited()) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);  // should it have left its group
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (output_ >= 0) ::close(output_);
    pid_ = pidfd_ = output_ = -1;
    pending_.clear();
    exit_.reset();
}

bool Process::Exited() {
    if (exit_) return true;
    if (pid_ < 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) return false;
        // Reaped by someone else (SIGCHLD ignored, say): ended, how is not known.
        exit_ = Exit{};
        return true;
    }
    if (info.si_pid != pid_) return false;
    // Not reaped yet, its id cannot be taken by another process: what it left in its group goes first.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_ = exitOf(status);
    return true;
}

errors::Result<Exit> Process::Wait(const context::Context& ctx) {
    if (pid_ < 0) return errors::Fail(errors::New("exec: no program started"));
    while (!Exited()) {
        if (auto e = ctx.Err()) return errors::Fail(*e);
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            (void)::poll(&p, 1, 50);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return *exit_;
}

errors::Status Process::Signal(int sig) {
    if (pid_ < 0) return errors::Fail(errors::New("exec: no program started"));
    if (Exited()) return errors::Fail(errors::New(fmt::format("exec: signal {}: the program has ended", sig)));
    if (::kill(pid_, sig) != 0) return errors::Fail(failure(fmt::format("signal {}", sig)));
    return {};
}

errors::Result<Exit> Process::Stop(std::chrono::milliseconds grace, int sig) {
    if (pid_ < 0) return errors::Fail(errors::New("exec: no program started"));
    if (!Exited()) {
        ::kill(pid_, sig);
        context::ScopedCancel limit(context::WithTimeout(context::Background(), grace));
        if (auto ended = Wait(limit.ctx())) return *ended;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
    return Wait(context::Background());
}

errors::Result<std::string> Process::ReadLine(const context::Context& ctx) {
    while (true) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (output_ < 0) {
            if (pending_.empty()) return errors::Fail(errors::New("exec: end of output"));
            return std::exchange(pending_, {});
        }
        if (auto e = ctx.Err()) return errors::Fail(*e);
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(output_, buf, sizeof buf);
        if (n > 0) {
            pending_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(output_);
            output_ = -1;
        }
    }
}

}  // namespace exec
