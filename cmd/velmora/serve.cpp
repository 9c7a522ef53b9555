// The serving mode: logger, HTTP server, wait for SIGINT or SIGTERM, graceful stop; SIGHUP
// reopens the log file (after log rotation).

#include "cmd/velmora/serve.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <thread>

#include "cmd/velmora/database.hpp"
#include "cmd/velmora/http.hpp"
#include "cmd/velmora/interrupt.hpp"
#include "cmd/velmora/signals.hpp"
#include "internal/discord/client.hpp"
#include "internal/store/store.hpp"
#include "lib/jwt/pgtx.hpp"
#include "lib/jwt/table.hpp"
#include "lib/trelk/logger.hpp"
#include "lib/zorv/server.hpp"
#include "pkg/embedfs/embedfs.hpp"
#include "platform/context/context.hpp"
#include "platform/http/http.hpp"
#include "platform/sdnotify/listen.hpp"
#include "platform/sdnotify/notify.hpp"

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownLimit = 10s;

// Runs a close operation when the scope ends.
class CloseOnExit {
  public:
    explicit CloseOnExit(std::function<errors::Status()> close) : close_(std::move(close)) {}
    ~CloseOnExit() {
        if (close_) (void)close_();  // on the way out: nobody is left to tell
    }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

  private:
    std::function<errors::Status()> close_;
};

// Expired revocations leave the table at start and every CleanupInterval hours after,
// until ctx ends; the table is small enough then for its index to stay cheap.
void cleanUpRevocations(const context::Context& ctx, std::shared_ptr<pg::Pool> pool, const zorvauth::Config& auth,
                        const trelk::Logger& log) {
    jwt::TableConfig table = jwt::DefaultTableConfig();
    if (!auth.JWTTableName.empty()) table.TableName = auth.JWTTableName;
    jwt::TableManager manager(jwt::PGDB(std::move(pool)), jwt::DatabaseType{auth.DatabaseType, auth.DatabaseVersion},
                              table);
    do {
        auto [pass, cancel] = context::WithTimeout(ctx, std::chrono::minutes(5));
        if (auto st = manager.Cleanup(pass); !st && !ctx.Done()) {
            log.Warn().Err(st.error()).Msg("Revocation clean-up failed");
        }
        cancel();
    } while (!ctx.WaitFor(std::chrono::hours(std::max<std::int64_t>(table.CleanupInterval, 1))));
}

std::string databaseAddress(const db::Config& cfg) { return fmt::format("{}:{}", cfg.Host, cfg.Port); }

// A database that cannot be reached is said so, with where and what to check; the call
// path that led there stays in the debug entry.
errors::Error forOperator(const errors::Error& err, const db::Config& cfg, std::string_view label) {
    if (!pg::IsConnectionError(err)) return errors::Wrap(err, std::string(label));
    std::string why = err.Message();
    if (auto at = why.find("pg: connect: "); at != std::string::npos) why = why.substr(at + 13);
    return errors::New(
        fmt::format("cannot connect to PostgreSQL at {}: {} (check DB_HOST, DB_PORT and that the "
                    "server accepts connections)",
                    databaseAddress(cfg), why));
}

// Whether waiting can help: the server is not up (yet), not refusing who we are or what we ask.
bool worthWaiting(const errors::Error& err) {
    if (!pg::IsConnectionError(err)) return false;
    const std::string text = err.Message();
    for (std::string_view settled :
         {"authentication failed", "does not exist", "pg_hba.conf", "SSL", "permission denied"}) {
        if (text.find(settled) != std::string::npos) return false;
    }
    return true;
}

