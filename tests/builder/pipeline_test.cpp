// The shared progress record: stage updates and the percent rule, the file
// updates, finishing, failing, ownership and the sorted JSON form.
#include <gtest/gtest.h>

#include "builder/pipeline.hpp"

namespace zevo::builder {
namespace {

// Builds an active record of four pending stages whose label equals their role. One finished stage
// is therefore worth 25 percent, and a stage can be named by its role alone.
Pipeline four_stages() {
    Pipeline p;
    p.active = true;
    p.project = "bakery";
    for (const char* role : {"planner", "coder", "reviewer", "deployer"}) p.stages.push_back({role, role, "pending", ""});
    return p;
}

TEST(Pipeline, StageOnAnEmptyRecordInstallsOneAndSetsOnlyCurrent) {
    // The record is shared by the whole process, so one left by an earlier test has to be cleared
    // before the empty case can be seen.
    with_pipeline([](std::optional<Pipeline>& rec) { rec.reset(); });
    pipe_stage("planner", "done", "planning");
    auto rec = pipeline_snapshot();
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->stages.empty());
    EXPECT_EQ(rec->current, "planning");
    // The update said "done", but no stage matches "planner", so nothing counts towards the
    // percentage.
    EXPECT_EQ(rec->percent, 0);
}

TEST(Pipeline, PercentCountsExactlyDoneStages) {
    // Only the exact word counts: "Done" and "done " each leave three of four stages, 75 percent,
    // and a running stage adds nothing, so two done and one running give 50.
    const struct {
        std::vector<const char*> statuses;
        int percent;
    } cases[] = {
        {{"pending", "pending", "pending", "pending"}, 0},
        {{"done", "pending", "pending", "pending"}, 25},
        {{"done", "done", "running", "pending"}, 50},
        {{"done", "done", "done", "Done"}, 75},
        {{"done", "done", "done ", "done"}, 75},
        {{"done", "done", "done", "done"}, 100},
    };
    const char* roles[] = {"planner", "coder", "reviewer", "deployer"};
    for (const auto& c : cases) {
        replace_pipeline(four_stages());
        // Each update overwrites current with its own detail, so the fourth one leaves "d" +
        // "deployer" behind whatever its status was.
        for (std::size_t i = 0; i < 4; ++i) pipe_stage(roles[i], c.statuses[i], std::string("d") + roles[i]);
        auto rec = pipeline_snapshot();
        EXPECT_EQ(rec->percent, c.percent);
        EXPECT_EQ(rec->current, "ddeployer");
    }
    replace_pipeline(four_stages());
    // An unknown role marks no stage, yet its detail still becomes current.
    pipe_stage("painter", "done", "nobody");
    EXPECT_EQ(pipeline_snapshot()->current, "nobody");
    EXPECT_EQ(pipeline_snapshot()->percent, 0);
}

TEST(Pipeline, FileUpdatesTouchOnlyTheFirstMatchAndFinishCloses) {
    replace_pipeline(four_stages());
    // The name index.html is listed twice on purpose: the running update below must change entry 0
    // and leave entry 2 pending.
    set_pipe(SetFiles{{"index.html", "app.js", "index.html"}});
    set_pipe(FileRunning{"index.html"});
    set_pipe(FileDone{"app.js"});
    // A name outside the list is ignored and adds no entry, so the size stays 3.
    set_pipe(FileDone{"missing.css"});
    auto rec = pipeline_snapshot();
    ASSERT_EQ(rec->files.size(), 3u);
    EXPECT_EQ(rec->files[0].status, "running");
    EXPECT_EQ(rec->files[1].status, "done");
    EXPECT_EQ(rec->files[2].status, "pending");
    // Finished files do not move the percentage; it is worked out from the stages.
    EXPECT_EQ(rec->percent, 0);

    // All four stages are still pending here, so the 100 below comes from finishing and not from
    // the stage count.
    set_pipe(Finish{});
    const auto j = to_json(*pipeline_snapshot());
    EXPECT_EQ(j["active"], false);
    EXPECT_EQ(j["done"], true);
    EXPECT_EQ(j["percent"], 100);
    EXPECT_EQ(j["current"], "Done — your project is ready.");
    EXPECT_EQ(j.dump().rfind(R"({"active":)", 0), 0u);
    EXPECT_EQ(j.items().begin().key(), "active");
    EXPECT_EQ(std::prev(j.end()).key(), "stages");
    EXPECT_EQ(j["stages"][0].dump(), R"({"detail":"","label":"planner","role":"planner","status":"pending"})");
}

TEST(Pipeline, UpdatesOfATakenOverBuildAreDropped) {
    // Each replacement hands out a new owner token, and the second one below makes this token
    // stale. The planner's 25 percent goes with the replaced record, so the later 0 shows that
    // none of the four stale calls got through.
    const PipeOwner first = replace_pipeline(four_stages());
    pipe_stage("planner", "done", "mine", first);
    const PipeOwner second = replace_pipeline(four_stages());
    pipe_stage("planner", "done", "stale", first);
    set_pipe(SetFiles{{"stale.html"}}, first);
    set_pipe(Finish{}, first);
    fail_pipe("coder", "stale error", first);
    auto rec = pipeline_snapshot();
    EXPECT_EQ(rec->percent, 0);
    EXPECT_TRUE(rec->files.empty());
    EXPECT_FALSE(rec->done);
    EXPECT_TRUE(rec->active);

    // A chat turn rewriting the record in place also takes it over.
    with_pipeline([](std::optional<Pipeline>& r) { r->current = "chat"; });
    pipe_stage("planner", "done", "stale", second);
    EXPECT_EQ(pipeline_snapshot()->current, "chat");
}

TEST(Pipeline, FailureMarksTheStageAndStopsTheRecord) {
    const PipeOwner owner = replace_pipeline(four_stages());
    pipe_stage("planner", "done", "planned", owner);
    pipe_stage("coder", "running", "index.html", owner);
    fail_pipe("coder", "'index.html' boş döndü", owner);
    auto rec = pipeline_snapshot();
    EXPECT_FALSE(rec->active);
    // Both flags false tell a failed build from a finished one, which has done set, and from one
    // still running, which has active set.
    EXPECT_FALSE(rec->done);
    EXPECT_EQ(rec->stages[1].status, "failed");
    EXPECT_EQ(rec->stages[1].detail, "'index.html' boş döndü");
    EXPECT_EQ(rec->current, "'index.html' boş döndü");
}

}  // namespace
}  // namespace zevo::builder
