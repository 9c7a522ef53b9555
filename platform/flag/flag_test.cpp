/*
 * Checks the flag parser through its public interface, using tables of command lines and expected
 * results. The parse helper registers the same three flags in a new set on each call, collects
 * messages in a string stream and returns everything in a plain struct, so no case sees values
 * left by another.
 */
#include "platform/flag/flag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using Outcome = flag::FlagSet::Outcome;

struct Parsed {
    Outcome outcome;
    bool on;
    bool other;
    std::string text;
    std::vector<std::string> rest;
    std::string diag;
};

// Values are copied into the result because the flag pointers are valid only while fs lives.
Parsed parse(const std::vector<std::string>& args) {
    flag::FlagSet fs("prog");
    bool* on = fs.Bool("on", false, "Turn it on");
    bool* other = fs.Bool("other-switch", false, "Another switch");
    std::string* text = fs.String("text", "dflt", "Some text");
    std::ostringstream diag;
    Outcome o = fs.Parse(args, diag);
    return Parsed{o, *on, *other, *text, fs.Args(), diag.str()};
}

TEST(Flag, Syntax) {
    struct Case {
        std::vector<std::string> args;
        bool on;
        std::string text;
        std::vector<std::string> rest;
    };
    // Rows give the final state: "-on" then "-on=0" expects false, as the last mention wins. The
    // rest column shows where parsing stopped: "--" is dropped, a lone "-" is kept.
    const Case cases[] = {
        {{}, false, "dflt", {}},
        {{"-on"}, true, "dflt", {}},
        {{"--on"}, true, "dflt", {}},
        {{"-on=true"}, true, "dflt", {}},
        {{"-on=false"}, false, "dflt", {}},
        {{"-on", "-on=0"}, false, "dflt", {}},
        {{"-text", "x y"}, false, "x y", {}},
        {{"--text=a=b"}, false, "a=b", {}},
        {{"-text="}, false, "", {}},
        {{"-text", ""}, false, "", {}},
        {{"-text", "-on"}, false, "-on", {}},  // a text flag takes the next argument whatever it is
        {{"-on", "false"}, true, "dflt", {"false"}},
        {{"pos", "-on"}, false, "dflt", {"pos", "-on"}},
        {{"-on", "--", "-text", "x"}, true, "dflt", {"-text", "x"}},
        {{"-", "-on"}, false, "dflt", {"-", "-on"}},
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        // The rows share one set of checks, so the label tells which command line failed.
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(p.outcome, Outcome::Ok) << label << p.diag;
        EXPECT_EQ(p.on, c.on) << label;
        EXPECT_EQ(p.text, c.text) << label;
        EXPECT_EQ(p.rest, c.rest) << label;
        EXPECT_EQ(p.diag, "") << label;
    }
}

TEST(Flag, FailuresPrintMessageThenUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An unknown flag is reported by name with one dash and without its value, so -nope and
    // --nope=1 give the same message. Syntax errors echo the whole argument.
    const Case cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
        {{"-text"}, "flag needs an argument: -text"},
        {{"---on"}, "bad flag syntax: ---on"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        EXPECT_EQ(p.outcome, Outcome::Error) << c.message;
        EXPECT_THAT(p.diag, ::testing::StartsWith(c.message + "\nUsage of prog:\n")) << c.message;
    }
}

TEST(Flag, HelpAndUsageListing) {
    for (const char* h : {"-h", "--help", "-help"}) {
        // Help ends parsing at once: the undefined -nope after it is never reached, so the outcome
        // is not Error.
        auto p = parse({"-on", h, "-nope"});
        EXPECT_EQ(p.outcome, Outcome::Help) << h;
        EXPECT_EQ(p.diag,
                  "Usage of prog:\n"
                  "  -on\n    \tTurn it on\n"
                  "  -other-switch\n    \tAnother switch\n"
                  "  -text string\n    \tSome text (default \"dflt\")\n")
            << h;
    }
}

}  // namespace
