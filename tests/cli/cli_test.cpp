// The command line of the real velmora binary: mode selection, exit statuses,
// standard-error lines and the documentation modes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/exec/exec.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What one run left behind. The status keeps its -1 when the run itself failed, which matches none
// of the statuses 0, 1 and 2 expected below.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A configuration that -checkenv accepts as it stands; tests copy it and then erase or change
// single entries. The two keys are 38 and 37 bytes long, above the 32-byte minimum the program
// enforces, so shortening them would break every test that starts from a valid configuration. The
// secret values contain the fragments that the masking test searches for in the output.
const std::map<std::string, std::string> kComplete = {{"ZORVAUTH_SECRET_KEY", "secret-value-secret-value-secret-value"},
                                                      {"ZORVAUTH_TRUSTED_HOST", "https://velmora.example"},
                                                      {"DISCORD_CLIENT_ID", "client"},
                                                      {"DISCORD_CLIENT_SECRET", "client-secret-value"},
                                                      {"DISCORD_REDIRECT_PATH", "auth/callback"},
                                                      {"DB_USER", "user"},
                                                      {"DB_PASSWORD", "password-value"},
                                                      {"DB_HOST", "127.0.0.1"},
                                                      {"DB_NAME", "velmora"},
                                                      {"OAUTH_PRIVATE_KEY", "oauth-key-value-oauth-key-value-oauth"}};

// A file that cannot be opened gives an empty string rather than an error, so it shows up as a
// failed match in the caller.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Outcome runVelmora(const fs::path& dir, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
    exec::Command cmd;
    cmd.Path = VELMORA_BIN;
    cmd.Args = args;
    cmd.Dir = dir.string();
    // Engages the optional even when `env` is empty, so that the loop has a list to fill and the
    // child is given an explicit environment instead of an unset one.
    cmd.Env.emplace();
    for (const auto& [k, v] : env) cmd.Env->push_back(k + "=" + v);
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(30));
    auto done = exec::Run(ctx, cmd);
    cancel();
    // Reached when the run produced no exit status to report, as opposed to the binary exiting
    // with a failure, which is an ordinary Outcome. ADD_FAILURE does not stop the test, so the
    // caller goes on with the default Outcome.
    if (!done) {
        ADD_FAILURE() << "velmora: " << done.error().Message();
        return {};
    }
    return {done->ExitStatus, done->Stdout, done->Stderr};
}

// GoogleTest builds a new fixture for each test, so env files written by one test are not seen
// through another's dir_. Within a test they stay between runs, and the order of writeEnvFile and
// run calls therefore matters: a .env written early is picked up by the later runs that use the
// default file.
class Cli : public ::testing::Test {
  protected:
    // Runs the binary in dir_ with exactly `env` as its environment; bounded to 30 seconds.
    Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        return runVelmora(dir_, args, env);
    }

    // Replaces a file of the same name; an empty map leaves an empty file. Values are written
    // without quoting, so they must be plain text on one line. The stream closes on return, which
    // puts the contents on disk before the next run reads them.
    void writeEnvFile(const std::string& name, const std::map<std::string, std::string>& vars) {
        std::ofstream out(dir_ / name);
        for (const auto& [k, v] : vars) out << k << "=" << v << "\n";
    }

    // Must stay declared before dir_, which is initialized from it.
    velmora::testing::TempDir tmp_{"velmora_cli"};
    fs::path dir_ = tmp_.path();
};

