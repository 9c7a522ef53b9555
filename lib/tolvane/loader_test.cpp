#include "lib/tolvane/loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Binary mode keeps the bytes as given, so line lengths and expected texts match exactly. The
// stream closes on return, which makes the content complete for the next reader. The parent folder
// must already exist, because opening a stream creates no folders.
void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Returns the whole file unaltered. A file that can't be opened gives an empty string rather than
// a failure, so a comparison against expected text is what exposes it.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using velmora::testing::TempDir;

// A component with fixed answers, so that a test can choose the name, group, path and settings
// function separately, including empty ones that registration must refuse.
class Integration : public tolvane::ConfigIntegration {
  public:
    Integration(std::string name, std::string group, std::string path, tolvane::ConfigFunc fn = nullptr)
        : name_(std::move(name)), group_(std::move(group)), path_(std::move(path)), fn_(std::move(fn)) {
        // Without a given function, loading succeeds and yields the integration's own name, which
        // a test can look up later. The name is copied into the lambda instead of capturing this,
        // because many tests pass a temporary Integration whose function is called after the
        // object is gone.
        if (!fn_) fn_ = [n = name_]() -> errors::Result<tolvane::Loaded> { return tolvane::Loaded{n}; };
    }
    std::string Name() const override { return name_; }
    std::string GroupName() const override { return group_; }
    std::string PackagePath() const override { return path_; }
    // The return type needs its namespace: inside the class the plain name ConfigFunc means this
    // method and hides the type.
    tolvane::ConfigFunc ConfigFunc() const override { return fn_; }

  private:
    std::string name_, group_, path_;
    tolvane::ConfigFunc fn_;
};

// Sets environment variables for the length of a test. A null value means the variable must be
// absent, which differs from being set to an empty string. Construct it before ParseEnvVars, or
// the loader records the values from before.
struct ScopedEnv {
    ScopedEnv(std::vector<std::pair<std::string, const char*>> vars) : vars_(std::move(vars)) {
        for (auto& [k, v] : vars_) {
            if (v) {
                ::setenv(k.c_str(), v, 1);
            } else {
                ::unsetenv(k.c_str());
            }
        }
    }
    // Leaves the listed names unset, whatever they held before construction, so list only names
    // that nothing else in the process relies on.
    ~ScopedEnv() {
        for (auto& [k, v] : vars_) ::unsetenv(k.c_str());
    }
    // The values are borrowed pointers; string literals suit them. Only the names are needed again
    // at destruction.
    std::vector<std::pair<std::string, const char*>> vars_;
};

TEST(EnvComment, Grammar) {
    struct Case {
        std::string text;
        bool ok;
        std::string name, description, def;
        bool required;
    };
    // The markers are cut out wherever they stand and only the ends are trimmed, so the gap around
    // a removed marker stays: "one (default: 1) two (default: 2)" becomes "one  two" with two
    // spaces. The first default wins, yet both are removed. "(required, see docs)" still counts as
    // required, and a default may hold colons, as the URL does, since the name ends at the first
    // colon. An empty description is accepted.
    const Case cases[] = {
        {"ENV NAME: text (required) (default: x)", true, "NAME", "text", "x", true},
        {"ENV NAME: text (default: x) (required)", true, "NAME", "text", "x", true},
        {"ENV  DB_PORT : Database port (default:5432)", true, "DB_PORT", "Database port", "5432", false},
        {"ENV A: (required, see docs) the (default:  a b ) rest", true, "A", "the  rest", "a b", true},
        {"ENV A: one (default: 1) two (default: 2)", true, "A", "one  two", "1", false},
        {"ENV A: url (default: https://x.test:8080/p)", true, "A", "url", "https://x.test:8080/p", false},
        {"ENV A:", true, "A", "", "", false},
        {"ENV NAME without colon", false, "", "", "", false},
    };
    for (const auto& c : cases) {
        auto v = tolvane::ParseEnvComment(c.text);
        // Must stop the test on a mismatch, because the lines below read either the error or the
        // value, and only one of them exists.
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(v.error().Message(), "missing colon separator");
            continue;
        }
        EXPECT_EQ(v->Name, c.name) << c.text;
        EXPECT_EQ(v->Description, c.description) << c.text;
        EXPECT_EQ(v->Default, c.def) << c.text;
        EXPECT_EQ(v->Required, c.required) << c.text;
    }
}

