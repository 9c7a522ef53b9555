#include "internal/username/username.hpp"

#include "internal/handlers/detail/signin.hpp"
#include "internal/handlers/responses.hpp"
#include "internal/handlers/signin.hpp"

namespace handlers {

http::Handler IsUsernameUnique(std::shared_ptr<pg::Pool> pool, zorv::Server& server) {
    return [pool = std::move(pool), &server](http::ResponseWriter& w, const http::Request& r) {
        // The same rules as the registration, so the form can say what is wrong before submitting.
        auto name = username::Normalize(r.FormValue("username"));
        if (!name) {
            refuseUsername(w, name.error());
            return;
        }
        context::ScopedCancel deadline(context::WithTimeout(r.ctx, std::chrono::seconds(10)));
        auto tx = pool->Begin(deadline.ctx());
        if (!tx) {
            throwInternalServiceError(server, w, r, "Database transaction failed", tx.error());
            return;
        }
        auto unique = db::IsUsernameUnique(deadline.ctx(), *tx, *name);
        if (!unique) {
            (void)tx->Rollback();  // a failed rollback drops the connection; the query's error is the one to tell
            throwInternalServiceError(server, w, r, "Database query failed", unique.error());
            return;
        }
        // Nothing was written, so a failed commit does not change the answer.
        (void)tx->Commit();
        w.WriteHeader(*unique ? 200 : 409);
    };
}

}  // namespace handlers
