#pragma once
// Running the real velmora binary against this test's scratch database.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/velmora/migrations/registry.hpp"
#include "platform/exec/exec.hpp"
#include "platform/pg/testing.hpp"
#include "tests/support/site_env.hpp"
#include "tests/support/tempdir.hpp"

namespace velmora::testing {

// A temporary folder with an empty .env, a scratch database, and the environment that
// points the binary at it (the other required settings get dummy values), with this
// process's PATH (the backups run pg_dump and gzip) and the backups in `backups`.
class BinaryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir / ".env").close();
        auto e = SiteEnvironment();
        ASSERT_TRUE(e) << e.error().Message();
        env = std::move(*e);
        const char* path = std::getenv("PATH");
        env["PATH"] = path ? path : "/usr/bin:/bin";
        env["DB_BACKUP_DIR"] = backups.string();
        auto p = pg::testing::ScratchPool();
        ASSERT_TRUE(p) << p.error().Message();
        pool = *p;
    }

    // Runs the binary in `cwd` with exactly `vars` as its environment, bounded to `limit`:
    // a guard against hanging only. In the source tree the migration commands first compile
    // every migration, which takes seconds of CPU that a loaded machine stretches past a
    // minute (seen: 44 s for one such compile at a load of 52 on 15 cores).
    exec::Finished velmora(std::vector<std::string> args, const std::map<std::string, std::string>& vars,
                           const std::filesystem::path& cwd, std::optional<std::string> input = {},
                           std::chrono::seconds limit = std::chrono::minutes(5)) {
        exec::Command c;
        c.Path = VELMORA_BIN;
        c.Args = std::move(args);
        c.Dir = cwd.string();
        c.Stdin = std::move(input);
        c.Env.emplace();
        for (const auto& [k, v] : vars) c.Env->push_back(k + "=" + v);
        auto [ctx, cancel] = context::WithTimeout(context::Background(), limit);
        auto r = exec::Run(ctx, c);
        cancel();
        EXPECT_TRUE(r) << "velmora: " << r.error().Message();
        return r ? *r : exec::Finished{};
    }

    TempDir tmp{"velmora_binary"};
    std::filesystem::path dir = tmp.path();
    // With a blank in its name, which the dump's shell command must quote.
    std::filesystem::path backups = dir / "dumps here";
    std::shared_ptr<pg::Pool> pool;
    Environment env;
};

// The names of the migrations compiled in, in the order they run, each line of the
// programs' lists made by `line` from one name.
template <class F>
std::string EachMigration(F line) {
    std::string out;
    for (const auto& m : migrations::Migrations().Sorted()) out += line(m.Name);
    return out;
}

inline std::size_t MigrationCount() { return migrations::Migrations().Sorted().size(); }

}  // namespace velmora::testing
