/*
 * Turns command-line arguments into typed values that callers read through pointers handed out at
 * registration. Bool and String add the flags first; Parse then walks the arguments with parseOne,
 * which shares its index and moves it past what it consumed. The walk ends at the first positional
 * argument, at a help request or at a failure. Results land in the storage behind the pointers,
 * which holds the defaults until a flag is parsed.
 */
#include "platform/flag/flag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace flag {

namespace {

std::optional<bool> parseBool(const std::string& s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return std::nullopt;
}

// Escapes only the quote and the backslash: a"b becomes "a\"b", while a newline passes through
// unchanged.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
    auto f = std::make_unique<Flag>();
    f->name = name;
    f->usage = usage;
    f->isBool = true;
    // PrintUsage leaves out an empty default, so a switch that starts off shows none.
    f->defText = def ? "true" : "";
    f->boolValue = std::make_unique<bool>(def);
    // Taken before the move. The value has its own heap allocation, so the pointer survives growth
    // of flags_.
    bool* out = f->boolValue.get();
    flags_.push_back(std::move(f));
    return out;
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
    auto f = std::make_unique<Flag>();
    f->name = name;
    f->usage = usage;
    f->defText = def;
    f->textValue = std::make_unique<std::string>(def);
    std::string* out = f->textValue.get();
    flags_.push_back(std::move(f));
    return out;
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
    for (auto& f : flags_) {
        if (f->name == name) return f.get();
    }
    return nullptr;
}

std::string FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& stop, bool& help) {
    const std::string& s = args[i];
    // An empty argument or a lone "-" is positional. The index stays put, so this argument becomes
    // the first of rest_.
    if (s.size() < 2 || s[0] != '-') {
        stop = true;
        return {};
    }
    size_t dashes = 1;
    if (s[1] == '-') {
        dashes = 2;
        if (s.size() == 2) {  // "--" ends the flags
            ++i;
            stop = true;
            return {};
        }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fmt::format("bad flag syntax: {}", s);
    ++i;
    std::optional<std::string> value;
    // Splits at the first "=" only: text=a=b gives the name text and the value a=b. Nothing after
    // "=" is still a value, the empty one.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
    }
    Flag* f = find(name);
    if (f == nullptr) {
        // Reached only when no such flag is registered, so a program can define its own h or help.
        if (name == "h" || name == "help") {
            help = true;
            return {};
        }
        return fmt::format("flag provided but not defined: -{}", name);
    }
    f->given = true;
    if (f->isBool) {
        // A bare switch leaves the next argument alone: in "-on false" the word false is
        // positional.
        if (!value) {
            *f->boolValue = true;
            return {};
        }
        auto b = parseBool(*value);
        if (!b) return fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name);
        *f->boolValue = *b;
        return {};
    }
    if (!value) {
        if (i >= args.size()) return fmt::format("flag needs an argument: -{}", name);
        value = args[i++];
    }
    *f->textValue = *value;
    return {};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& diag) {
    size_t i = 0;
    bool stop = false;
    while (i < args.size()) {
        bool help = false;
        std::string err = parseOne(args, i, stop, help);
        if (help) {
            PrintUsage(diag);
            return Outcome::Help;
        }
        if (!err.empty()) {
            diag << err << "\n";
            PrintUsage(diag);
            return Outcome::Error;
        }
        if (stop) break;
    }
    // Reached only on success. After help or an error rest_ keeps its earlier content, though
    // flags parsed before that point keep their new values.
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Outcome::Ok;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
    switch (Parse(args, std::cerr)) {
        case Outcome::Ok:
            return;
        case Outcome::Help:
            std::cerr.flush();
            std::exit(0);
        case Outcome::Error:
            std::cerr.flush();
            std::exit(2);
    }
}

void FlagSet::PrintUsage(std::ostream& out) const {
    std::vector<const Flag*> sorted;
    for (const auto& f : flags_) sorted.push_back(f.get());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string text = fmt::format("Usage of {}:\n", program_);
    for (const Flag* f : sorted) {
        text += "  -" + f->name;
        if (!f->isBool) text += " string";
        std::string usage = f->usage;
        // The replacement is 6 characters long and itself starts with a newline. Searching on from
        // p + 6 skips it; otherwise the loop would find the same newline forever.
        for (size_t p = usage.find('\n'); p != std::string::npos; p = usage.find('\n', p + 6)) {
            usage.replace(p, 1, "\n    \t");
        }
        text += "\n    \t" + usage;
        if (!f->defText.empty()) text += " (default " + (f->isBool ? f->defText : quote(f->defText)) + ")";
        text += "\n";
    }
    out << text;
}

bool FlagSet::Given(const std::string& name) const {
    for (const auto& f : flags_) {
        if (f->name == name) return f->given;
    }
    return false;
}

}  // namespace flag
