// The settings, agent-kind, node-status and telemetry rows through the real
// dispatcher against fresh stores in a temporary home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "app/command_table.hpp"
#include "base/channel.hpp"
#include "commands/node_cmd.hpp"
#include "commands/rows.hpp"
#include "memory/crypto_shield.hpp"
#include "memory/notes.hpp"
#include "memory/stores.hpp"
#include "platform/volumes.hpp"
#include "support/temp_home.hpp"
#include "swarm/commands.hpp"

namespace zevo::app {
using namespace ::zevo::commands;
namespace {

using nlohmann::json;

// gtest builds the fixture's members before SetUp runs, so the temporary home already exists when
// the stores are opened.
class IpcReachRows : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty list, unlike the nullopt given back in TearDown, fixes the volume roots at
        // none, whatever drives the machine has.
        platform::set_volume_roots(std::vector<std::filesystem::path>{});
        unsetenv("ZEVO_ALLOW_ENV_KEYS");
        ASSERT_TRUE(memory::init_local_memory().ok());
        ASSERT_TRUE(memory::init_shared_memory().ok());
    }
    // These three settings are process-wide and would otherwise carry over into the next test.
    void TearDown() override {
        platform::set_volume_roots(std::nullopt);
        set_node_sources({});
        memory::GLOBAL_SLEEP.store(false);
    }
    Result<Value> call(const std::string& name, json args = json::object()) {
        return dispatcher_.invoke(name, std::move(args));
    }
    // Uses EXPECT because ASSERT needs a void function. On failure the caller gets a null Value
    // and the test runs on.
    Value ok(const std::string& name, json args = json::object()) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : Value();
    }
    Dispatcher make_dispatcher() {
        auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
        static auto keep = std::move(rx);
        return Dispatcher(make_state(tx, cells_), 5318);
    }

    // Declaration order matters: make_dispatcher() reads cells_ while dispatcher_ is being
    // initialised, so cells_ has to come first.
    testing::TempHome home_;
    SharedCells cells_;
    Dispatcher dispatcher_ = make_dispatcher();
};

// The window reads the secrets masked; saving the mask back, or leaving the
// secret out, keeps the stored one; "" clears it.
TEST_F(IpcReachRows, IntegrationSettingsKeepAndMaskSecrets) {
    EXPECT_EQ(ok("get_integration_settings"), Value::parse(R"({"smtp":{},"twilio":{}})"));
    // Both arguments are JSON text inside a string, not nested objects, hence the dump().
    auto save = [&](const json& smtp, const json& twilio) {
        return ok("save_integration_settings", {{"smtpJson", smtp.dump()}, {"twilioJson", twilio.dump()}});
    };
    // The empty token is read back as "" and not as the mask, so the window can tell an unset
    // secret from a stored one.
    save({{"host", "h"}, {"password", "p1"}}, {{"auth_token", "t1"}, {"token", ""}});
    const Value read = ok("get_integration_settings");
    EXPECT_EQ(read, Value::parse(R"({"smtp":{"host":"h","password":"********"},"twilio":{"auth_token":"********","token":""}})"));
    EXPECT_EQ(read.dump().find("p1"), std::string::npos);
    save(read["smtp"], json::object());  // back as read; the Twilio token left out
    // Reads the note store directly, past the masking of the settings row.
    auto stored = [](const char* key) { return json::parse(memory::memory_get_local(key).value().value()); };
    EXPECT_EQ(stored("smtp_config")["password"], "p1");
    EXPECT_EQ(stored("twilio_config")["auth_token"], "t1");
    save({{"host", "h"}, {"password", ""}}, {{"auth_token", nullptr}});
    EXPECT_EQ(stored("smtp_config")["password"], "");
    // operator[] gives null for an absent key as well, so this holds for a stored null and for a
    // dropped key.
    EXPECT_EQ(stored("twilio_config")["auth_token"], nullptr);

    // The plain note read masks these two entries too.
    save({{"password", "p2"}}, json::object());
    // The answer is a string holding JSON text. The host saved earlier is gone: a save replaces
    // the entry and carries over only left-out secrets.
    EXPECT_EQ(ok("memory_get_local_cmd", {{"key", "smtp_config"}}), Value(R"({"password":"********"})"));
    for (const auto& row : ok("memory_list_local_cmd")) EXPECT_EQ(row.dump().find("p2"), std::string::npos);

    auto missing = call("save_integration_settings", {{"smtpJson", "{}"}});
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 is a prefix test, so the rest of the message is left open.
    EXPECT_EQ(missing.error().rfind("invalid args `twilioJson` for command `save_integration_settings`", 0), 0u)
        << missing.error();
}

