/*
 * Compares the text produced by pg::Rebind, pg::QuoteIdentifier and pg::Arg with literal
 * expectations, without a database connection.
 */
#include <gtest/gtest.h>

#include "platform/pg/pg.hpp"

namespace {

// Where a real placeholder follows skipped text, the wanted $1 also shows that the ? inside that
// text was not counted.
TEST(Rebind, NumbersPlaceholdersOutsideQuotedText) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"INSERT INTO jwtblacklist (jti, exp, sub) VALUES (?, ?, ?)",
         "INSERT INTO jwtblacklist (jti, exp, sub) VALUES ($1, $2, $3)"},
        {"SELECT 1 FROM t WHERE jti = ? LIMIT 1", "SELECT 1 FROM t WHERE jti = $1 LIMIT 1"},
        {"SELECT 1", "SELECT 1"},
        {"SELECT '?', ? FROM t", "SELECT '?', $1 FROM t"},
        {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
        {"SELECT E'\\' ?', ?", "SELECT E'\\' ?', $1"},
        {"SELECT \"odd?col\" FROM t WHERE a = ?", "SELECT \"odd?col\" FROM t WHERE a = $1"},
        {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2"},
        {"SELECT /* ? */ ?", "SELECT /* ? */ $1"},
        {"SELECT $$ ? $$, $tag$ ? $tag$, ?", "SELECT $$ ? $$, $tag$ ? $tag$, $1"},
        {"SELECT 'unterminated ?", "SELECT 'unterminated ?"},
        {"SELECT ?::int, ?", "SELECT $1::int, $2"},
    };
    // The input is streamed into the message so that a failure tells which row of the table it
    // came from.
    for (const auto& c : cases) EXPECT_EQ(pg::Rebind(c.in), c.want) << c.in;
}

TEST(QuoteIdentifier, DoublesInnerQuotes) {
    EXPECT_EQ(pg::QuoteIdentifier("users"), "\"users\"");
    // With the inner quote doubled, the text after it remains part of the identifier.
    EXPECT_EQ(pg::QuoteIdentifier("a\"b; DROP"), "\"a\"\"b; DROP\"");
}

TEST(Arg, TextForms) {
    EXPECT_EQ(pg::Arg(std::int64_t{-42}).Text(), "-42");
    EXPECT_EQ(pg::Arg(7u).Text(), "7");
    EXPECT_EQ(pg::Arg(true).Text(), "true");
    EXPECT_EQ(pg::Arg("x").Text(), "x");
    EXPECT_TRUE(pg::Arg(nullptr).IsNull());
    // An empty optional becomes NULL just as nullptr does, while a filled one takes the text form
    // of its value.
    EXPECT_TRUE(pg::Arg(std::optional<int>{}).IsNull());
    EXPECT_EQ(pg::Arg(std::optional<int>{5}).Text(), "5");
}

}  // namespace
