// Values that go in and out: statement parameters, statements, rows, and the errors callers recognise.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <atomic>

#include "platform/pg/pg.hpp"

namespace pg {

namespace {
// The result is held as a type-erased pointer and cast back here. The returned pointer is borrowed
// and stays good only while some shared_ptr still owns the result.
const PGresult* asResult(const std::shared_ptr<const void>& p) { return static_cast<const PGresult*>(p.get()); }
// Shared by all threads. Relaxed order is enough because only the uniqueness of each number
// matters; no other data is published through it.
std::atomic<std::uint64_t> nextStatementID{1};
}  // namespace

// ---- errors ----

bool IsNoRows(const errors::Error& err) { return err.Has<NoRows>(); }

// An error without a ServerError in it gives an empty string, so comparing the result with a code
// is simply false and needs no check first.
std::string SQLState(const errors::Error& err) {
    if (const auto* s = err.Find<ServerError>()) return s->SQLState;
    return "";
}

// 23505 is PostgreSQL's unique_violation code.
bool IsUniqueViolation(const errors::Error& err) { return SQLState(err) == "23505"; }

bool IsConnectionError(const errors::Error& err) { return err.Has<ConnectionError>(); }

// ---- values ----

Arg::Arg(double v) : value_(fmt::format("{}", v)) {}

// Every construction from text draws a new id, so two statements with the same SQL still get
// different names, such as pgstmt_1 and pgstmt_2.
Statement::Statement(std::string sql)
    : sql_(std::move(sql)), id_(nextStatementID.fetch_add(1, std::memory_order_relaxed)) {
    name_ = fmt::format("pgstmt_{}", id_);
}

Rows detail::makeRows(std::shared_ptr<const void> res) { return Rows(std::move(res)); }

// Without a result, the Rows methods answer as for an empty one instead of failing.
int Rows::Size() const { return res_ ? PQntuples(asResult(res_)) : 0; }
int Rows::Columns() const { return res_ ? PQnfields(asResult(res_)) : 0; }
std::string Rows::ColumnName(int col) const {
    // libpq returns null for a column out of range, which becomes an empty name below.
    const char* n = res_ ? PQfname(asResult(res_), col) : nullptr;
    return n ? n : "";
}
// Exact, case-sensitive match. With duplicate names the leftmost column wins, and -1 means none
// matched.
int Rows::ColumnIndex(std::string_view name) const {
    for (int i = 0; i < Columns(); ++i) {
        if (ColumnName(i) == name) return i;
    }
    return -1;
}
std::int64_t Rows::RowsAffected() const {
    if (!res_) return 0;
    // libpq gives the count as text, which is empty for commands that have none; v then stays 0.
    // The const_cast is there only because the libpq signature takes a non-const pointer.
    std::string_view n = PQcmdTuples(const_cast<PGresult*>(asResult(res_)));
    std::int64_t v = 0;
    std::from_chars(n.data(), n.data() + n.size(), v);
    return v;
}
std::string Rows::Command() const {
    const char* c = res_ ? PQcmdStatus(const_cast<PGresult*>(asResult(res_))) : nullptr;
    return c ? c : "";
}

int Row::Columns() const { return PQnfields(asResult(res_)); }
// libpq also reports a row or column out of range as null, so true does not prove that the column
// exists.
bool Row::IsNull(int col) const { return PQgetisnull(asResult(res_), row_, col) != 0; }
// The view points into the result's own memory and must not outlive it. NULL, an empty value and a
// bad column all read as empty here, so callers that care must ask IsNull first.
std::string_view Row::Text(int col) const {
    const PGresult* r = asResult(res_);
    if (col < 0 || col >= PQnfields(r)) return {};
    return std::string_view(PQgetvalue(r, row_, col), static_cast<std::size_t>(PQgetlength(r, row_, col)));
}

namespace {
std::string columnLabel(const PGresult* r, int col) {
    const char* n = PQfname(r, col);
    return fmt::format("column {} ({})", col, n ? n : "?");
}
}  // namespace

// Checks range, then NULL, then the text, so each failure gets its own message. The whole text
// must be consumed: "12.5" stops at the dot and fails, and 9223372036854775808 fails through ec
// because it is one too large.
errors::Result<std::int64_t> Row::Int64(int col) const {
    if (col < 0 || col >= Columns()) return errors::Fail(errors::New(fmt::format("pg: no column {}", col)));
    if (IsNull(col)) return errors::Fail(errors::New(fmt::format("pg: {} is NULL", columnLabel(asResult(res_), col))));
    auto t = Text(col);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) {
        return errors::Fail(
            errors::New(fmt::format("pg: {}: \"{}\" is not a 64-bit integer", columnLabel(asResult(res_), col), t)));
    }
    return v;
}

errors::Result<bool> Row::Bool(int col) const {
    if (col < 0 || col >= Columns()) return errors::Fail(errors::New(fmt::format("pg: no column {}", col)));
    if (IsNull(col)) return errors::Fail(errors::New(fmt::format("pg: {} is NULL", columnLabel(asResult(res_), col))));
    auto t = Text(col);
    // The server writes booleans as t and f; the long forms appear when a boolean was cast to
    // text.
    if (t == "t" || t == "true") return true;
    if (t == "f" || t == "false") return false;
    return errors::Fail(
        errors::New(fmt::format("pg: {}: \"{}\" is not a boolean", columnLabel(asResult(res_), col), t)));
}

errors::Result<double> Row::Double(int col) const {
    if (col < 0 || col >= Columns()) return errors::Fail(errors::New(fmt::format("pg: no column {}", col)));
    if (IsNull(col)) return errors::Fail(errors::New(fmt::format("pg: {} is NULL", columnLabel(asResult(res_), col))));
    auto t = Text(col);
    double v = 0;
    // from_chars ignores the locale, so the decimal point is always a dot. It also takes the
    // server's NaN and Infinity spellings.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) {
        return errors::Fail(
            errors::New(fmt::format("pg: {}: \"{}\" is not a number", columnLabel(asResult(res_), col), t)));
    }
    return v;
}

errors::Status Row::columnCountError(std::size_t want) const {
    return errors::Fail(errors::New(fmt::format("pg: scan into {} values, the row has {} columns", want, Columns())));
}

errors::Status Row::rangeError(int col) const {
    return errors::Fail(errors::New(fmt::format("pg: {}: value out of range", columnLabel(asResult(res_), col))));
}

errors::Status Row::scanOne(int col, std::string& out) const {
    // Without this test a NULL would be stored as an empty string. As in the other overloads, out
    // is left unchanged on failure.
    if (IsNull(col)) return errors::Fail(errors::New(fmt::format("pg: {} is NULL", columnLabel(asResult(res_), col))));
    out = std::string(Text(col));
    return {};
}
errors::Status Row::scanOne(int col, bool& out) const {
    auto v = Bool(col);
    if (!v) return errors::Fail(v.error());
    out = *v;
    return {};
}
errors::Status Row::scanOne(int col, double& out) const {
    auto v = Double(col);
    if (!v) return errors::Fail(v.error());
    out = *v;
    return {};
}
errors::Status Row::scanOne(int col, std::int64_t& out) const {
    auto v = Int64(col);
    if (!v) return errors::Fail(v.error());
    out = *v;
    return {};
}
}  // namespace pg
