/*
 * Checks the background monitor's single pass and its loop, the host probes it relies on, the idle
 * summarising of long conversations and the Ollama status check. The monitor tests swap every
 * probe for a lambda that notes its turn in a list, so order and decisions can be compared without
 * touching the host. The probe tests use sample tool output, small file trees and fake programs.
 * The consolidation tests use a local store in a temporary home, a fake Ollama server and a
 * hand-moved clock. The log sink, consolidation clock and model status values outlive a single
 * test, so tests reset them where it matters.
 */
#include "automation/daemon_monitor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/log.hpp"
#include "memory/conversations.hpp"
#include "memory/sqlite_db.hpp"
#include "memory/stores.hpp"
#include "models/model_fetcher.hpp"
#include "platform/os_probe.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace zevo::testing {
namespace {

namespace fs = std::filesystem;
using automation::DaemonMonitor;
using automation::MonitorCells;
using automation::MonitorOptions;

void put(const fs::path& path, const std::string& text) {
    // Missing parent folders are created, so a nested probe tree can be built one file at a time.
    // An existing file is overwritten.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Collects log lines for as long as it lives. The sink is a single shared slot that the destructor
// empties, so two of these must not overlap, and one has to exist before the call whose lines are
// wanted.
struct LogLines {
    LogLines() {
        log::set_sink([this](log::Level, std::string_view line) {
            std::lock_guard lock(m);
            all.emplace_back(line);
        });
    }
    ~LogLines() { log::set_sink({}); }
    std::vector<std::string> take() {
        std::lock_guard lock(m);
        // Taking also empties the list, so the next call returns only lines logged since.
        return std::exchange(all, {});
    }
    std::mutex m;
    std::vector<std::string> all;
};

TEST(DaemonRules, AllowanceAndHeavyApps) {
    // The table fits a fifth of the VRAM rounded down, with a floor of 1 below 20 GB and of 20
    // from there on: 19 gives 3, 104 gives 20, 105 gives 21. Zero stays zero.
    for (auto [v, a] : {std::pair{0u, 0u}, {1u, 1u}, {4u, 1u}, {5u, 1u}, {19u, 3u}, {20u, 20u}, {104u, 20u},
                        {105u, 21u}}) {
        EXPECT_EQ(automation::vram_allowance(v), a) << v;
    }
    // The name may also be a bundle id such as org.blender.Blender. An empty name, as when no
    // window is found, is not heavy.
    for (auto [app, heavy] : {std::pair{"Xcode", true}, {"Steam", true}, {"org.blender.Blender", true},
                              {"Finder", false}, {"", false}}) {
        EXPECT_EQ(automation::is_heavy_app(app), heavy) << app;
    }
}

class MonitorTest : public ::testing::Test {
protected:
    // Hands the monitor the fixture's own cells, so a test can set host_idle before a pass and
    // read the published values after it.
    MonitorCells cells() {
        return {cells_.allocated_vram_gb, cells_.gpu_temp, cells_.hotspot_temp, cells_.native_app_active,
                cells_.host_idle};
    }
    // Seams that record their turn and answer from the fields below.
    MonitorOptions options() {
        MonitorOptions o;
        auto note = [this](const char* what) { events.push_back(what); };
        o.model_status_tick = [=] { note("status"); };
        o.scheduler_tick = [=] { note("tasks"); };
        o.consolidation = [=] { note("consolidation"); };
        o.recover_tasks = [=] { note("recover"); };
        // The comma notes the turn first and then returns the field. The lambda reads the field
        // through the fixture when it is called, so a value changed after options() still counts.
        o.check_keys = [=] { return note("keys"), keys; };
        o.battery = [=] { return note("battery"), battery; };
        o.metered = [=] { return note("metered"), metered; };
        o.frontmost_app = [=] { return note("app"), app; };
        // Exactly 17.75, which the log line rounds to 17.8.
        o.cpu = [=] { return note("cpu"), 17.75f; };
        o.temps = [=] { return note("temps"), temps; };
        o.vram_gb = [=] { return note("vram"), vram; };
        o.lock_flag = &flag;
        // Records the requested wait instead of waiting, so the loop test finishes at once.
        o.sleep = [=](std::chrono::seconds d) { events.push_back("sleep " + std::to_string(d.count())); };
        return o;
    }

    SharedCells cells_;
    std::vector<std::string> events;
    std::atomic<bool> flag{false};
    bool keys = true;
    platform::BatteryStatus battery{100, false};
    bool metered = false;
    std::string app = "Xcode";
    // Left at its defaults this means not measured, which the log line shows as text instead of a
    // number.
    platform::GpuTemps temps;
    std::uint32_t vram = 24;
};

TEST_F(MonitorTest, APassRunsInItsOrderAndPublishes) {
    LogLines lines;
    cells_.host_idle->store(true);
    DaemonMonitor(cells(), options()).pass();
    EXPECT_EQ(events, (std::vector<std::string>{"status", "tasks", "keys", "battery", "metered", "app", "cpu", "temps",
                                                "vram", "consolidation"}));
    // A fifth of 24 GB is only 4, so the floor of 20 applies.
    EXPECT_EQ(cells_.allocated_vram_gb->load(), 20u);
    EXPECT_TRUE(cells_.native_app_active->load());
    EXPECT_FALSE(flag.load());
    // Comparing the whole list also proves that a normal pass writes exactly one line.
    EXPECT_EQ(lines.take(), std::vector<std::string>{"[DAEMON] CPU: 17.8% | GPU temp: ölçülemiyor (sensör yok) | "
                                                     "VRAM: 20GB | Idle: true | App: true (Xcode) | Net: OK"});

    // Measured temperatures are published and shown.
    temps = {true, 45.0f, 52.5f};
    app = "Finder";
    DaemonMonitor(cells(), options()).pass();
    EXPECT_EQ(cells_.gpu_temp->load(), 45.0f);
    EXPECT_EQ(cells_.hotspot_temp->load(), 52.5f);
    EXPECT_FALSE(cells_.native_app_active->load());
    EXPECT_EQ(lines.take().back(), "[DAEMON] CPU: 17.8% | GPU temp: 45.0°C (hotspot 52.5°C) | VRAM: 20GB | Idle: true "
                                   "| App: false (Finder) | Net: OK");
}

TEST_F(MonitorTest, SuspensionAndLockDecideTheAllowance) {
    struct Case {
        platform::BatteryStatus battery;
        bool metered, keys;
        std::uint64_t allowance;
        bool consolidates;
        std::string last_line_end;
    } cases[] = {
        {{19, true}, false, true, 0, false, "Net: SUSPENDED"},
        {{20, true}, false, true, 20, true, "Net: OK"},
        {{5, false}, false, true, 20, true, "Net: OK"},
        {{100, false}, true, true, 0, false, "Net: SUSPENDED"},
        {{100, false}, false, false, 20, false, "Dual USB Master Keys not detected."},
    };
    for (const auto& c : cases) {
        // Made anew for every case, so the first and last lines checked below belong to this pass
        // alone.
        LogLines lines;
        events.clear();
        battery = c.battery;
        metered = c.metered;
        keys = c.keys;
        cells_.host_idle->store(true);
        DaemonMonitor(cells(), options()).pass();
        EXPECT_EQ(cells_.allocated_vram_gb->load(), c.allowance);
        EXPECT_EQ(std::count(events.begin(), events.end(), "consolidation"), c.consolidates ? 1 : 0);
        EXPECT_EQ(flag.load(), !c.keys);
        auto all = lines.take();
        ASSERT_FALSE(all.empty());
        EXPECT_TRUE(all.back().ends_with(c.last_line_end)) << all.back();
        // Only the 19 percent case gets here, which is why the expected text can hold a fixed
        // number.
        if (c.battery.on_battery && c.battery.percent < 20)
            EXPECT_EQ(all.front(), "[DAEMON] Low battery (19%). Suspending background shard routing tasks.");
    }
}

TEST_F(MonitorTest, TheLoopRecoversFirstAndSleepsBetweenPasses) {
    int passes = 0;
    auto o = options();
    // True for counts 0 and 1, false at 2: two passes, each followed by its own 30-second sleep,
    // the last one included.
    o.keep_running = [&] { return passes++ < 2; };
    o.model_status_tick = [&] { events.push_back("status"); };
    DaemonMonitor(cells(), o).run();
    // Recovery runs once ahead of the first pass, so interrupted tasks are dealt with before the
    // scheduler's first turn.
    EXPECT_EQ(events.front(), "recover");
    EXPECT_EQ(std::count(events.begin(), events.end(), "sleep 30"), 2);
    EXPECT_EQ(events[1], "status");
}

class ProbeTest : public ::testing::Test {
protected:
    fs::path root = make_temp_dir("zevo-probe-");
    FakePrograms programs;
    ~ProbeTest() override { fs::remove_all(root); }
};

TEST_F(ProbeTest, MacOsToolOutputs) {
    // User and system time are added, 12.5 + 5.25 = 17.75, and the trailing carriage return is
    // tolerated. Where the system part is missing, the user part stands alone.
    EXPECT_FLOAT_EQ(platform::parse_top_cpu("Processes: 1\nCPU usage: 12.5% user, 5.25% sys, 82.25% idle\r\n"), 17.75f);
    EXPECT_FLOAT_EQ(platform::parse_top_cpu("CPU usage: 12.5% user, 87.5% idle"), 12.5f);
    EXPECT_FLOAT_EQ(platform::parse_top_cpu(""), 0.0f);
    auto batt = platform::parse_pmset_batt("Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t19%; discharging");
    EXPECT_EQ(batt.percent, 19);
    EXPECT_TRUE(batt.on_battery);
    // Without a percentage in the text the battery counts as full, so a machine on mains is never
    // seen as low.
    EXPECT_EQ(platform::parse_pmset_batt("Now drawing from 'AC Power'").percent, 100);
    EXPECT_EQ(platform::parse_route_interface("   route to: default\ninterface: en0\n  flags: <UP>"), "en0");
    EXPECT_TRUE(platform::parse_ipconfig_metered("  SSID : Guest iPhone\n"));
    EXPECT_FALSE(platform::parse_ipconfig_metered("  SSID : OfficeNet\n"));
}

TEST_F(ProbeTest, CpuAndBatteryFromProcAndSys) {
    // The totals grow from 1000 to 2000 ticks. Idle grows by 600 and I/O wait by 200, leaving 200
    // of 1000 busy, or 20 percent. Counting I/O wait as work would give 40. The cpu0 line must not
    // be mixed in.
    auto a = platform::parse_proc_stat("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
    auto b = platform::parse_proc_stat("cpu  200 0 200 1300 300 0 0 0 0 0\n");
    ASSERT_TRUE(a && b);
    EXPECT_FLOAT_EQ(platform::cpu_percent_between(*a, *b), 20.0f);
    EXPECT_FALSE(platform::parse_proc_stat("intr 1 2 3"));

    struct Case {
        const char* status;
        const char* capacity;
        std::uint8_t percent;
        bool on_battery;
    } cases[] = {{"Discharging", "19", 19, true}, {"Discharging", "20", 20, true}, {"Charging", "5", 5, false},
                 {"Full", "", 100, false}};
    for (const auto& c : cases) {
        fs::remove_all(root / "ps");
        put(root / "ps" / "AC" / "type", "Mains\n");
        put(root / "ps" / "hidpp_battery_0" / "type", "Battery\n");  // a mouse
        // The Device scope marks a peripheral's battery. If it were not skipped, its 3 percent
        // could be reported instead of BAT0's value.
        put(root / "ps" / "hidpp_battery_0" / "scope", "Device\n");
        put(root / "ps" / "hidpp_battery_0" / "capacity", "3\n");
        put(root / "ps" / "BAT0" / "type", "Battery\n");
        put(root / "ps" / "BAT0" / "status", std::string(c.status) + "\n");
        // An empty capacity leaves the file out, and the reading then falls back to 100.
        if (*c.capacity) put(root / "ps" / "BAT0" / "capacity", std::string(c.capacity) + "\n");
        auto s = platform::query_battery_status(root / "ps");
        EXPECT_EQ(s.percent, c.percent) << c.status << c.capacity;
        EXPECT_EQ(s.on_battery, c.on_battery);
    }
    // With only mains and the mouse left, the answer is a full battery that is not in use.
    fs::remove_all(root / "ps" / "BAT0");
    auto mains = platform::query_battery_status(root / "ps");
    EXPECT_EQ(mains.percent, 100);
    EXPECT_FALSE(mains.on_battery);
}

TEST_F(ProbeTest, MeteredNetworkByNetworkManagerOrWifiName) {
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // The second row, with the all-zero destination, is the default route and names the interface
    // to ask about. The first is a plain subnet route.
    put(root / "route-wifi", header + "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
                                      "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
    put(root / "route-none", header);
    const std::string iw_guest = "Connected to 11:22:33:44:55:66 (on wlan0)\n\tSSID: Guest iPhone\n\tfreq: 2437\n";
    struct Case {
        const char* route;
        std::optional<std::string> nmcli;  // script body; nullopt: not installed
        std::optional<std::string> iw;
        bool metered;
    } cases[] = {
        {"route-wifi", "echo 'yes (guessed)'", std::nullopt, true},
        {"route-wifi", "echo no", "printf '" + iw_guest + "'", false},
        {"route-wifi", std::nullopt, "printf '" + iw_guest + "'", true},
        {"route-wifi", std::nullopt, "printf 'Connected to x\\n\\tSSID: OfficeNet\\n'", false},
        {"route-wifi", "echo unknown", "echo 'Not connected.'", false},
        {"route-wifi", "sleep 30", "printf '" + iw_guest + "'", true},  // a hanging tool is cut off
        {"route-none", "echo yes", std::nullopt, false},
    };
    programs.isolate(true);
    for (const auto& c : cases) {
        // Both tools are removed first so that one left from the previous case can't answer for
        // this one.
        programs.remove("nmcli");
        programs.remove("iw");
        if (c.nmcli) programs.add("nmcli", *c.nmcli);
        if (c.iw) programs.add("iw", *c.iw);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(platform::query_metered_status(root / c.route, std::chrono::seconds(1)), c.metered)
            << c.nmcli.value_or("-") << " " << c.iw.value_or("-");
        // The limit is one second per call. Finishing within four shows that the 30-second sleeper
        // was cut off and iw was still asked afterwards.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    }
}

TEST_F(ProbeTest, ForegroundWindowAndTemperatures) {
    // The fake answers two linked calls: -root gives the active window's id, and only that same id
    // gets a class back. Of the two class strings, the second, "Steam", is the one returned.
    programs.add("xprop",
                 "case \"$1\" in -root) echo '_NET_ACTIVE_WINDOW(WINDOW): window id # 0x3a00007';;\n"
                 "-id) [ \"$2\" = 0x3a00007 ] && echo 'WM_CLASS(STRING) = \"steam\", \"Steam\"';; esac");
    const char* old_display = std::getenv("DISPLAY");
    setenv("DISPLAY", ":0", 1);
    EXPECT_EQ(platform::query_frontmost_app(), "Steam");
    // The fake xprop is still there, so the empty answer comes from the missing display alone.
    unsetenv("DISPLAY");
    EXPECT_EQ(platform::query_frontmost_app(), "");
    if (old_display) setenv("DISPLAY", old_display, 1);

    // A CPU sensor comes first with a higher reading; it must be passed over by its driver name.
    put(root / "hwmon" / "hwmon0" / "name", "k10temp\n");
    put(root / "hwmon" / "hwmon0" / "temp1_input", "70000\n");
    put(root / "hwmon" / "hwmon1" / "name", "amdgpu\n");
    put(root / "hwmon" / "hwmon1" / "temp1_label", "edge\n");
    // The kernel reports thousandths of a degree, so 45000 is 45.0. The label, not the file
    // number, tells edge from junction, and junction becomes the hotspot.
    put(root / "hwmon" / "hwmon1" / "temp1_input", "45000\n");
    put(root / "hwmon" / "hwmon1" / "temp2_label", "junction\n");
    put(root / "hwmon" / "hwmon1" / "temp2_input", "52500\n");
    auto amd = platform::query_gpu_temps(root / "hwmon");
    EXPECT_TRUE(amd.measured);
    EXPECT_FLOAT_EQ(amd.gpu, 45.0f);
    EXPECT_FLOAT_EQ(amd.hotspot, 52.5f);

    programs.isolate(true);
    programs.add_simple("nvidia-smi", "61\n");
    // The hwmon folder does not exist here, so the reading must come from nvidia-smi. Once that is
    // removed too, the result says it was not measured.
    auto nv = platform::query_gpu_temps(root / "none");
    EXPECT_TRUE(nv.measured);
    EXPECT_FLOAT_EQ(nv.gpu, 61.0f);
    programs.remove("nvidia-smi");
    EXPECT_FALSE(platform::query_gpu_temps(root / "none").measured);
}

class ConsolidationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory::init_local_memory().ok());
        // The time of the last run is kept outside the fixture; without a reset, an earlier test's
        // run could hold this one back for its hour.
        automation::reset_consolidation_clock();
        // The spaces around the answer are deliberate: the stored summary must come out trimmed.
        ollama_.on("POST", "/api/chat", FakeAnswer::json(R"({"message":{"role":"assistant","content":"  - özet  "}})"));
    }
    void fill(const std::string& session, int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(memory::save_conversation("user", "m" + std::to_string(i), "Kavu", session));
    }
    // The default listing puts a model that is not usable first, so picking the first row would be
    // caught.
    automation::ConsolidationOptions options(std::optional<std::string> listing =
                                                 "NAME            ID    SIZE\nllama3:8b  a  1GB\nqwen2.5:7b  b  4GB\n") {
        automation::ConsolidationOptions o;
        o.ollama_list = [listing] { return listing; };
        o.base_url = ollama_.url();
        o.steady_now = [this] { return clock_; };
        return o;
    }
    std::size_t count(const std::string& session) {
        return memory::get_conversation_history(session, -1).value().size();
    }

    TempHome home_;
    FakeHttpServer ollama_;
    // Moved by hand in the tests, so an hour passes without waiting.
    std::chrono::steady_clock::time_point clock_{std::chrono::hours(1000)};
};

TEST_F(ConsolidationTest, LongSessionsBecomeOneSummary) {
    // One message below the threshold and one at it: 19 stay untouched, 20 are summarised.
    fill("short", 19);
    fill("long", 20);
    automation::run_idle_consolidation(options());
    EXPECT_EQ(count("short"), 19u);
    auto rows = memory::get_conversation_history("long", -1).value();
    // One summary followed by the five newest messages, m15 to m19.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].role, "system");
    EXPECT_EQ(rows[0].content, "[ÖZET] - özet");
    EXPECT_EQ(rows[0].agent_name, "ZEVO-IdleConsolidator");
    EXPECT_EQ(rows[1].content, "m15");
    ASSERT_EQ(ollama_.request_count(), 1u);
    auto body = nlohmann::json::parse(ollama_.requests()[0].body);
    EXPECT_EQ(body["model"], "qwen2.5:7b");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["messages"][0]["content"].get<std::string>().rfind("Aşağıdaki konuşmayı 3-5 madde", 0), 0u);

    // Within the hour nothing runs; after it the session is summarised again once it is long.
    fill("long", 14);
    clock_ += std::chrono::minutes(59);
    automation::run_idle_consolidation(options());
    EXPECT_EQ(ollama_.request_count(), 1u);
    // 59 + 2 = 61 minutes since the first run, just past the hour.
    clock_ += std::chrono::minutes(2);
    automation::run_idle_consolidation(options());
    EXPECT_EQ(count("long"), 6u);

    // No usable model: nothing runs and the hour does not start.
    automation::reset_consolidation_clock();
    fill("long", 14);
    automation::run_idle_consolidation(options("NAME ID\nllama3:8b a\n"));
    EXPECT_EQ(ollama_.request_count(), 2u);
    // The clock has not moved since the run without a usable model, so this request shows that run
    // did not use up the hour.
    automation::run_idle_consolidation(options());
    EXPECT_EQ(ollama_.request_count(), 3u);
}

TEST_F(ConsolidationTest, ARunTakesAtMostItsShareOfSessions) {
    fill("a", 20);
    fill("b", 20);
    auto o = options();
    o.max_sessions = 1;
    automation::run_idle_consolidation(o);
    EXPECT_EQ(ollama_.request_count(), 1u);
    // One session shrinks to 6 and the other keeps its 20. Which goes first is left open.
    EXPECT_EQ(count("a") + count("b"), 26u);
}

TEST_F(ConsolidationTest, FailuresDeleteNothing) {
    fill("long", 25);
    {
        auto db = memory::open_local_store();
        // Refuses only the summary row, so ordinary messages can still be saved. Old rows may go
        // only if the summary was stored; otherwise the conversation would be lost.
        ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON conversations "
                             "WHEN NEW.agent_name = 'ZEVO-IdleConsolidator' BEGIN SELECT RAISE(ABORT, 'full'); END;"));
    }
    automation::run_idle_consolidation(options());
    EXPECT_EQ(count("long"), 25u);

    // Lets the second run start whatever the first one did to the hour.
    automation::reset_consolidation_clock();
    auto o = options();
    {
        // The server dies at the end of this block, leaving an address where nobody listens.
        FakeHttpServer gone;
        o.base_url = gone.url();
    }
    LogLines lines;
    automation::run_idle_consolidation(o);
    EXPECT_EQ(count("long"), 25u);
    auto all = lines.take();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().rfind("[IDLE-CONSOL] Ollama ulaşılamıyor: ", 0), 0u);
}

