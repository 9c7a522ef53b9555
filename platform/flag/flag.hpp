#pragma once
// Command-line flags in the conventional syntax: one or two leading dashes;
// switches given bare or as -name=true / -name=false; text flags take their
// value after "=" or as the next argument. Parsing stops at the first argument
// that is not a flag ("--" ends the flags and is consumed).

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace flag {

class FlagSet {
  public:
    explicit FlagSet(std::string program) : program_(std::move(program)) {}
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;

    // The returned pointers stay valid as long as the set lives.
    bool* Bool(const std::string& name, bool def, const std::string& usage);
    std::string* String(const std::string& name, const std::string& def, const std::string& usage);

    enum class Outcome {
        Ok,
        Help,   // -h or -help: the usage was written
        Error,  // the message and the usage were written
    };
    // args excludes the program name. Messages and the usage go to `diag`.
    Outcome Parse(const std::vector<std::string>& args, std::ostream& diag);
    // Parse with standard error as `diag`, ending the process with status 0
    // after Help and 2 after Error.
    void ParseOrExit(const std::vector<std::string>& args);

    // "Usage of <program>:" and every flag, sorted by name, with its kind,
    // help text and non-empty default.
    void PrintUsage(std::ostream& out) const;
    // Whether the command line named the flag (with any value, its default included).
    bool Given(const std::string& name) const;
    // The arguments after the flags.
    const std::vector<std::string>& Args() const { return rest_; }

  private:
    struct Flag {
        std::string name;
        std::string usage;
        bool isBool = false;
        bool given = false;
        std::string defText;
        std::unique_ptr<bool> boolValue;
        std::unique_ptr<std::string> textValue;
    };
    Flag* find(const std::string& name);
    // Returns the message of a failure, or empty; sets help on -h/-help.
    std::string parseOne(const std::vector<std::string>& args, size_t& i, bool& stop, bool& help);

    std::string program_;
    std::vector<std::unique_ptr<Flag>> flags_;
    std::vector<std::string> rest_;
};

}  // namespace flag