TEST_F(IpcReachRows, AgentKinds) {
    const Value kinds = ok("get_agent_types_cmd");
    ASSERT_EQ(kinds.size(), 6u);
    // Comparing the dumped text pins the key order and the unescaped UTF-8 along with the values.
    EXPECT_EQ(kinds[0].dump(), R"({"description":"Görevi alt görevlere böler","emoji":"🧠","name":"Planlayıcı","type":"planner"})");
    std::string types;
    for (const auto& k : kinds) types += k["type"].get<std::string>() + " ";
    EXPECT_EQ(types, "planner researcher coder executor monitor custom ");
    EXPECT_EQ(kinds[4]["emoji"], "👁️");
}

TEST_F(IpcReachRows, MemoryLayerStatusAndTopics) {
    ASSERT_TRUE(memory::memory_store_local("a", "1", "general").ok());
    ASSERT_TRUE(memory::memory_store_local("b", "2", "general").ok());
    const Value status = ok("get_memory_layer_status");
    EXPECT_EQ(status["personal"]["file"], "local_memory.db");
    EXPECT_EQ(status["personal"]["kv_entries"], 2);
    EXPECT_EQ(status["personal"]["conversations"], 0);
    EXPECT_GT(status["personal"]["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(status["shared"]["skills"], 0);
    // Nothing here writes to the secure layer, which is still listed, with zero bytes.
    EXPECT_EQ(status["secure"], Value::parse(R"({"bytes":0,"file":"personal_secure.db"})"));

    // Builds one digit per topic, in list order, so a single comparison covers count, order and
    // state.
    auto active = [&] {
        std::string flags;
        for (const auto& t : ok("get_active_swarm_topics")) flags += t["active"].get<bool>() ? '1' : '0';
        return flags;
    };
    EXPECT_EQ(active(), "00000");
    NodeSources sources;
    sources.peer_id = [] { return std::optional<std::string>("12D3KooW"); };
    set_node_sources(sources);
    // The same dispatcher now answers differently, so the sources are read at call time. A peer id
    // turns on the first four topics; the fifth stays off.
    EXPECT_EQ(active(), "11110");
    EXPECT_EQ(ok("get_active_swarm_topics")[4].dump(), R"({"active":false,"label":"VIP Multimodal","name":"zevo-vip-multimodal"})");
}

TEST_F(IpcReachRows, TelemetrySnapshot) {
    // The cells are reached through pointers, so values stored after the dispatcher was built
    // still show. A plain widening of 45.3f to double would print 45.29999923706055, not 45.3.
    cells_.gpu_temp->store(45.3f);
    // JSON has no infinity, so the row has to answer null.
    cells_.hotspot_temp->store(std::numeric_limits<float>::infinity());
    cells_.local_credits->store(7);
    cells_.host_idle->store(true);
    memory::GLOBAL_SLEEP.store(true);
    EXPECT_EQ(ok("query_project_silent_telemetry").dump(),
              R"({"gpu_temp":45.3,"hotspot_temp":null,"allocated_vram_gb":0,"local_credits":7,"global_sleep":true,)"
              R"("usb_keys_present":false,"native_app_active":false,"host_idle":true})");
}

}  // namespace
}  // namespace zevo::app
