#pragma once
// Signed access and refresh tokens (compact JWS, HS256) and their revocation.

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/jwt/db.hpp"
#include "lib/jwt/table.hpp"
#include "platform/errors/errors.hpp"

namespace jwt {

using UUID = boost::uuids::uuid;

struct GeneratorConfig {
    std::int64_t AccessExpireAfter = 0;   // minutes
    std::int64_t RefreshExpireAfter = 0;  // minutes
    std::int64_t FreshExpireAfter = 0;    // minutes
    std::string TrustedHost;
    std::string SecretKey;
    std::shared_ptr<jwt::DB> DB;  // may be absent: no revocation table then
    jwt::DatabaseType DBType;
    jwt::TableConfig TableConfig;
};

class TokenGenerator;

// What access and refresh tokens both offer.
class Token {
  public:
    virtual ~Token() = default;
    // True when the token is not in the revocation table.
    virtual errors::Result<bool> CheckNotRevoked(DBTransaction* tx) const = 0;
    virtual std::int64_t GetEXP() const = 0;
    virtual UUID GetJTI() const = 0;
    virtual std::int64_t GetSUB() const = 0;
    virtual std::string GetScope() const = 0;
    virtual errors::Status Revoke(DBTransaction* tx) const = 0;
};

namespace detail {
// Members shared by both kinds; `gen` is the generator that validated the token.
template <class Self>
class TokenBase : public Token {
  public:
    errors::Result<bool> CheckNotRevoked(DBTransaction* tx) const override;
    std::int64_t GetEXP() const override { return self().EXP; }
    UUID GetJTI() const override { return self().JTI; }
    std::int64_t GetSUB() const override { return self().SUB; }
    std::string GetScope() const override { return self().Scope; }
    errors::Status Revoke(DBTransaction* tx) const override;

  private:
    const Self& self() const { return static_cast<const Self&>(*this); }
};
}  // namespace detail

// The canonical 8-4-4-4-12 form, either letter case.
std::optional<UUID> ParseUUID(std::string_view text);
// Lower case, 36 characters.
std::string ToString(const UUID& id);

struct AccessToken : detail::TokenBase<AccessToken> {
    std::string ISS;
    std::int64_t IAT = 0;
    std::int64_t EXP = 0;
    std::string TTL;
    std::int64_t SUB = 0;
    UUID JTI{};
    std::int64_t Fresh = 0;
    std::string Scope;
    std::optional<UUID> SID;  // the login session; absent in tokens issued before sessions
    const TokenGenerator* gen = nullptr;
};

struct RefreshToken : detail::TokenBase<RefreshToken> {
    std::string ISS;
    std::int64_t IAT = 0;
    std::int64_t EXP = 0;
    std::string TTL;
    std::int64_t SUB = 0;
    UUID JTI{};
    std::string Scope;
    std::optional<UUID> SID;
    const TokenGenerator* gen = nullptr;
};

// A token text with its "exp" in Unix seconds and its identifier.
struct Issued {
    std::string Token;
    std::int64_t EXP = 0;
    UUID JTI{};
};

// What a token is issued with. JTI and IAT are chosen by the caller only when a
// pair must be issued again byte for byte (a refresh repeated within its grace window).
struct IssueOptions {
    std::int64_t Subject = 0;
    bool Fresh = false;  // access tokens only
    bool RememberMe = false;
    std::optional<UUID> SID;  // written as the "sid" claim when set
    std::optional<UUID> JTI;
    std::optional<std::int64_t> IAT;
};

// A token whose signature and claims hold, and the outcome of its revocation check, which
// may still be on its way: call NotRevoked once, after the transaction's next statement.
template <class T>
struct Checked {
    T Token;
    std::function<errors::Status()> NotRevoked;
};

// Immutable after creation; shared by every request thread.
class TokenGenerator {
  public:
    errors::Result<Issued> NewAccess(std::int64_t subjectID, bool fresh, bool rememberMe) const;
    errors::Result<Issued> NewRefresh(std::int64_t subjectID, bool rememberMe) const;
    errors::Result<Issued> IssueAccess(const IssueOptions& opts) const;
    errors::Result<Issued> IssueRefresh(const IssueOptions& opts) const;
    // The claim checks of validation without the revocation lookup, for callers that
    // look revocation up themselves (together with other state, in one statement).
    errors::Result<AccessToken> ParseAccess(std::string_view tokenString) const;
    errors::Result<RefreshToken> ParseRefresh(std::string_view tokenString) const;
    // An identifier derived from `from` under the signing secret: the same inputs
    // always give the same version-4 UUID, which nobody without the secret can predict.
    UUID DeriveID(const UUID& from, std::string_view purpose) const;
    // `tx` may be null only when the generator has no database.
    errors::Result<AccessToken> ValidateAccess(DBTransaction* tx, std::string_view tokenString) const;
    errors::Result<RefreshToken> ValidateRefresh(DBTransaction* tx, std::string_view tokenString) const;
    // As above, with the revocation check sent together with the next statement of `tx`
    // (one round trip for both, where the transaction can do that).
    errors::Result<Checked<AccessToken>> ValidateAccessLater(DBTransaction* tx, std::string_view tokenString) const;
    errors::Result<Checked<RefreshToken>> ValidateRefreshLater(DBTransaction* tx, std::string_view tokenString) const;

