#pragma once
// The database interfaces the token component works through: a transaction
// owned by the caller (row statements) and a plain handle (set-up at start).
// Row statements use "?" placeholders; an implementation binds the arguments
// as parameters in its database's own form.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"

namespace jwt {

using Arg = std::variant<std::int64_t, std::string>;
using Args = std::vector<Arg>;

// Result rows of a query, read forward once.
class Rows {
  public:
    virtual ~Rows() = default;
    // Moves to the next row; false at the end or on failure (see Err).
    virtual bool Next() = 0;
    virtual std::optional<errors::Error> Err() const = 0;
    virtual void Close() = 0;
    // The current row's column as text; nothing for NULL (or a column the rows cannot give).
    virtual std::optional<std::string> Text(int /*column*/) const { return std::nullopt; }
};

// Payload of a statement's error when the database could not be reached at all.
struct Unreachable {};

// Begun without a round trip: an implementation may take its connection at the
// first statement, whose error then carries Unreachable when there is none to be had.
class DBTransaction {
  public:
    virtual ~DBTransaction() = default;
    virtual errors::Status Commit() = 0;
    // Runs a statement; the number of rows it affected.
    virtual errors::Result<std::int64_t> Exec(std::string_view query, const Args& args) = 0;
    virtual errors::Result<std::unique_ptr<Rows>> Query(std::string_view query, const Args& args) = 0;
    virtual errors::Status Rollback() = 0;

    // Rows to be read later, by calling the result once: an implementation may send the
    // query together with the transaction's next statement (one round trip for both).
    // This one runs it at once.
    using LaterRows = std::function<errors::Result<std::unique_ptr<Rows>>()>;
    virtual LaterRows QueryLater(std::string_view query, const Args& args) {
        auto rows = std::make_shared<errors::Result<std::unique_ptr<Rows>>>(Query(query, args));
        return [rows] { return std::move(*rows); };
    }

    // Asks the transaction to commit together with its next statement (one round trip for
    // both), for work that writes nothing from there on; statements after that one run in a
    // new transaction, and Commit reports how both went. False when the implementation does
    // not: Commit then commits as usual.
    virtual bool CommitWithNext() { return false; }
};

// Opens a transaction bound to the given context.
using BeginTX = std::function<errors::Result<std::shared_ptr<DBTransaction>>(const context::Context&)>;

// A plain connection handle used outside any transaction. Its statements use
// the database's own placeholders; Exec without arguments may hold several
// statements.
class DB {
  public:
    virtual ~DB() = default;
    virtual errors::Status Ping(const context::Context& ctx) = 0;
    virtual errors::Status Exec(const context::Context& ctx, std::string_view query, const Args& args) = 0;
    virtual errors::Result<std::unique_ptr<Rows>> Query(const context::Context& ctx, std::string_view query,
                                                        const Args& args) = 0;
};

}  // namespace jwt