// Pins the three exit statuses of flag handling: 0 for help, 2 for a flag that cannot be parsed,
// and 1 for flags that parse but contradict each other. All of it goes to standard error, so
// standard output must stay empty.
TEST_F(Cli, FlagParsingOutcomes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        // Only the start is compared, because the usage text follows in the help and parse-error
        // cases.
        std::string errStart;
    };
    // The rows also cover precedence and spelling: help wins over a migration flag, one and two
    // dashes are both accepted, a switch may carry "=true", and a migration conflict is reported
    // even when -envdoc is present.
    const Case cases[] = {
        {{"-h"}, 0, "Usage of "},
        {{"--help", "-migrate-up"}, 0, "Usage of "},
        {{"-unknown"}, 2, "flag provided but not defined: -unknown\nUsage of "},
        {{"-envdoc=maybe"}, 2, "invalid boolean value \"maybe\" for -envdoc: parse error\nUsage of "},
        {{"-genenv"}, 2, "flag needs an argument: -genenv\nUsage of "},
        {{"-migrate-up", "-reset-db"},
         1,
         "Error parsing flags: cannot use multiple migration commands simultaneously\n"},
        {{"-migrate-status", "--migrate-dry-run=true", "-envdoc"},
         1,
         "Error parsing flags: cannot use multiple migration commands simultaneously\n"},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(o.status, c.status) << label << o.err;
        EXPECT_THAT(o.err, StartsWith(c.errStart)) << label;
        EXPECT_EQ(o.out, "") << label;
    }
    auto help = run({"-h"});
    EXPECT_THAT(
        help.err,
        HasSubstr("  -envfile string\n    \tSpecify a .env file to use for the configuration (default \".env\")\n"));
    EXPECT_THAT(help.err,
                HasSubstr("  -reset-db\n    \t\u26A0\uFE0F  DESTRUCTIVE: Drop and recreate all tables (dev only)\n"));
    EXPECT_THAT(help.err, HasSubstr("  -checkenv\n    \tCheck the configuration"));
    EXPECT_THAT(help.err, HasSubstr("  -version\n    \tPrint the version and the commit it was built from\n"));
    // The conflict is found before any configuration is read: no .env needed.
    EXPECT_FALSE(fs::exists(dir_ / ".env"));
}

// Runs with an empty environment in an empty directory, so the documentation cannot depend on any
// setting being present. The extra -migrate-up shows that -envdoc wins over a database command.
TEST_F(Cli, EnvDocWorksFromAnyDirectoryWithoutEnvFile) {
    auto o = run({"-envdoc", "-migrate-up"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    std::vector<std::string> headings;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
        // The suffix " Configuration" is 14 characters long, so the size check drops a line that
        // holds nothing but the suffix. The headings are compared as a vector, which fixes their
        // order as well as their names.
        if (line.size() > 14 && line.ends_with(" Configuration")) headings.push_back(line);
    }
    EXPECT_EQ(headings, (std::vector<std::string>{"Trelk Configuration", "ZORV Configuration", "ZORVAuth Configuration",
                                                  "DB Configuration", "Discord Configuration", "OAuth Configuration"}));
    // Whole lines with their padding and line end, so a change to the column alignment or to a
    // setting's description has to be made here too.
    for (const char* line : {"  DB_USER                 # Database user (required)\n",
                             "  ZORV_HOST                 # IP address or host name the server listens on (default: "
                             "127.0.0.1)\n",
                             "  OAUTH_PRIVATE_KEY    # Key that signs the OAuth state, 32 bytes or more: openssl rand "
                             "-base64 48 (required)\n"}) {
        EXPECT_THAT(o.out, HasSubstr(line));
    }
    EXPECT_THAT(o.out, HasSubstr("(default: true)"));
    EXPECT_THAT(o.out, HasSubstr("(default: 1440)"));

    // With a .env file its values do not show in the plain documentation.
    writeEnvFile(".env", kComplete);
    auto withFile = run({"-envdoc"});
    EXPECT_EQ(withFile.status, 0);
    EXPECT_EQ(withFile.out, o.out);
}

TEST_F(Cli, ShowEnvMasksSecretsAndNeedsOnlyTheEnvFileItIsGiven) {
    // The default .env is optional: every setting may come from the environment.
    auto noFile = run({"-showenv"}, kComplete);
    EXPECT_EQ(noFile.status, 0) << noFile.err;
    EXPECT_EQ(noFile.err, "");
    // The trailing space marks the end of the value, so a longer value that merely starts with
    // "user" would not match.
    EXPECT_THAT(noFile.out, HasSubstr("  DB_USER=user "));
    EXPECT_THAT(noFile.out, HasSubstr("  DB_PASSWORD=******** "));
    // A file named by -envfile must be there; every setting is still shown.
    auto missing = run({"-showenv", "-envfile", ".env"}, kComplete);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "dotenv.Load: open .env: No such file or directory\n");
    // The missing file is an error, yet the listing is still printed from the process environment;
    // the status and the output are separate promises.
    EXPECT_THAT(missing.out, HasSubstr("  DB_USER=user "));

    // The password now comes from the file alone while DB_USER is in both places. The masked
    // password line below thus shows that the file was read, and "user" instead of "file-user"
    // shows which source has priority.
    auto other = kComplete;
    other.erase("DB_PASSWORD");
    writeEnvFile("custom.env", {{"DB_PASSWORD", "file-password-value"}, {"DB_USER", "file-user"}});
    auto shown = run({"-showenv", "-envfile", "custom.env"}, other);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("  DB_USER=user "));  // the process environment wins
    EXPECT_THAT(shown.out, HasSubstr("  DB_PASSWORD=******** "));
    EXPECT_THAT(shown.out, HasSubstr("  DB_PORT=5432 "));
    EXPECT_THAT(shown.out, HasSubstr("  ZORVAUTH_TRUSTED_HOST=https://velmora.example "));
    // Fragments are enough here: "password-value" is also part of "file-password-value", so the
    // value from the file is covered by the same search.
    for (const char* secret : {"secret-value", "client-secret-value", "password-value", "oauth-key-value"}) {
        EXPECT_THAT(shown.out, ::testing::Not(HasSubstr(secret)));
    }

    // -envdoc with -showenv shows values too, even without a .env file.
    auto both = run({"-envdoc", "-showenv"}, {{"DB_HOST", "db.example"}});
    // Succeeds although required settings are missing: together with -envdoc the values are only
    // displayed, whereas -showenv alone exits with 1 when it finds problems.
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_THAT(both.out, HasSubstr("  DB_HOST=db.example "));
}

