/*
 * Records requests, events, Discord calls and gauges through the public functions, then scrapes
 * once with Text() and looks for exact sample lines in the result. The same text must also pass
 * PromtoolCheck, which returns an empty string when it has nothing to report. Counters belong to
 * the process, so the expected totals hold only if nothing else in the same program has counted
 * into them first.
 */
#include "lib/metrics/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/promtool.hpp"

namespace metrics {
namespace {

using ::testing::HasSubstr;

TEST(Metrics, CountsLandInTheirSeriesAndTheTextParses) {
    HTTP http({"/", "/login"});
    // Three Begin calls are paired with three End calls, so the in-flight gauge must be back at 0
    // by the scrape.
    http.Begin();
    http.Begin();
    http.End(0, 200, std::chrono::milliseconds(3));
    http.End(1, 503, std::chrono::milliseconds(40));
    http.Begin();
    // With two routes the index for unmatched requests is 2; 99 lies beyond it and is still
    // expected under route "other".
    http.End(99, 404, std::chrono::microseconds(10));  // no route
    Count(Event::SignIn);
    Count(Event::Refresh);
    Count(Event::Refresh);
    DiscordCall("/api/v10/users/@me", 200);
    // A path with a user's id is expected under endpoint "other", so ids do not each make a new
    // series.
    DiscordCall("/api/v10/users/1234", 404);
    DiscordCall("/api/v10/oauth2/token", 429);
    DiscordRateLimitWait(std::chrono::milliseconds(1500));
    AddGauges(
        {{.Name = "velmora_db_pool_in_use", .Help = "Connections in use", .Labels = {}, .Read = [] { return 3.0; }},
         {.Name = "velmora_store_entries",
          .Help = "Entries",
          .Labels = {{"kind", "redirect_tracks"}},
          .Read = [] { return 2.0; }},
         {.Name = "velmora_store_entries",
          .Help = "Entries",
          .Labels = {{"kind", "registration_sessions"}},
          .Read = [] { return 1.0; }},
         {.Name = "velmora_db_pool_wait_seconds_total",
          .Help = "Seconds waited",
          .Labels = {},
          .Read = [] { return 0.25; },
          .Counter = true}});
    // Set up again (a second server in one process): replaced, not doubled.
    AddGauges(
        {{.Name = "velmora_db_pool_in_use", .Help = "Connections in use", .Labels = {}, .Read = [] { return 4.0; }}});

    const std::string text = Text();
    EXPECT_EQ(velmora::testing::PromtoolCheck(text), "") << text;
    for (const char* line : {
             R"(velmora_http_requests_total{code="2xx",route="/"} 1)",
             R"(velmora_http_requests_total{code="5xx",route="/login"} 1)",
             R"(velmora_http_requests_total{code="4xx",route="other"} 1)",
             R"(velmora_http_request_duration_seconds_bucket{route="/",le="0.005"} 1)",
             R"(velmora_http_request_duration_seconds_count{route="/login"} 1)",
             "velmora_http_requests_in_flight 0",
             "velmora_sign_ins_total 1",
             "velmora_token_refreshes_total 2",
             R"(velmora_discord_requests_total{endpoint="/users/@me",status="200"} 1)",
             R"(velmora_discord_requests_total{endpoint="other",status="404"} 1)",
             "velmora_discord_rate_limited_total 1",
             "velmora_discord_rate_limit_wait_seconds_total 1.5",
             "velmora_db_pool_in_use 4",
             R"(velmora_store_entries{kind="registration_sessions"} 1)",
             "# TYPE velmora_db_pool_wait_seconds_total counter",
             "velmora_db_pool_wait_seconds_total 0.25",
         }) {
        // The newline pins the end of the value: without it, "velmora_sign_ins_total 1" would also
        // match a count of 10.
        EXPECT_THAT(text, HasSubstr(std::string(line) + "\n"));
    }
    EXPECT_EQ(text.find("# TYPE velmora_store_entries gauge"), text.rfind("# TYPE velmora_store_entries gauge"))
        << "one family however many series";
}

}  // namespace
}  // namespace metrics