TEST(ModelStatus, FindsAUsableModelOnce) {
    LogLines lines;
    automation::ConsolidationOptions o;
    o.ollama_list = [] { return std::optional<std::string>("NAME ID SIZE\n"); };
    automation::run_ollama_model_status_tick(o);
    // A listing with only its header names no model, so the status is 0.
    EXPECT_EQ(automation::OLLAMA_MODEL_STATUS.load(), 0u);
    o.ollama_list = [] { return std::optional<std::string>("NAME ID SIZE\nqwen2.5:7b abc 4.7 GB\n"); };
    automation::run_ollama_model_status_tick(o);
    // The repeated tick must stay silent; the check below expects one line for both.
    automation::run_ollama_model_status_tick(o);
    EXPECT_EQ(automation::OLLAMA_MODEL_STATUS.load(), 100u);
    EXPECT_EQ(lines.take(), std::vector<std::string>{"[DAEMON] Cognitive model detected in Ollama. Core ready."});
    // No listing at all, as when Ollama is absent, brings the status back to 0.
    o.ollama_list = [] { return std::optional<std::string>(); };
    automation::run_ollama_model_status_tick(o);
    EXPECT_EQ(automation::OLLAMA_MODEL_STATUS.load(), 0u);
}

// The status check keeps its own record: the local model's download progress
// (what the telemetry reports) stays as the download left it, whether
// `ollama list` names a usable model or Ollama is not there at all.
TEST(ModelStatus, LeavesTheDownloadProgressAlone) {
    FakePrograms programs;
    programs.isolate(false);
    // 0 and 37 would expose a check that writes its 100 into the progress, and 100 one that writes
    // its 0.
    for (std::uint32_t progress : {0u, 37u, 100u}) {
        SCOPED_TRACE(progress);
        models::QWEN_DOWNLOAD_PROGRESS.store(progress);
        programs.add_simple("ollama", "NAME ID SIZE\ngemma3:4b abc 3.3 GB\n");
        // Called without options, so the listing comes from the fake ollama program and not from a
        // lambda.
        automation::run_ollama_model_status_tick();
        EXPECT_EQ(automation::OLLAMA_MODEL_STATUS.load(), 100u);
        EXPECT_EQ(models::QWEN_DOWNLOAD_PROGRESS.load(), progress);
        programs.remove("ollama");
        automation::run_ollama_model_status_tick();
        EXPECT_EQ(automation::OLLAMA_MODEL_STATUS.load(), 0u);
        EXPECT_EQ(models::QWEN_DOWNLOAD_PROGRESS.load(), progress);
    }
    // The progress is a global, so it goes back to 0 for the tests that follow.
    models::QWEN_DOWNLOAD_PROGRESS.store(0);
}

}  // namespace
}  // namespace zevo::testing