// Start-up before the database answers: waits for it up to DB_STARTUP_WAIT, retrying with a
// growing pause (one warning each time), while a stand-in server on the site's address
// answers /healthz 200 and /readyz 503, so that a supervisor sees the process live and a
// balancer keeps it out until it is ready. Without a wait the failure is reported at once.
errors::Status awaitDatabase(const context::Context& ctx, const config::Config& cfg,
                             std::shared_ptr<trelk::Logger> logger, int listener) {
    const db::Config& dbc = *cfg.DB;
    auto pool = pg::Pool::Open(connectionString(dbc), pg::PoolOptions{.MaxConns = 1});
    if (!pool) return errors::Fail(pool.error());
    CloseOnExit closePool([p = *pool] { return p->Close(); });
    auto ping = [&]() -> errors::Status {
        context::ScopedCancel limit(context::WithTimeout(ctx, 2s));
        auto r = (*pool)->Exec(limit.ctx(), "SELECT 1");
        if (!r) return errors::Fail(r.error());
        return {};
    };
    auto answered = ping();
    // Anything else is for the set-up to report, as it always did.
    if (answered || dbc.StartupWait == 0 || !worthWaiting(answered.error())) return {};

    zorv::Config standInCfg = *cfg.ZORV;
    standInCfg.Metrics = "off";
    auto standIn = zorv::NewServer(&standInCfg);
    if (!standIn) return errors::Fail(errors::Wrap(standIn.error(), "zorv.NewServer"));
    std::shared_ptr<zorv::Server> s = *standIn;
    (void)s->AddLogger(logger);  // fails only for a null logger
    if (listener >= 0) s->UseListener(listener);
    auto waiting = errors::New("waiting for the database");
    s->SetReadinessCheck([waiting](const context::Context&) -> errors::Status { return errors::Fail(waiting); });
    zorv::Route site;
    site.Path = "/";
    site.Method = "GET";
    site.Handler = [](http::ResponseWriter& w, const http::Request&) {
        w.Headers().Set("Retry-After", "5");
        w.WriteHeader(503);
        (void)w.Write("starting: waiting for the database\n");
    };
    if (auto st = s->AddRoutes({site}); !st) return errors::Fail(st.error());
    if (auto st = s->Start(ctx); !st) return errors::Fail(errors::Wrap(st.error(), "httpServer.Start"));

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(dbc.StartupWait);
    std::chrono::milliseconds pause = 500ms;
    while (!answered) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        auto next = std::min<std::chrono::steady_clock::duration>(pause, until - now);
        logger->Warn()
            .Str("database", databaseAddress(dbc))
            .Dur("retry_in", std::chrono::duration_cast<std::chrono::nanoseconds>(next))
            .Msg(forOperator(answered.error(), dbc, "").Message());
        if (ctx.WaitFor(next)) break;
        pause = std::min<std::chrono::milliseconds>(pause * 2, 10s);
        answered = ping();
        if (!answered && !worthWaiting(answered.error())) break;
    }
    {
        context::ScopedCancel limit(context::WithTimeout(context::Background(), 5s));
        (void)s->Shutdown(limit.ctx());  // it served probes only; nothing is lost if they are cut
    }
    if (ctx.Done()) return errors::Fail(errors::New("interrupted while waiting for the database"));
    if (!answered) {
        return errors::Fail(errors::New(fmt::format("PostgreSQL at {} did not answer within DB_STARTUP_WAIT ({}s): {}",
                                                    databaseAddress(dbc), dbc.StartupWait,
                                                    forOperator(answered.error(), dbc, "").Message())));
    }
    logger->Info().Str("database", databaseAddress(dbc)).Msg("The database answers: starting");
    return {};
}

// The socket the service manager listens on for us (velmora.socket), or -1 when it passed
// none. It stays open for the life of the process: each server serves a copy.
errors::Result<int> passedListener(const trelk::Logger& log) {
    auto passed = sdnotify::TakeListenFDs();
    if (!passed) return errors::Fail(passed.error());
    if (passed->empty()) return -1;
    if (passed->size() > 1) {
        return errors::Fail(errors::New(fmt::format(
            "the service manager passed {} sockets (LISTEN_FDS); velmora serves one: give the socket unit one "
            "ListenStream",
            passed->size())));
    }
    const auto& socket = passed->front();
    log.Debug().Int("fd", socket.fd).Str("name", socket.name).Msg("Serving the socket the service manager passed");
    return socket.fd;
}

}  // namespace