TEST_F(Cli, CheckEnvAndShowEnvReportEveryErrorAtOnce) {
    // An empty file satisfies the default .env, so every value in this first run comes from the
    // environment.
    writeEnvFile(".env", {});
    auto ok = run({"-checkenv"}, kComplete);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "configuration OK\n");
    EXPECT_EQ(ok.err, "");

    // Two required variables missing; invalid ones in different components, one of them
    // after a missing variable of its own component, two in one component (the second
    // shows once the first is set aside), one whose error names its field rather than its
    // variable; a number and a switch that cannot be read (serving takes their defaults);
    // and no file where -envfile points. They are listed in the order of the documentation.
    auto broken = kComplete;
    broken.erase("DB_USER");
    broken.erase("OAUTH_PRIVATE_KEY");
    broken["DB_BACKUP_RETENTION"] = "0";
    broken["LOG_LEVEL"] = "loud";
    broken["LOG_OUTPUT"] = "sideways";
    broken["ZORV_PORT"] = "80a";
    broken["ZORV_GZIP"] = "maybe";
    broken["ZORV_WRITE_TIMEOUT"] = "";  // empty: the default, without a word
    // Eight problems: the missing file, the two erased variables and five of the six changed ones,
    // as the empty ZORV_WRITE_TIMEOUT adds none. The file comes first, then the components in
    // heading order, which is why OAUTH_PRIVATE_KEY is last although it is erased second.
    // Reordering the components in the program means reordering this list.
    const std::vector<std::string> problems = {
        "dotenv.Load: open missing.env: No such file or directory",
        "LOG_LEVEL: invalid: LogLevel: Invalid log level specified.",
        "LOG_OUTPUT: invalid: Invalid LOG_OUTPUT: sideways",
        "ZORV_PORT: invalid: \"80a\" is not a whole number from 1 to 65535; the default 3000 is used instead",
        "ZORV_GZIP: invalid: \"maybe\" is not true or false (or yes, no, on, off, 1, 0, ...); the default false is "
        "used instead",
        "DB_USER: required, not set",
        "DB_BACKUP_RETENTION: invalid: DB_BACKUP_RETENTION must be at least 1",
        "OAUTH_PRIVATE_KEY: required, not set",
    };
    // getline drops the line ends and yields no empty element after the last one, so text of eight
    // terminated lines becomes exactly eight elements.
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    auto check = run({"-checkenv", "-envfile", "missing.env"}, broken);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "");
    // Compares order and count as well as text, so one additional or repeated message fails the
    // check.
    EXPECT_THAT(lines(check.err), ::testing::ElementsAreArray(problems)) << check.err;

    auto shown = run({"-showenv", "-envfile", "missing.env"}, broken);
    EXPECT_EQ(shown.status, 1);
    // -showenv must give the same report as -checkenv on standard error. On standard output it
    // repeats each setting's problem at the end of that setting's line, without the variable name,
    // since the line already begins with it.
    EXPECT_THAT(lines(shown.err), ::testing::ElementsAreArray(problems)) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("# Database user (required)  # required, not set\n"));
    EXPECT_THAT(shown.out, HasSubstr("  DB_BACKUP_RETENTION=0 "));
    EXPECT_THAT(shown.out, HasSubstr("(default: 10)  # invalid: DB_BACKUP_RETENTION must be at least 1\n"));
    EXPECT_THAT(shown.out, HasSubstr("  # invalid: Invalid LOG_OUTPUT: sideways\n"));
    EXPECT_THAT(shown.out, HasSubstr("(default: info)  # invalid: LogLevel: Invalid log level specified.\n"));
    EXPECT_THAT(shown.out, HasSubstr("  ZORV_PORT=80a "));
    EXPECT_THAT(shown.out,
                HasSubstr("  # invalid: \"80a\" is not a whole number from 1 to 65535; the default 3000 is used "
                          "instead\n"));
    EXPECT_THAT(shown.out, HasSubstr("  DB_HOST=127.0.0.1 "));
    // Every setting is listed, as with a complete configuration.
    writeEnvFile(".env", {});
    auto complete = run({"-showenv"}, kComplete);
    EXPECT_EQ(complete.status, 0);
    // Comparing line counts shows that a setting with a problem keeps its line instead of being
    // dropped or spread over several.
    EXPECT_EQ(lines(shown.out).size(), lines(complete.out).size());
    EXPECT_THAT(complete.out, ::testing::Not(HasSubstr("not set")));
    EXPECT_THAT(complete.out, ::testing::Not(HasSubstr("# invalid")));
}

