/*
 * Compares the statement texts with their exact expected wording for the supported kinds, and
 * checks the error for unsupported ones. No database is involved, so this shows what is sent and
 * not that a server accepts it. Line breaks and indentation count too: a change to a text in
 * table.cpp has to be repeated here.
 */
#include "lib/jwt/table.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TableStatements, DefaultsAndRowStatements) {
    jwt::TableConfig d = jwt::DefaultTableConfig();
    EXPECT_EQ(d.TableName, "jwtblacklist");
    EXPECT_TRUE(d.AutoCreate);
    EXPECT_TRUE(d.EnableAutoCleanup);
    EXPECT_EQ(d.CleanupInterval, 24);
    // The row statements take no kind and keep "?" as their placeholder; numbering is left to the
    // transaction that sends them.
    EXPECT_EQ(jwt::RevokeQuery("revoked"), "INSERT INTO revoked (jti, exp, sub) VALUES (?, ?, ?)");
    EXPECT_EQ(jwt::CheckQuery("revoked"), "SELECT 1 FROM revoked WHERE jti = ? LIMIT 1");
}

TEST(TableStatements, TextsForEachKind) {
    EXPECT_EQ(*jwt::TableExistsQuery("mysql"),
              "SELECT 1 FROM information_schema.tables\nWHERE table_schema = DATABASE()\nAND table_name = ?");
    // Compared with the mysql result rather than a literal, because the rule is that both kinds
    // share one text.
    EXPECT_EQ(*jwt::TableExistsQuery("mariadb"), *jwt::TableExistsQuery("mysql"));
    EXPECT_EQ(*jwt::TableExistsQuery("sqlite"), "SELECT 1 FROM sqlite_master\nWHERE type = 'table'\nAND name = ?");
    EXPECT_EQ(*jwt::TableExistsQuery("postgres"),
              "SELECT 1 FROM information_schema.tables\nWHERE table_schema = 'public'\nAND table_name = $1");

    // Asked for as mariadb, so this covers the shared MySQL text as well. The index names stay
    // fixed whatever the table is called, unlike those of the two kinds below.
    EXPECT_EQ(*jwt::CreateTableQuery("mariadb", "revoked"),
              "CREATE TABLE IF NOT EXISTS revoked (\n"
              "    jti CHAR(36) PRIMARY KEY,\n"
              "    exp BIGINT NOT NULL,\n"
              "    sub INT NOT NULL,\n"
              "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
              "    INDEX idx_exp (exp),\n"
              "    INDEX idx_sub (sub)\n"
              ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;");
    EXPECT_EQ(*jwt::CreateTableQuery("sqlite", "revoked"),
              "CREATE TABLE IF NOT EXISTS revoked (\n"
              "    jti TEXT PRIMARY KEY,\n"
              "    exp INTEGER NOT NULL,\n"
              "    sub INTEGER NOT NULL,\n"
              "    created_at INTEGER DEFAULT (strftime('%s', 'now'))\n"
              ");\n"
              "CREATE INDEX IF NOT EXISTS idx_revoked_exp ON revoked(exp);\n"
              "CREATE INDEX IF NOT EXISTS idx_revoked_sub ON revoked(sub);");
    EXPECT_EQ(*jwt::CreateTableQuery("postgres", "revoked"),
              "CREATE TABLE IF NOT EXISTS revoked (\n"
              "    jti UUID PRIMARY KEY,\n"
              "    exp BIGINT NOT NULL,\n"
              "    sub INTEGER NOT NULL,\n"
              "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
              ");\n"
              "CREATE INDEX IF NOT EXISTS idx_revoked_exp ON revoked(exp);\n"
              "CREATE INDEX IF NOT EXISTS idx_revoked_sub ON revoked(sub);");

    jwt::TableConfig cfg = jwt::DefaultTableConfig();
    cfg.TableName = "revoked";
    // Differs from the default of 24, so the expected "EVERY 6 HOUR" proves that the setting is
    // used.
    cfg.CleanupInterval = 6;
    // The order is part of the expectation: the old event has to be dropped before the new one is
    // created.
    EXPECT_EQ(*jwt::CleanupQueries("mysql", cfg),
              (std::vector<std::string>{"DROP EVENT IF EXISTS cleanup_revoked_event",
                                        "CREATE EVENT cleanup_revoked_event\nON SCHEDULE EVERY 6 HOUR\nDO\n"
                                        "    DELETE FROM revoked WHERE exp < UNIX_TIMESTAMP()"}));
    // No statements, yet a success: sqlite is a supported kind without cleanup of its own.
    EXPECT_TRUE(jwt::CleanupQueries("sqlite", cfg)->empty());
    // The interval of 6 appears nowhere in this text, as the function carries no schedule.
    EXPECT_EQ(*jwt::CleanupQueries("postgres", cfg),
              (std::vector<std::string>{"CREATE OR REPLACE FUNCTION cleanup_revoked()\nRETURNS void AS $$\nBEGIN\n"
                                        "    DELETE FROM revoked WHERE exp < EXTRACT(EPOCH FROM NOW())::bigint;\nEND;\n"
                                        "$$ LANGUAGE plpgsql;"}));

    // These two builders return the same type and can share a loop; CleanupQueries returns a list
    // and is checked separately below.
    for (auto r : {jwt::TableExistsQuery("oracle"), jwt::CreateTableQuery("oracle", "t")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "unsupported database type: oracle");
    }
    // The capital letter alone makes the kind unknown, and the message repeats it as it was given.
    EXPECT_EQ(jwt::CleanupQueries("Postgres", cfg).error().Message(), "unsupported database type: Postgres");
}

}  // namespace
