// GET /api/project/status over real HTTP on 127.0.0.1: null before any work,
// then a copy of the progress record.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builder/pipeline.hpp"
#include "http_test_support.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;

// The record is process-wide, so the test sets it directly through the builder and reads it back
// over HTTP.
TEST(ProjectRoutes, StatusServesTheRecordOrNull) {
    testing::reset_gate_state();
    zevo::testing::TempHome home;
    testing::TestServer srv;
    auto get = [&] {
        return testing::exchange(srv.port(), "GET /api/project/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    };
    // Clears whatever an earlier test left in the record, since only an empty optional is served
    // as `null`.
    builder::with_pipeline([](std::optional<builder::Pipeline>& rec) { rec.reset(); });
    std::string a = get();
    EXPECT_EQ(testing::status_line(a), "HTTP/1.1 200 OK");
    EXPECT_EQ(testing::body_of(a), R"({"pipeline":null})");

    builder::Pipeline p;
    p.active = true;
    p.project = "bakery";
    p.stages.push_back({"planner", "🧭 Planner", "done", "planned"});
    builder::replace_pipeline(p);
    // Only a name is given here. The entry gets its `pending` status from the update itself, as
    // the expected body shows.
    builder::set_pipe(builder::SetFiles{{"index.html"}});
    a = get();
    // Whole-text comparison works because nlohmann's default object writes its keys in
    // alphabetical order: `active`, `current`, `done` and so on.
    EXPECT_EQ(testing::body_of(a),
              R"({"pipeline":{"active":true,"current":"","done":false,"files":[{"name":"index.html","status":"pending"}],)"
              R"("percent":0,"project":"bakery","stages":[{"detail":"planned","label":"🧭 Planner","role":"planner","status":"done"}]}})");
    testing::reset_gate_state();
}

}  // namespace
}  // namespace zevo::http
