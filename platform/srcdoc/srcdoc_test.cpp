/*
 * Checks the member reader on text held in memory. The first test parses one sample that mixes the
 * accepted forms with the skipped ones and compares the whole result, in order, with a table of
 * record, name and comment. The second feeds it text with unbalanced or unclosed pieces, and a
 * path that cannot be opened, and expects an error each time.
 */
#include "platform/srcdoc/srcdoc.hpp"

#include <gtest/gtest.h>

namespace {

const char* kSource = R"src(#pragma once
#include <functional>
#define MACRO(x) { x }

namespace outer {
// Not a record.
int freeVariable = 1;

struct Settings {
    // First line wins
    // second line is ignored
    int Above = 1;
    int Trailing = 2;  // trailing text
    // block text
    std::string Both;  // trailing loses
    /* block comments are not comments here */
    int Block = 3;
    /* block above */ int BlockSameLine;  // trailing after block
    //
    // ENV EMPTY_FIRST: later line
    int EmptyFirst;  // fallback trailing

    // separated by a blank line
    int Separated;
    int a, b;  // first declarator
    std::function<void(int)> Callback = [](int) { return; };
    std::chrono::seconds Braced{2};
    static constexpr int kStatic = 4;
    const char* Text = "str { with ; braces // not a comment";

    int Method() const { return Above; }  // a method
    Settings() = default;
    enum class Kind { A, B };
    using Alias = int;

public:
    struct Inner {
        // inner doc
        bool Flag = false;
    };
    // after nested
    unsigned Bits : 3;
};

class Other final : public Base<int, char> {
private:
    std::vector<std::pair<int, int>> Pairs;  // pairs
    int Array[4];  // array
};

struct Ctor {
    Ctor(int n) : a_{n}, b_(n == 0 ? 1 : n) {}
    // after the constructor
    int a_;
    int b_;
    bool operator<(const Ctor& o) const { return a_ < o.a_; }
    friend std::ostream& operator<<(std::ostream& os, const Ctor&) { return os; }
    // after the operators
    int c_;
    MACRO_WITHOUT_SEMICOLON(x)
};
}  // namespace outer

template <class T>
struct Generic {
    T Value;  // generic
};

// Function bodies are not searched.
int main() { struct Local { int x; }; return 0; }
)src";

TEST(Srcdoc, FieldsWithTheirComments) {
    auto got = srcdoc::ParseSource(kSource);
    ASSERT_TRUE(got) << got.error().Message();
    struct Want {
        std::string record, name, comment;
    };
    // Rows follow source order. What has no row must not be reported: freeVariable, the second
    // declarator b, kStatic, functions, the enum and the alias. Namespace outer is not part of a
    // record name, and Bits is back under "Settings" once Inner has closed.
    const std::vector<Want> want = {
        {"Settings", "Above", "First line wins"},
        {"Settings", "Trailing", "trailing text"},
        {"Settings", "Both", "block text"},
        {"Settings", "Block", ""},
        {"Settings", "BlockSameLine", "trailing after block"},
        {"Settings", "EmptyFirst", "fallback trailing"},
        {"Settings", "Separated", "separated by a blank line"},
        {"Settings", "a", "first declarator"},
        {"Settings", "Callback", ""},
        {"Settings", "Braced", ""},
        {"Settings", "Text", ""},
        {"Settings::Inner", "Flag", "inner doc"},
        {"Settings", "Bits", "after nested"},
        {"Other", "Pairs", "pairs"},
        {"Other", "Array", "array"},
        {"Ctor", "a_", "after the constructor"},
        {"Ctor", "b_", ""},
        {"Ctor", "c_", "after the operators"},
        {"Generic", "Value", "generic"},
    };
    // Stops the test on a different count, because the loop below indexes the result by the size
    // of want.
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*got)[i].Record, want[i].record) << i;
        EXPECT_EQ((*got)[i].Name, want[i].name) << i;
        EXPECT_EQ((*got)[i].Comment, want[i].comment) << want[i].name;
    }
    EXPECT_EQ((*got)[0].Line, 12);
}

TEST(Srcdoc, RefusesWhatItCannotTokenize) {
    // In order: a record never closed, one closing brace too many, an open block comment and an
    // open string.
    for (const char* bad :
         {"struct A { int x; ", "struct A { int x; }; }", "/* open", "struct A { const char* s = \"x; };\n"}) {
        EXPECT_FALSE(srcdoc::ParseSource(bad)) << bad;
    }
    EXPECT_FALSE(srcdoc::ParseFile("/nonexistent/dir/file.hpp"));
}

}  // namespace