// Covers which comments in a source file count and which files of a folder are read. One folder
// holds all the variants, so a single list of names shows both what was taken and what was left
// out.
TEST(EnvComment, PlacementInSourceFiles) {
    TempDir dir;
    // First has a comment above and one behind it, and the one above is used; Second shows that a
    // trailing comment counts when it is alone. The comment without a colon costs only its own
    // field: the fields after it are still read. A lower-case marker, a block comment and a
    // comment on a method document nothing.
    writeFile(dir.path() / "b_config.hpp",
              "struct Config {\n"
              "    // ENV FIRST: above wins (required)\n"
              "    int First;  // ENV IGNORED: trailing loses\n"
              "    int Second;  // ENV SECOND: trailing counts (default: 2)\n"
              "    /* ENV BLOCK: block comments are ignored */\n"
              "    int Block;\n"
              "    // ENV NOCOLON missing colon\n"
              "    int NoColon;\n"
              "    // env lower: not a marker\n"
              "    int Lower;\n"
              "    // ENV SPACE_AFTER_COLON:text\n"
              "    int Tight;\n"
              "    int Method() const;  // ENV METHOD: not a field\n"
              "};\n");
    writeFile(dir.path() / "a_other.cpp", "struct A {\n    // ENV FROM_A: first file (default: a)\n    int a;\n};\n");
    writeFile(dir.path() / "c_config_test.cpp", "struct T {\n    // ENV FROM_TEST: skipped\n    int t;\n};\n");
    writeFile(dir.path() / "d_notes.txt", "struct T {\n    // ENV FROM_TXT: skipped\n    int t;\n};\n");
    // The struct is never closed, so the file can't be parsed. Within a folder it is passed over,
    // but parsing it directly is an error, as checked at the end of this test.
    writeFile(dir.path() / "e_broken.hpp", "struct B {\n    // ENV BROKEN: skipped\n    int b;\n");
    fs::create_directory(dir.path() / "sub");
    writeFile(dir.path() / "sub" / "x.hpp", "struct X {\n    // ENV FROM_SUB: skipped\n    int x;\n};\n");

    auto vars = tolvane::ParseConfigPackage(dir.path().string());
    ASSERT_TRUE(vars) << vars.error().Message();
    std::vector<std::string> names;
    for (const auto& v : *vars) names.push_back(v.Name);
    // The order is by file name and then by declaration: a_other.cpp comes before b_config.hpp
    // although it was written later. The indexed checks below rely on this, with 1 for FIRST, 2
    // for SECOND and 3 for SPACE_AFTER_COLON.
    EXPECT_EQ(names, (std::vector<std::string>{"FROM_A", "FIRST", "SECOND", "SPACE_AFTER_COLON"}));
    EXPECT_TRUE((*vars)[1].Required);
    EXPECT_EQ((*vars)[1].Description, "above wins");
    EXPECT_EQ((*vars)[2].Default, "2");
    EXPECT_EQ((*vars)[3].Description, "text");

    // Reading and parsing failures carry different prefixes, so a caller can tell a missing file
    // from a malformed one.
    auto unreadable = tolvane::ParseConfigFile((dir.path() / "missing.hpp").string());
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error().Message(), ::testing::StartsWith("failed to read file: "));
    auto broken = tolvane::ParseConfigFile((dir.path() / "e_broken.hpp").string());
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("failed to parse file: "));
}

TEST(ConfigLoader, RegistrationFailures) {
    TempDir dir;
    tolvane::ConfigLoader loader;
    struct Case {
        Integration integration;
        std::string message;
    };
    // One loader takes these cases in turn, so the path list checked afterwards shows what the
    // refusals left behind. Only the last case has a usable path, and it fails on its empty name.
    const Case cases[] = {
        {Integration("a", "A", ""), "package path cannot be empty"},
        {Integration("a", "A", (dir.path() / "nope").string()),
         "package path does not exist: " + (dir.path() / "nope").string()},
        {Integration("", "A", dir.path().string()), "config name cannot be empty"},
    };
    for (const auto& c : cases) {
        auto st = loader.RegisterIntegration(c.integration);
        ASSERT_FALSE(st) << c.message;
        EXPECT_EQ(st.error().Message(), c.message);
    }
    // A refused path registers nothing; a refused name comes after its path was added.
    EXPECT_EQ(loader.PackagePaths(), std::vector<std::string>{dir.path().string()});
    // The function is checked before the name: with both an empty name and a null function, the
    // message is about the function.
    EXPECT_EQ(loader.AddConfigFunc("x", nullptr).error().Message(), "config function cannot be nil");
    EXPECT_EQ(loader.AddConfigFunc("", nullptr).error().Message(), "config function cannot be nil");

    // A list stops at its first refusal.
    tolvane::ConfigLoader listed;
    // There is no rollback: the path of the first entry stays registered after the second is
    // refused.
    auto st = listed.RegisterIntegrations({std::make_shared<Integration>("a", "A", dir.path().string()),
                                           std::make_shared<Integration>("b", "B", ""),
                                           std::make_shared<Integration>("c", "C", dir.path().string())});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "package path cannot be empty");
    EXPECT_EQ(listed.PackagePaths(), std::vector<std::string>{dir.path().string()});
}

