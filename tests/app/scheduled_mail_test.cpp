// A scheduled e-mail from the command table to the mail server: the task is
// created through the dispatcher, one monitor pass sends it over implicit TLS
// with AUTH, and the task list reports it completed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/command_table.hpp"
#include "automation/daemon_monitor.hpp"
#include "automation/smtp_fixture.hpp"
#include "base/channel.hpp"
#include "memory/stores.hpp"
#include "swarm/commands.hpp"

namespace zevo::testing {
namespace {

using nlohmann::json;

TEST(ScheduledMail, CreatedTaskIsSentByOneMonitorPass) {
    TempHome home;
    ASSERT_TRUE(memory::init_local_memory().ok());
    // The test server presents its own certificate, which no system store knows. The variable has
    // to be set before the pass, when the connection is made.
    setenv("ZEVO_SMTP_CA_FILE", TestCertificate::get().cert.c_str(), 1);
    AioSmtpd server("implicit");
    server.configure();

    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    SharedCells cells;
    app::Dispatcher dispatcher(make_state(tx, cells), 5318);
    // The target becomes the recipient and the payload the body, as the checks below show. The
    // task carries no time of its own and is pending, so the first pass takes it.
    json task = {{"id", "mail-1"},          {"name", "Günlük rapor"}, {"task_type", "email"},
                 {"target", "dest@example.org"}, {"payload", "Merhaba, rapor hazır."}, {"status", "pending"}};
    auto created = dispatcher.invoke("create_agent_task", {{"task", task}});
    ASSERT_TRUE(created.ok()) << created.error();

    automation::MonitorOptions o;
    // Fixed answers replace the probes of battery, network, processor and graphics card, so the
    // pass cannot depend on the machine running the test.
    o.model_status_tick = [] {};
    o.check_keys = [] { return true; };
    o.battery = [] { return platform::BatteryStatus{}; };
    o.metered = [] { return false; };
    o.frontmost_app = [] { return std::string(); };
    o.cpu = [] { return 0.0f; };
    o.temps = [] { return platform::GpuTemps{}; };
    o.vram_gb = [] { return 8u; };
    // The options keep only a pointer, so the flag must outlive the monitor.
    std::atomic<bool> flag{false};
    o.lock_flag = &flag;
    // These are the same cells the dispatcher's state was made from.
    automation::DaemonMonitor({cells.allocated_vram_gb, cells.gpu_temp, cells.hotspot_temp, cells.native_app_active,
                               cells.host_idle},
                              o)
        .pass();
    unsetenv("ZEVO_SMTP_CA_FILE");

    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"dest@example.org"});
    // A mail sent without a login compares as empty text and fails here instead of throwing.
    EXPECT_EQ(mails[0].login.value_or(""), server.user());
    EXPECT_EQ(mails[0].body, "Merhaba, rapor hazır.");
    EXPECT_EQ(mails[0].header("Subject"), "ZEVO Scheduled Task Mail");

    // The monitor was given no dispatcher, so the completed status can only arrive by way of the
    // stored task.
    auto tasks = dispatcher.invoke("get_agent_tasks", json::object());
    ASSERT_TRUE(tasks.ok()) << tasks.error();
    const auto& list = tasks.value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["status"], "completed");
    EXPECT_EQ(list[0]["last_run_result"],
              "[KAVU MAIL DISPATCH SUCCESS] Real e-mail successfully delivered to <dest@example.org> via localhost.");
}

}  // namespace
}  // namespace zevo::testing