    // Row operations on the revocation table, inside the caller's transaction.
    errors::Status Revoke(DBTransaction* tx, const Token& token) const;
    // The same, sent with the transaction's next statement; the outcome is read by calling it.
    std::function<errors::Status()> RevokeLater(DBTransaction* tx, const Token& token) const;
    errors::Result<bool> CheckNotRevoked(DBTransaction* tx, const Token& token) const;
    // The check sent with the next statement of `tx`; call the result once, after it:
    // it fails with "Token has been revoked" for a revoked token.
    std::function<errors::Status()> CheckNotRevokedLater(DBTransaction* tx, const Token& token) const;

    const TableConfig& GetTableConfig() const { return tableConfig_; }
    // A refresh token's lifetime in seconds.
    std::int64_t RefreshLifetime() const { return refreshExpireAfter_ * 60; }
    // A new random identifier.
    errors::Result<UUID> NewID() const;

  private:
    friend errors::Result<std::shared_ptr<const TokenGenerator>> CreateGenerator(GeneratorConfig, BeginTX);
    TokenGenerator() = default;

    std::int64_t accessExpireAfter_ = 0;
    std::int64_t refreshExpireAfter_ = 0;
    std::int64_t freshExpireAfter_ = 0;
    std::string trustedHost_;
    std::string secretKey_;
    BeginTX beginTx_;
    TableConfig tableConfig_;
    std::optional<TableManager> tableManager_;
    std::string revokeQuery_;
    std::string checkQuery_;
    // Tells this generator apart from any other, also one made later at the same address.
    std::uint64_t serial_ = 0;
};

// Checks the settings, creates the revocation table and its cleanup when a
// database is given, and builds the generator. `txGetter` may be empty.
errors::Result<std::shared_ptr<const TokenGenerator>> CreateGenerator(GeneratorConfig config, BeginTX txGetter);

namespace detail {
errors::Error notValidated();
}

template <class Self>
errors::Result<bool> detail::TokenBase<Self>::CheckNotRevoked(DBTransaction* tx) const {
    if (self().gen == nullptr) return errors::Fail(notValidated());
    return self().gen->CheckNotRevoked(tx, *this);
}

template <class Self>
errors::Status detail::TokenBase<Self>::Revoke(DBTransaction* tx) const {
    if (self().gen == nullptr) return errors::Fail(notValidated());
    return self().gen->Revoke(tx, *this);
}

}  // namespace jwt
