// fake_discord: the stand-in Discord as a process, for end-to-end tests and offline runs.
//
//   fake_discord -listen 127.0.0.1:0 -client-id ID -client-secret SECRET [-redirect-uri URL] [-prompt]
//
// Prints its base URL ("http://127.0.0.1:PORT") as the first line of standard output
// and serves until SIGINT or SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "tests/fakes/discord/fake_discord.hpp"

namespace {

int signalPipe[2] = {-1, -1};

// Whichever thread the signal lands on, the main thread hears of it through the pipe.
void onSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = write(signalPipe[1], &c, 1);
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "fake_discord: %s\nusage: fake_discord -listen 127.0.0.1:0 -client-id ID -client-secret SECRET "
                 "[-redirect-uri URL] [-prompt]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fakediscord::Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::optional<std::string> value;
        if (name.starts_with("--")) name.remove_prefix(1);
        if (!name.starts_with("-")) return usage("unexpected argument");
        name.remove_prefix(1);
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        }
        if (name == "prompt") {
            opt.prompt = !value || *value == "true" || *value == "1";
            continue;
        }
        if (!value) {
            if (i + 1 >= argc) return usage("flag needs a value");
            value = argv[++i];
        }
        if (name == "listen") {
            opt.listen = *value;
        } else if (name == "client-id") {
            opt.clientID = *value;
        } else if (name == "client-secret") {
            opt.clientSecret = *value;
        } else if (name == "redirect-uri") {
            opt.redirectURI = *value;
        } else {
            return usage("unknown flag");
        }
    }
    if (opt.clientID.empty() || opt.clientSecret.empty()) return usage("-client-id and -client-secret are required");

    if (pipe(signalPipe) != 0) {
        std::perror("fake_discord: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    auto server = fakediscord::Server::Start(opt);
    if (!server) {
        std::fprintf(stderr, "fake_discord: %s\n", server.error().Message().c_str());
        return 1;
    }
    std::cout << (*server)->URL() << std::endl;

    char c;
    while (read(signalPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    (*server)->Stop();
    return 0;
}