// Serving loads its settings with the same functions -checkenv runs: whatever the check
// finds also stops serving, at the configuration, before it touches anything else.
TEST_F(Cli, CheckEnvFindsWhatStopsServing) {
    const std::string makeOne = " (make one with: openssl rand -base64 48)";
    // One configuration to try, described as changes to kComplete: a value sets the variable,
    // nullopt removes it. The problems must be in the order the program prints them, and the list
    // must not be empty because its first entry serves as the label and as the message expected
    // from serving.
    struct Case {
        std::map<std::string, std::optional<std::string>> change;
        std::vector<std::string> problems;
    };
    // Several values sit right at a limit: ports 0 and 65536 are one step outside 1 to 65535, and
    // a key of 31 bytes is one short of 32. The lengths in the messages are those of the values, 1
    // for "k" and 5 for "short".
    const Case cases[] = {
        {{{"ZORVAUTH_TRUSTED_HOST", std::nullopt}}, {"ZORVAUTH_TRUSTED_HOST: required, not set"}},
        {{{"ZORVAUTH_TRUSTED_HOST", "velmora.example"}},
         {"ZORVAUTH_TRUSTED_HOST: invalid: Invalid ZORVAUTH_TRUSTED_HOST: \"velmora.example\" is not an http or https "
          "address"}},
        {{{"ZORV_PORT", "70000"}}, {"ZORV_PORT: invalid: Invalid ZORV_PORT: 70000 (1 to 65535)"}},
        {{{"ZORV_PORT", "0"}}, {"ZORV_PORT: invalid: Invalid ZORV_PORT: 0 (1 to 65535)"}},
        {{{"DB_PORT", "65536"}}, {"DB_PORT: invalid: Invalid DB_PORT: 65536 (1 to 65535)"}},
        {{{"ZORV_HOST", "999.1.1.1"}},
         {"ZORV_HOST: invalid: Invalid ZORV_HOST: \"999.1.1.1\" is not an IP address or host name"}},
        {{{"DB_HOST", "999.1.1.1"}},
         {"DB_HOST: invalid: Invalid DB_HOST: \"999.1.1.1\" is not an IP address, a host name or a socket folder (a "
          "path starting with /)"}},
        {{{"DB_HOST", "run/postgresql"}},
         {"DB_HOST: invalid: Invalid DB_HOST: \"run/postgresql\" is not an IP address, a host name or a socket folder "
          "(a path starting with /)"}},
        {{{"ZORVAUTH_SECRET_KEY", "k"}},
         {"ZORVAUTH_SECRET_KEY: invalid: ZORVAUTH_SECRET_KEY must be at least 32 bytes long, not 1" + makeOne}},
        {{{"OAUTH_PRIVATE_KEY", std::string(31, 'o')}},
         {"OAUTH_PRIVATE_KEY: invalid: OAUTH_PRIVATE_KEY must be at least 32 bytes long, not 31" + makeOne}},
        {{{"DISCORD_API_URL", "not a url"}, {"DISCORD_WEB_URL", "ftp://discord.example"}},
         {"DISCORD_API_URL: invalid: Invalid DISCORD_API_URL: \"not a url\" is not an http or https address",
          "DISCORD_WEB_URL: invalid: Invalid DISCORD_WEB_URL: \"ftp://discord.example\" is not an http or https "
          "address"}},
        // One error of a component does not hide the next.
        {{{"ZORVAUTH_SSL", "true"}, {"ZORVAUTH_TRUSTED_HOST", std::nullopt}, {"ZORVAUTH_ACCESS_TOKEN_EXPIRY", "-1"}},
         {"ZORVAUTH_TRUSTED_HOST: required, not set",
          "ZORVAUTH_ACCESS_TOKEN_EXPIRY: invalid: Invalid ZORVAUTH_ACCESS_TOKEN_EXPIRY: -1 (0 to 525600)"}},
        {{{"ZORVAUTH_TRUSTED_HOST", "http://"}, {"ZORVAUTH_SECRET_KEY", "short"}},
         {"ZORVAUTH_TRUSTED_HOST: invalid: Invalid ZORVAUTH_TRUSTED_HOST: \"http://\" is not an http or https address",
          "ZORVAUTH_SECRET_KEY: invalid: ZORVAUTH_SECRET_KEY must be at least 32 bytes long, not 5" + makeOne}},
    };
    for (const auto& c : cases) {
        auto env = kComplete;
        for (const auto& [k, v] : c.change) {
            if (v) {
                env[k] = *v;
            } else {
                env.erase(k);
            }
        }
        std::string label = c.problems.front();
        auto check = run({"-checkenv"}, env);
        EXPECT_EQ(check.status, 1) << label;
        // The full expected output, one line per problem, so an unexpected extra problem fails the
        // case too.
        std::string want;
        for (const auto& p : c.problems) want += p + "\n";
        EXPECT_EQ(check.err, want) << label;
        // No arguments means serving, here with the very environment that was just checked.
        auto serve = run({}, env);
        EXPECT_EQ(serve.status, 1) << label;
        EXPECT_THAT(serve.err, StartsWith("Failed to load config: loader.LoadConfigs: failed to load config: "))
            << label;
        // Serving is only checked for the first problem, and its message lacks the prefix that
        // -checkenv adds. "ZORV_PORT: invalid: Invalid ZORV_PORT: 0 (1 to 65535)" loses the name
        // up to the first ": ", then the 9 characters of "invalid: ", leaving "Invalid ZORV_PORT:
        // 0 (1 to 65535)". A "required, not set" problem is not searched for, since serving words
        // it differently ("Envar not set: ...").
        std::string first = c.problems.front().substr(c.problems.front().find(": ") + 2);
        if (first.starts_with("invalid: ")) {
            EXPECT_THAT(serve.err, HasSubstr(first.substr(9))) << label;
        }
    }
}

