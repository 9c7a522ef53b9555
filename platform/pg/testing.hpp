#pragma once
// Test support: a scratch database of its own for each test process (tests run in
// parallel against one server), connection strings from the DB_* variables, and a
// loopback TCP relay that can be stopped and resumed to play a database that goes
// away and comes back.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/errors/errors.hpp"
#include "platform/pg/pg.hpp"

namespace pg::testing {

// DB_HOST, DB_PORT (default 5432), DB_USER, DB_PASSWORD, DB_NAME, DB_SSL (default disable).
struct Settings {
    std::string Host;
    std::string Port;
    std::string User;
    std::string Password;
    std::string DB;
    std::string SSL;
};
// Fails when DB_HOST, DB_USER or DB_NAME is not set (scripts/test sets them).
errors::Result<Settings> SettingsFromEnv();
// A key=value connection string for `dbname` on the server of `s` (and its port,
// unless `port` is given).
std::string ConnInfo(const Settings& s, const std::string& dbname, const std::string& port = "");

// The scratch database of this process: created on first use with a unique name,
// dropped when the GoogleTest run ends.
errors::Result<std::string> ScratchDatabase();
errors::Result<std::string> ScratchConnInfo();
// A new pool on the scratch database. The database is dropped when the GoogleTest run ends.
errors::Result<std::shared_ptr<Pool>> ScratchPool(PoolOptions opts = {});

// Relays TCP connections from 127.0.0.1:Port() to a target. Stop() closes the
// listener and every relayed connection, as a stopped server would; Stall() keeps
// accepting and keeps every connection open but drops what either side sends, as a
// server that hangs would; Resume() undoes either (listening again on the same port).
class Relay {
  public:
    static errors::Result<std::unique_ptr<Relay>> Start(const std::string& targetHost, std::uint16_t targetPort);
    ~Relay();
    std::uint16_t Port() const;
    void Stop();
    void Stall();
    errors::Status Resume();

    struct State;

  private:
    explicit Relay(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

// A relay in front of the scratch database's server, and the scratch database's
// connection string through it: stop the relay and the database is gone for that pool.
struct ScratchRelay {
    std::unique_ptr<Relay> Proxy;
    std::string ConnInfo;
};
errors::Result<ScratchRelay> StartScratchRelay();

}  // namespace pg::testing