TEST(ConfigLoader, EmbeddedSourcesStandInForAMissingOrOlderFolder) {
    TempDir dir;
    const std::string embeddedText = "struct C {\n    // ENV FROM_BUILD: as built (default: 1)\n    int c;\n};\n";
    // EmbeddedFile and EmbeddedPackage hold views, not copies, so the text, this array and the
    // path strings below must outlive the loaders that use them.
    const tolvane::EmbeddedFile files[] = {{"config.hpp", embeddedText}};
    fs::path gone = dir.path() / "gone", live = dir.path() / "live";
    fs::create_directories(live);
    writeFile(live / "config.hpp", "struct C {\n    // ENV FROM_TREE: edited (default: 2)\n    int c;\n};\n");
    // Named strings are needed here because a package keeps only a view of its path; the temporary
    // returned by string() would be gone after the statement.
    const std::string gonePath = gone.string(), livePath = live.string();
    const tolvane::EmbeddedPackage packages[] = {{gonePath, files}, {livePath, files}};
    // Builds a new loader for each build time, so nothing carries over between the two runs. The
    // embedded sources go in before registration, since otherwise the missing folder would be
    // refused as a path that does not exist.
    auto names = [&](fs::file_time_type builtAt) {
        tolvane::ConfigLoader loader;
        loader.UseEmbeddedSources(packages, builtAt);
        EXPECT_TRUE(loader.RegisterIntegration(Integration("g", "Gone", gone.string())));
        EXPECT_TRUE(loader.RegisterIntegration(Integration("l", "Live", live.string())));
        EXPECT_TRUE(loader.ParseEnvVars());
        std::vector<std::string> out;
        for (const auto& v : loader.EnvVars()) out.push_back(v.Group + ":" + v.Name + "=" + v.Default);
        return out;
    };
    // The build times are derived from the file's own timestamp instead of the clock. One second
    // earlier makes the file newer than the build, so FROM_TREE is read; one second later makes it
    // older, so the compiled-in FROM_BUILD is used.
    auto edited = fs::last_write_time(live / "config.hpp");
    // A folder that is gone needs no source; one edited since the build is read live.
    EXPECT_EQ(names(edited - std::chrono::seconds(1)),
              (std::vector<std::string>{"Gone:FROM_BUILD=1", "Live:FROM_TREE=2"}));
    EXPECT_EQ(names(edited + std::chrono::seconds(1)),
              (std::vector<std::string>{"Gone:FROM_BUILD=1", "Live:FROM_BUILD=1"}));
}