// Needs no configuration, and -version wins over the migration flag given with it.
TEST_F(Cli, VersionNamesTheCommit) {
    auto o = run({"-version", "-migrate-up"});
    EXPECT_EQ(o.status, 0) << o.err;
    // regex_match must cover the whole output, so nothing may precede or follow the line. The
    // commit is 12 to 40 hex digits with an optional "-dirty", or the word "unknown" alone.
    EXPECT_TRUE(
        std::regex_match(o.out, std::regex(R"(velmora \d+\.\d+\.\d+ \(commit ([0-9a-f]{12,40}(-dirty)?|unknown)\)\n)")))
        << o.out;
    EXPECT_EQ(o.err, "");
}

TEST_F(Cli, GenEnvWritesPrivateFileWithCurrentValues) {
    auto env = kComplete;
    env["ZORV_PORT"] = "4000";
    auto o = run({"-genenv", "generated.env"}, env);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    fs::path file = dir_ / "generated.env";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. The file holds secrets in plain
    // text, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    std::string text = slurp(file);
    EXPECT_THAT(text, StartsWith("# Environment Configuration\n# Generated by tolvane\n"));
    // The leading line end anchors each match to the start of a line: a setting that was given
    // must appear uncommented, while the untouched ZORV_HOST is written as a comment showing its
    // default.
    EXPECT_THAT(text, HasSubstr("\nDB_PASSWORD=password-value\n"));
    EXPECT_THAT(text, HasSubstr("\nZORV_PORT=4000\n"));
    EXPECT_THAT(text, HasSubstr("\n# ZORV_HOST=127.0.0.1\n"));

    // The generated file is a valid .env file for every other mode.
    auto shown = run({"-showenv", "-envfile", "generated.env"});
    // Runs with an empty environment, so every required value has to come back out of the
    // generated file.
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("  ZORV_PORT=4000 "));

    // Missing parent directories are not created; the command fails instead.
    auto denied = run({"-genenv", "no/such/dir/x.env"});
    EXPECT_EQ(denied.status, 1);
    EXPECT_THAT(denied.err, StartsWith("Error generating env file: failed to create env file: "));
}

