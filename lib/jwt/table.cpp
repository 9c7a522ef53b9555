/*
 * Builds the SQL texts of the revocation table for each database kind, and sends those that create
 * the table and remove expired rows. The text functions depend only on their arguments;
 * TableManager chooses among them by dbType_.Type and runs the result through db_. Expired rows
 * are deleted by Cleanup on PostgreSQL and by a scheduled event on MySQL and MariaDB, while sqlite
 * gets neither here. Table names become part of the text unquoted, so they must be valid as plain
 * identifiers.
 */
#include "lib/jwt/table.hpp"

#include <fmt/format.h>

namespace jwt {

namespace {

bool isMySQL(std::string_view kind) { return kind == "mysql" || kind == "mariadb"; }

errors::Error unsupported(std::string_view kind) {
    return errors::New(fmt::format("unsupported database type: {}", kind));
}

}  // namespace

// The interval reaches only the MySQL event text; the PostgreSQL and sqlite branches do not read
// it.
TableConfig DefaultTableConfig() {
    return TableConfig{
        .TableName = "jwtblacklist", .AutoCreate = true, .EnableAutoCleanup = true, .CleanupInterval = 24};
}

// Kinds are compared exactly, so "Postgres" is as unsupported as "oracle".
errors::Result<std::string> TableExistsQuery(std::string_view kind) {
    if (kind == "postgres") {
        // Already written with $1 because it is sent through the plain handle, and PGDB does not
        // rebind. The row statements below keep "?" and are rebound by the transaction.
        return "SELECT 1 FROM information_schema.tables\n"
               "WHERE table_schema = 'public'\n"
               "AND table_name = $1";
    }
    if (isMySQL(kind)) {
        return "SELECT 1 FROM information_schema.tables\n"
               "WHERE table_schema = DATABASE()\n"
               "AND table_name = ?";
    }
    if (kind == "sqlite") {
        return "SELECT 1 FROM sqlite_master\n"
               "WHERE type = 'table'\n"
               "AND name = ?";
    }
    return errors::Fail(unsupported(kind));
}

errors::Result<std::string> CreateTableQuery(std::string_view kind, std::string_view t) {
    if (kind == "postgres") {
        // Three statements in one text, which PostgreSQL accepts only when no arguments are bound;
        // CreateTable therefore sends it with none. Index names carry the table name because they
        // must be unique within the schema: table "revoked" gets idx_revoked_exp.
        return fmt::format(
            "CREATE TABLE IF NOT EXISTS {0} (\n"
            "    jti UUID PRIMARY KEY,\n"
            "    exp BIGINT NOT NULL,\n"
            "    sub INTEGER NOT NULL,\n"
            "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n"
            ");\n"
            "CREATE INDEX IF NOT EXISTS idx_{0}_exp ON {0}(exp);\n"
            "CREATE INDEX IF NOT EXISTS idx_{0}_sub ON {0}(sub);",
            t);
    }
    if (isMySQL(kind)) {
        // MySQL index names are local to their table, so fixed names do. Declaring them inside
        // CREATE TABLE keeps this a single statement.
        return fmt::format(
            "CREATE TABLE IF NOT EXISTS {0} (\n"
            "    jti CHAR(36) PRIMARY KEY,\n"
            "    exp BIGINT NOT NULL,\n"
            "    sub INT NOT NULL,\n"
            "    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
            "    INDEX idx_exp (exp),\n"
            "    INDEX idx_sub (sub)\n"
            ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
            t);
    }
    if (kind == "sqlite") {
        return fmt::format(
            "CREATE TABLE IF NOT EXISTS {0} (\n"
            "    jti TEXT PRIMARY KEY,\n"
            "    exp INTEGER NOT NULL,\n"
            "    sub INTEGER NOT NULL,\n"
            "    created_at INTEGER DEFAULT (strftime('%s', 'now'))\n"
            ");\n"
            "CREATE INDEX IF NOT EXISTS idx_{0}_exp ON {0}(exp);\n"
            "CREATE INDEX IF NOT EXISTS idx_{0}_sub ON {0}(sub);",
            t);
    }
    return errors::Fail(unsupported(kind));
}

errors::Result<std::vector<std::string>> CleanupQueries(std::string_view kind, const TableConfig& cfg) {
    if (kind == "postgres") {
        // This only defines the function; nothing in the text schedules it. The cast to bigint
        // matters: EXTRACT does not return a bigint, and without the cast the exp column would be
        // converted for the comparison, so its index could not be used.
        return std::vector<std::string>{
            fmt::format("CREATE OR REPLACE FUNCTION {}()\n"
                        "RETURNS void AS $$\n"
                        "BEGIN\n"
                        "    DELETE FROM {} WHERE exp < EXTRACT(EPOCH FROM NOW())::bigint;\n"
                        "END;\n"
                        "$$ LANGUAGE plpgsql;",
                        "cleanup_" + cfg.TableName, cfg.TableName)};
    }
    if (isMySQL(kind)) {
        std::string event = fmt::format("cleanup_{}_event", cfg.TableName);
        // SetupAutoCleanup relies on this order: the drop at index 0, the creation at index 1. An
        // interval of 6 gives "EVERY 6 HOUR".
        return std::vector<std::string>{fmt::format("DROP EVENT IF EXISTS {}", event),
                                        fmt::format("CREATE EVENT {}\n"
                                                    "ON SCHEDULE EVERY {} HOUR\n"
                                                    "DO\n"
                                                    "    DELETE FROM {} WHERE exp < UNIX_TIMESTAMP()",
                                                    event, cfg.CleanupInterval, cfg.TableName)};
    }
    // An empty list is a success, unlike the error for an unknown kind.
    if (kind == "sqlite") return std::vector<std::string>{};
    return errors::Fail(unsupported(kind));
}

// jti is the primary key in each of the creation texts, so revoking the same token twice fails
// instead of being ignored.
std::string RevokeQuery(std::string_view table) {
    return fmt::format("INSERT INTO {} (jti, exp, sub) VALUES (?, ?, ?)", table);
}

std::string CheckQuery(std::string_view table) { return fmt::format("SELECT 1 FROM {} WHERE jti = ? LIMIT 1", table); }

TableManager::TableManager(std::shared_ptr<DB> db, DatabaseType dbType, TableConfig tableConfig)
    : dbType_(std::move(dbType)), tableConfig_(std::move(tableConfig)), db_(std::move(db)) {}

// Looks for the table first and sends the creation text only if it is missing. An existing table
// is left as it is, so an index dropped from it is not restored.
errors::Status TableManager::CreateTable(const context::Context& ctx) {
    // Used twice: before the creation, and again after a creation that failed.
    auto tableExists = [&]() -> errors::Result<bool> {
        auto query = TableExistsQuery(dbType_.Type);
        if (!query) return errors::Fail(query.error());
        auto rows = db_->Query(ctx, *query, {tableConfig_.TableName});
        if (!rows) return errors::Fail(errors::Wrap(rows.error(), "failed to check table existence"));
        // Next returns false both at the end and on a failure, so Err has to be read before "not
        // found" can be believed.
        bool found = (*rows)->Next();
        auto err = (*rows)->Err();
        (*rows)->Close();
        if (err) return errors::Fail(errors::Wrap(*err, "failed to check table existence"));
        return found;
    };
    auto exists = tableExists();
    if (!exists) return errors::Fail(errors::Wrap(exists.error(), "failed to check if table exists"));
    if (*exists) return {};

    auto create = CreateTableQuery(dbType_.Type, tableConfig_.TableName);
    if (!create) return errors::Fail(create.error());
    // The failure is forgiven only if the second check itself succeeds and finds the table;
    // otherwise the creation error is the one reported.
    if (auto st = db_->Exec(ctx, *create, {}); !st) {
        // Another instance starting at the same moment may have created it first: this one then
        // loses on the catalogue, and finds the table there once the winner has committed.
        if (auto now = tableExists(); now && *now) return {};
        return errors::Fail(errors::Wrap(st.error(), fmt::format("failed to create table {}", tableConfig_.TableName)));
    }
    return {};
}

errors::Status TableManager::SetupAutoCleanup(const context::Context& ctx) {
    // Comes before the kind is looked at, so with cleanup switched off an unknown kind is no error
    // here.
    if (!tableConfig_.EnableAutoCleanup) return {};
    auto queries = CleanupQueries(dbType_.Type, tableConfig_);
    if (!queries) return errors::Fail(queries.error());
    // Lock and replacement go in one text without arguments, which PostgreSQL runs as a single
    // transaction. Sent separately through the pool, the lock would be released as soon as its own
    // statement ended. hashtext turns the phrase into the integer key that the lock function
    // takes.
    if (dbType_.Type == "postgres") {
        // Instances starting together replace the function at once, and PostgreSQL refuses all but one
        // ("tuple concurrently updated"): they take turns on a lock held until the replacement commits.
        if (auto st = db_->Exec(
                ctx, "SELECT pg_advisory_xact_lock(hashtext('revocation clean-up set-up')); " + queries->front(), {});
            !st) {
            return errors::Fail(errors::Wrap(st.error(), "failed to create cleanup function"));
        }
    } else if (isMySQL(dbType_.Type)) {
        // CREATE EVENT without IF NOT EXISTS fails on an existing event, so the old one goes
        // first; this also puts a changed interval into effect.
        if (auto st = db_->Exec(ctx, (*queries)[0], {}); !st) {
            return errors::Fail(errors::Wrap(st.error(), "failed to drop existing event"));
        }
        if (auto st = db_->Exec(ctx, (*queries)[1], {}); !st) {
            return errors::Fail(
                errors::Wrap(st.error(), "failed to create cleanup event (ensure event_scheduler is enabled)"));
        }
    }
    return {};
}

// In batches, each its own statement, so that no single one holds the table (and its index)
// for long while requests insert and check revocations.
errors::Status TableManager::Cleanup(const context::Context& ctx) {
    if (dbType_.Type != "postgres") return {};
    // PostgreSQL's DELETE has no LIMIT, so the inner SELECT picks up to one batch of rows by ctid,
    // their physical position. Counting the RETURNING rows brings the number deleted back as a
    // result, since Exec on this handle returns only a status.
    const std::string batch = fmt::format(
        "WITH gone AS (DELETE FROM {0} WHERE ctid = ANY(ARRAY(SELECT ctid FROM {0} "
        "WHERE exp < EXTRACT(EPOCH FROM NOW())::bigint LIMIT {1})) RETURNING 1) SELECT count(*) FROM gone",
        tableConfig_.TableName, kCleanupBatch);
    auto fail = [](const errors::Error& e) {
        return errors::Fail(errors::Wrap(e, "failed to clean up expired tokens"));
    };
    // The context is looked at between batches; once it is done the pass ends with success and the
    // remaining expired rows wait for a later one.
    while (!ctx.Done()) {
        auto rows = db_->Query(ctx, batch, {});
        if (!rows) return fail(rows.error());
        std::optional<std::string> deleted;
        if ((*rows)->Next()) deleted = (*rows)->Text(0);
        auto err = (*rows)->Err();
        (*rows)->Close();
        if (err) return fail(*err);
        // A batch that is not full means no more expired rows were found. Exactly 10000 expired
        // rows take two rounds, the second deleting 0. A missing count also ends the loop, so it
        // cannot go on without a number to judge by.
        if (!deleted || std::stoll(*deleted) < kCleanupBatch) return {};
    }
    return {};
}

}  // namespace jwt