TEST(ConfigLoader, CheckConfigsReportsEveryErrorAndRestoresTheEnvironment) {
    TempDir dir;
    writeFile(dir.path() / "config.hpp",
              "struct C {\n"
              "    // ENV CK_NAME: a name (required)\n    int a;\n"
              "    // ENV CK_KEY: a key (required)\n    int b;\n"
              "    // ENV CK_MODE: a mode (default: fast)\n    int c;\n"
              "    // ENV CK_SIZE: a size (default: 1)\n    int d;\n"
              "};\n");
    // CK_NAME is missing, CK_KEY is valid, and CK_MODE and CK_SIZE hold values the settings
    // function rejects. A single run of that function could report only the first of these errors.
    ScopedEnv env({{"CK_NAME", nullptr}, {"CK_KEY", "k"}, {"CK_MODE", "odd"}, {"CK_SIZE", "0"}});
    // Stops at its first error, as the components' settings functions do.
    auto fn = []() -> errors::Result<tolvane::Loaded> {
        // Turns an unset variable into an empty string, because building a std::string from a null
        // pointer is undefined.
        auto get = [](const char* n) { return std::string(std::getenv(n) ? std::getenv(n) : ""); };
        if (get("CK_NAME").empty()) return errors::Fail(errors::New("Envar not set: CK_NAME"));
        if (!get("CK_MODE").empty() && get("CK_MODE") != "fast") {
            return errors::Fail(errors::New("Invalid CK_MODE value: " + get("CK_MODE")));
        }
        if (get("CK_SIZE") == "0") return errors::Fail(errors::New("CK_SIZE must be at least 1"));
        return tolvane::Loaded{1};
    };
    // Its error names no variable, so there is nothing to set aside before another run: it must be
    // reported once and must not loop.
    auto unnamed = []() -> errors::Result<tolvane::Loaded> { return errors::Fail(errors::New("no variable named")); };
    tolvane::ConfigLoader loader;
    ASSERT_TRUE(loader.RegisterIntegration(Integration("ck", "CK", dir.path().string(), fn)));
    ASSERT_TRUE(loader.AddConfigFunc("other", unnamed));
    ASSERT_TRUE(loader.ParseEnvVars());
    std::vector<std::string> found;
    for (const auto& p : loader.CheckConfigs()) found.push_back(p.Variable + "|" + p.Message + "|" + p.Config);
    // The missing CK_NAME comes first, without an integration. It then gets a placeholder, so ck
    // fails on CK_MODE=odd; with the default fast it fails on CK_SIZE=0; with the default 1 it
    // succeeds. The function other follows because settings functions are kept in a map ordered by
    // name.
    EXPECT_EQ(found, (std::vector<std::string>{
                         "CK_NAME|required, not set|", "CK_MODE|invalid: Invalid CK_MODE value: odd|ck",
                         "CK_SIZE|invalid: CK_SIZE must be at least 1|ck", "|invalid: no variable named|other"}));
    // The placeholder must be removed again, not left as an empty value, hence the check for null.
    EXPECT_EQ(std::getenv("CK_NAME"), nullptr);
    EXPECT_STREQ(std::getenv("CK_MODE"), "odd");
    EXPECT_STREQ(std::getenv("CK_SIZE"), "0");

    std::ostringstream out;
    ASSERT_TRUE(loader.PrintEnvVars(out, true, loader.CheckConfigs()));
    // The widest entry, CK_MODE=odd, has 11 characters, so the 8 of CK_NAME= are padded by 3 and
    // followed by the usual two spaces. The problem text comes after the description and doesn't
    // affect the alignment.
    EXPECT_THAT(out.str(), HasSubstr("  CK_NAME=     # a name (required)  # required, not set\n"));
    EXPECT_THAT(out.str(), HasSubstr("  CK_KEY=k     # a key (required)\n"));
    EXPECT_THAT(out.str(),
                HasSubstr("  CK_MODE=odd  # a mode (default: fast)  # invalid: Invalid CK_MODE value: odd\n"));
}

TEST(ConfigLoader, ParseAndLoadFailuresAreLabelled) {
    TempDir dir;
    writeFile(dir.path() / "file.hpp", "struct A {};\n");
    tolvane::ConfigLoader loader;
    // A path to a regular file passes registration because it exists; it fails only when
    // ParseEnvVars tries to list it as a folder. The message then names the package path ahead of
    // the inner cause.
    ASSERT_TRUE(loader.AddPackagePath((dir.path() / "file.hpp").string()));
    auto st = loader.ParseEnvVars();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                ::testing::StartsWith("failed to parse package: " + (dir.path() / "file.hpp").string() +
                                      ": failed to glob package files: "));

    tolvane::ConfigLoader failing;
    ASSERT_TRUE(failing.RegisterIntegration(Integration("ok", "OK", dir.path().string())));
    ASSERT_TRUE(failing.RegisterIntegration(Integration(
        "bad", "Bad", dir.path().string(),
        []() -> errors::Result<tolvane::Loaded> { return errors::Fail(errors::New("Envar not set: X")); })));
    st = failing.LoadConfigs();
    ASSERT_FALSE(st);
    // The label holds the name the function was registered under, which tells an operator which
    // component failed.
    EXPECT_EQ(st.error().Message(), "failed to load config: bad: Envar not set: X");

    tolvane::ConfigLoader fine;
    ASSERT_TRUE(fine.RegisterIntegration(Integration("ok", "OK", dir.path().string())));
    ASSERT_TRUE(fine.LoadConfigs());
    ASSERT_NE(fine.LoadedConfig("ok"), nullptr);
    // The cast must name the exact stored type, here the std::string from the default settings
    // function; any other type would throw.
    EXPECT_EQ(std::any_cast<std::string>(*fine.LoadedConfig("ok")), "ok");
    EXPECT_EQ(fine.LoadedConfig("bad"), nullptr);
}

