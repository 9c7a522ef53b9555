// Command lines (arguments separated by NUL bytes) against flags of both kinds,
// as the program defines them.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flag/flag.hpp"
#include "tests/support/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzzing::Text(data, size);
    std::vector<std::string> args;
    while (!in.empty()) args.emplace_back(fuzzing::NextPart(in));
    flag::FlagSet fs("velmora");
    fs.Bool("envdoc", false, "Print all environment variables");
    fs.Bool("migrate-up", false, "Run pending database migrations");
    fs.String("envfile", ".env", "Specify a .env file");
    fs.String("genenv", "", "Generate a .env file");
    std::ostringstream diag;
    auto outcome = fs.Parse(args, diag);
    if (outcome == flag::FlagSet::Outcome::Ok) {
        if (fs.Args().size() > args.size()) std::abort();
    } else if (diag.str().empty()) {
        std::abort();  // help and errors always say something
    }
    return 0;
}