TEST_F(Cli, ModeSelectionAndFailures) {
    // Nothing listens on port 1, so every mode that needs the database fails
    // at its set-up, whichever way the mode itself is implemented.
    auto env = kComplete;
    env["DB_PORT"] = "1";
    env["DB_STARTUP_WAIT"] = "0";  // serving gives up at once instead of waiting for it
    writeEnvFile(".env", env);
    auto noUser = env;
    noUser.erase("DB_USER");
    // The runs below pass no environment, so DB_USER is truly absent when this file is chosen.
    writeEnvFile("nouser.env", noUser);

    // -genenv "" counts as not given: the settings are loaded, and fail.
    auto o = run({"-genenv", "", "-envfile", "nouser.env"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Failed to load config: loader.LoadConfigs: failed to load config: db: Envar not set: DB_USER\n");

    // Each row reads the .env written above. Two of them add a flag that is not a command,
    // -no-backup or -htmxlog, which must not change the outcome.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-migrate-dry-run", "-no-backup"}, {"-reset-db"}, {"-migrate-status", "-htmxlog"}}) {
        auto db = run(args);
        std::string label = ::testing::PrintToString(args);
        EXPECT_EQ(db.status, 1) << label;
        EXPECT_THAT(db.err, StartsWith("Error setting up database: ")) << label;
        // Exactly one line end, so the error is not followed by usage text or a second message.
        EXPECT_EQ(std::count(db.err.begin(), db.err.end(), '\n'), 1) << label << db.err;
    }

    // -migrate-create wins over the database commands.
    auto create = run({"-migrate-create", "add_things", "-migrate-up"});
    EXPECT_THAT(create.err, ::testing::Not(HasSubstr("Error setting up database")));
    if (create.status != 0) {
        EXPECT_THAT(create.err, StartsWith("Error creating migration: "));
    }

    // Serving: a start-up failure is one line on standard error and status 1.
    auto serve = run({});
    EXPECT_EQ(serve.status, 1);
    EXPECT_EQ(std::count(serve.err.begin(), serve.err.end(), '\n'), 1) << serve.err;
}

}  // namespace