// Two packages: one with an 8- and a 12-byte name, one without a group name.
class Documented : public ::testing::Test {
  protected:
    // Registers both packages but leaves ParseEnvVars to each test, because the environment has to
    // be arranged before the current values are taken.
    void SetUp() override {
        fs::create_directory(dir_.path() / "first");
        fs::create_directory(dir_.path() / "second");
        writeFile(dir_.path() / "first" / "config.hpp",
                  "struct Config {\n"
                  "    // ENV EIGHT_CH: Eight bytes (required)\n"
                  "    std::string a;\n"
                  "    // ENV TWELVE_BYTES: Twelve bytes (default: 12)\n"
                  "    int b;\n"
                  "    // ENV NO_DEFAULT: Nothing\n"
                  "    int c;\n"
                  "};\n");
        writeFile(dir_.path() / "second" / "config.hpp",
                  "struct Config {\n"
                  "    // ENV SECRET_KEY: Signing key (required)\n"
                  "    std::string k;\n"
                  "};\n");
        ASSERT_TRUE(loader_.RegisterIntegration(Integration("first", "First", (dir_.path() / "first").string())));
        // The empty group name is deliberate: its variables are expected under the heading "Other
        // Configuration".
        ASSERT_TRUE(loader_.RegisterIntegration(Integration("second", "", (dir_.path() / "second").string())));
        loader_.AddSecret("SECRET_KEY");
    }
    TempDir dir_;
    tolvane::ConfigLoader loader_;
};

TEST_F(Documented, PrintBeforeParseFailsAndPrintsNothing) {
    std::ostringstream out;
    auto st = loader_.PrintEnvVars(out, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no environment variables loaded (did you call Load()?)");
    // The check comes before any output, so a failed call leaves no partial heading in the stream.
    EXPECT_EQ(out.str(), "");
}

TEST_F(Documented, PrintAlignsPerGroup) {
    ScopedEnv env({{"EIGHT_CH", nullptr}, {"TWELVE_BYTES", nullptr}, {"NO_DEFAULT", nullptr}, {"SECRET_KEY", nullptr}});
    ASSERT_TRUE(loader_.ParseEnvVars());
    std::ostringstream out;
    ASSERT_TRUE(loader_.PrintEnvVars(out, false));
    // Each group has its own column width. In the first, TWELVE_BYTES has 12 characters, so
    // EIGHT_CH gets 4 of padding plus two spaces; in the second, SECRET_KEY is the longest and
    // gets just the two.
    EXPECT_EQ(out.str(),
              "\n"
              "First Configuration\n"
              "===================\n"
              "\n"
              "  EIGHT_CH      # Eight bytes (required)\n"
              "  TWELVE_BYTES  # Twelve bytes (default: 12)\n"
              "  NO_DEFAULT    # Nothing\n"
              "\n"
              "Other Configuration\n"
              "===================\n"
              "\n"
              "  SECRET_KEY  # Signing key (required)\n"
              "\n");
}

TEST_F(Documented, PrintWithValuesShowsDefaultsAndMasksSecrets) {
    ScopedEnv env(
        {{"EIGHT_CH", "value"}, {"TWELVE_BYTES", nullptr}, {"NO_DEFAULT", nullptr}, {"SECRET_KEY", "s3cr3t"}});
    ASSERT_TRUE(loader_.ParseEnvVars());
    std::ostringstream out;
    ASSERT_TRUE(loader_.PrintEnvVars(out, true));
    // The width now covers name, equals sign and value: TWELVE_BYTES=12 has 15 characters and
    // EIGHT_CH=value 14, so the latter gets one extra space. The unset TWELVE_BYTES shows its
    // default. The mask has eight characters where the value has six, so it doesn't give away the
    // length.
    EXPECT_EQ(out.str(),
              "\n"
              "First Configuration\n"
              "===================\n"
              "\n"
              "  EIGHT_CH=value   # Eight bytes (required)\n"
              "  TWELVE_BYTES=12  # Twelve bytes (default: 12)\n"
              "  NO_DEFAULT=      # Nothing\n"
              "\n"
              "Other Configuration\n"
              "===================\n"
              "\n"
              "  SECRET_KEY=********  # Signing key (required)\n"
              "\n");
    EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("s3cr3t")));
}