errors::Status run(const context::Context& parent, std::shared_ptr<trelk::Writer> console, const config::Config& cfg) {
    // Released last, so interrupts during the drain are absorbed.
    InterruptContext interrupt(parent);
    const context::Context& ctx = interrupt.ctx();

    auto logger = trelk::NewLogger(cfg.TRELK.get(), std::move(console));
    if (!logger) return errors::Fail(errors::Wrap(logger.error(), "trelk.NewLogger"));
    const trelk::Logger& log = **logger;
    log.Debug().Msg("Config loaded and logger started");
    // Log rotation moves the file away and sends SIGHUP. Without a log file the signal is
    // only noted: it never ends the process.
    SignalWatch hangup({SIGHUP}, [&logger = **logger] {
        if (auto st = logger.ReopenLogFile(); !st) {
            logger.Error().Err(st.error()).Msg("Reopening the log file failed: still writing to the old one");
            return;
        }
        logger.Info().Msg("Log file reopened");
    });
    auto listener = passedListener(log);
    if (!listener) return errors::Fail(listener.error());
    log.Debug().Msg("Connecting to database");
    if (auto st = awaitDatabase(ctx, cfg, *logger, *listener); !st) return st;
    auto db = setupDatabase(ctx, *cfg.DB, zorv::IOThreads(*cfg.ZORV));
    if (!db) {
        log.Debug().Err(db.error()).Msg("setupDBConn");
        return errors::Fail(forOperator(db.error(), *cfg.DB, "setupDBConn"));
    }
    // Runs before the interrupt subscription is released; its result is not inspected.
    CloseOnExit closeDB(db->Close);

    log.Debug().Msg("Getting embedded files");
    auto files = embedfs::GetEmbeddedFS();
    if (!files) return errors::Fail(errors::Wrap(files.error(), "getStaticFiles"));

    log.Debug().Str("store", cfg.DB->Store).Msg("Setting up session store");
    store::Options storeOptions;
    storeOptions.onCleanupError = [&log](const errors::Error& err) {
        log.Warn().Err(err).Msg("Session store cleanup failed");
    };
    if (cfg.DB->Store == "postgres") {
        if (auto st = store::CheckPostgresTables(ctx, db->DB); !st)
            return errors::Fail(errors::Wrap(st.error(), "setupStore"));
        storeOptions.backend = store::NewPostgresBackend(db->DB);
    }
    // Its cleanup task stops when the last holder lets go of it.
    std::shared_ptr<store::Store> sessions = store::NewStore(std::move(storeOptions));

    log.Debug().Msg("Setting up Discord API client");
    auto discordAPI = discord::NewAPIClient(cfg.Discord, *logger, cfg.ZORVAuth->TrustedHost);
    if (!discordAPI) return errors::Fail(errors::Wrap(discordAPI.error(), "discord.NewAPIClient"));

    log.Debug().Msg("Setting up HTTP server");
    auto site = setupHttpServer(*files, cfg, *logger, db->DB, sessions, *discordAPI);
    if (!site) return errors::Fail(errors::Wrap(site.error(), "setupHttpServer"));
    std::shared_ptr<zorv::Server> server = site->Server;
    if (*listener >= 0) server->UseListener(*listener);

    log.Debug().Msg("Starting up the HTTP server");
    if (auto st = server->Start(ctx); !st) return errors::Fail(errors::Wrap(st.error(), "httpServer.Start"));
    // Listening, and the database has answered: a service manager may count us as started.
    if (auto st = sdnotify::Notify("READY=1\nSTATUS=Serving"); !st) log.Warn().Err(st.error()).Msg("sd_notify");

    std::thread cleanup([&] { cleanUpRevocations(ctx, db->DB, *cfg.ZORVAuth, log); });
    std::thread shutdown([&] {
        ctx.Wait();
        if (auto st = sdnotify::Notify("STOPPING=1"); !st) log.Warn().Err(st.error()).Msg("sd_notify");
        // Readiness fails from here on; a balancer that polls it has the delay to stop
        // sending, and whatever it still sends is served meanwhile.
        server->BeginDrain();
        if (const auto delay = cfg.ZORV->DrainDelay; delay.count() > 0) {
            log.Info().Int("drain_delay_s", delay.count()).Msg("Stopping: /readyz answers 503, still serving");
            std::this_thread::sleep_for(delay);
        }
        auto [deadline, release] = context::WithTimeout(context::Background(), kShutdownLimit);
        if (auto st = server->Shutdown(deadline); !st) {
            log.Error().Err(st.error()).Msg("Graceful shutdown failed");
        }
        release();
    });
    shutdown.join();
    cleanup.join();

    // Requests still running past the limit do not hold the process: each holds what its
    // handlers use, so letting go of the server here cannot pull it from under them.
    log.Info().Msg("Shutting down");
    return {};
}

}  // namespace velmora