TEST_F(Documented, GenerateEnvFileLayoutKeepsUntrackedLines) {
    ScopedEnv env(
        {{"EIGHT_CH", nullptr}, {"TWELVE_BYTES", nullptr}, {"NO_DEFAULT", "set value"}, {"SECRET_KEY", "s3cr3t"}});
    ASSERT_TRUE(loader_.ParseEnvVars());
    fs::path file = dir_.path() / "existing.env";
    // Mixes the kinds of line an existing file can hold: plain comments, a variable the loader
    // manages, foreign assignments, text that is no assignment, and a commented-out assignment.
    writeFile(file,
              "# a comment that is dropped\n"
              "EIGHT_CH=old value dropped\n"
              "  CUSTOM = \"quoted\" # kept as written \n"
              "export OTHER=1\n"
              "not a variable line\n"
              "#COMMENTED=out\n");
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(loader_.GenerateEnvFile(file.string(), true));
    // Current values come from the environment, not the old file, so the unset EIGHT_CH ends up
    // empty. TWELVE_BYTES is optional with a default and is therefore written commented out. Of
    // the old lines only the two foreign assignments survive: CUSTOM loses the spaces around its
    // key and value but keeps its quotes and trailing comment. SECRET_KEY is written in full,
    // since masking applies to printing.
    EXPECT_EQ(readFile(file),
              "# Environment Configuration\n"
              "# Generated by tolvane\n"
              "#\n"
              "# Variables marked as (required) must be set\n"
              "# Variables with defaults can be left commented out to use the default value\n"
              "\n"
              "# First Configuration\n"
              "####################\n"
              "# Eight bytes (required)\n"
              "EIGHT_CH=\n"
              "\n"
              "# Twelve bytes (default: 12)\n"
              "# TWELVE_BYTES=12\n"
              "\n"
              "# Nothing\n"
              "NO_DEFAULT=set value\n"
              "\n"
              "\n"
              "# Other Configuration\n"
              "####################\n"
              "# Signing key (required)\n"
              "SECRET_KEY=s3cr3t\n"
              "\n"
              "\n"
              "# Untracked Variables\n"
              "# These variables were in the original file but are not managed by tolvane\n"
              "########################################################################\n"
              "\n"
              "CUSTOM=\"quoted\" # kept as written\n"
              "export OTHER=1\n");
    // The struct keyword is required, because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644) << "an existing file keeps its mode";

    // Without current values every assignment takes its default; a default that
    // is not required stays commented out even when the variable is set.
    fs::path fresh = dir_.path() / "fresh.env";
    ASSERT_TRUE(loader_.GenerateEnvFile(fresh.string(), false));
    std::string text = readFile(fresh);
    // The newlines on both sides prove that the line is neither commented out nor followed by a
    // value, although both variables are set in the environment.
    EXPECT_THAT(text, HasSubstr("\nNO_DEFAULT=\n"));
    EXPECT_THAT(text, HasSubstr("\nSECRET_KEY=\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Untracked")));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600) << "a new file holds secrets";
}

TEST_F(Documented, LongLinesMakeTheExistingFileUnreadable) {
    ASSERT_TRUE(loader_.ParseEnvVars());
    // The two lengths sit on either side of the reader's limit: 65535 bytes is the longest line
    // accepted and 65536 the first refused.
    for (size_t length : {65535u, 65536u}) {
        fs::path file = dir_.path() / ("long" + std::to_string(length) + ".env");
        // The prefix LONG= takes 5 bytes, so subtracting 5 makes the whole line, without its
        // newline, exactly the wanted length.
        writeFile(file, "KEEP=1\nLONG=" + std::string(length - 5, 'x') + "\n");
        ASSERT_TRUE(loader_.GenerateEnvFile(file.string(), false));
        std::string text = readFile(file);
        if (length < 65536) {
            EXPECT_THAT(text, HasSubstr("\nKEEP=1\nLONG=xxx")) << length;
        } else {
            // One oversized line makes the whole old file count as unread, so even the short KEEP
            // line is not carried over, while generation itself still succeeds.
            EXPECT_THAT(text, ::testing::Not(HasSubstr("Untracked"))) << length;
        }
    }
    // Missing parent folders are not created; the call fails, and the next check pins the prefix
    // of its message.
    EXPECT_FALSE(loader_.GenerateEnvFile((dir_.path() / "no" / "such" / "dir.env").string(), false));
    EXPECT_THAT(loader_.GenerateEnvFile((dir_.path() / "no" / "x.env").string(), false).error().Message(),
                ::testing::StartsWith("failed to create env file: "));
}

}  // namespace
