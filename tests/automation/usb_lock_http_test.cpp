// End to end: a node's HTTP server with the lock watch running on the real
// key check; /api/ answers 503 while locked and opens within about 2 s of the
// enrolled key pair appearing, then locks again when one key goes.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "automation/usb_lock_watch.hpp"
#include "http/http_test_support.hpp"
#include "memory/crypto_shield.hpp"
#include "memory/stores.hpp"
#include "platform/volumes.hpp"
#include "support/temp_home.hpp"

namespace zevo::testing {
namespace {

namespace fs = std::filesystem;

std::string status_of(std::uint16_t port, const std::string& path) {
    http::testing::Client client(port);
    if (!client.connected()) return "";
    client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const auto answer = client.read_all();
    if (!answer) return "";
    return answer->substr(0, answer->find("\r\n"));
}

// The watch checks every 2 s; the generous waits keep a loaded machine from
// failing the test while still requiring that the gate follows the keys.
TEST(UsbLockHttp, ApiFollowsTheKeys) {
    TempHome home;
    ASSERT_TRUE(memory::init_local_memory().ok());
    const fs::path roots = make_temp_dir("zevo-volumes-");
    platform::set_volume_roots(std::vector<fs::path>{roots});
    const fs::path stick = roots / "STICK";
    fs::create_directories(stick);
    auto put_key = [&](const char* name, char fill) {
        std::ofstream(stick / name, std::ios::binary) << std::string(64, fill);
    };

    http::testing::TestServer server;
    ASSERT_NE(server.port(), 0);
    std::atomic<bool> stop{false};
    automation::UsbLockWatchOptions options;  // real check, 2 s interval
    options.migrate = []() -> Result<std::uint64_t> { return std::uint64_t{0}; };
    options.keep_running = [&] { return !stop.load(); };
    options.sleep = [&](std::chrono::milliseconds d) {
        for (auto waited = std::chrono::milliseconds(0); waited < d && !stop.load(); waited += std::chrono::milliseconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    std::thread watch([options] { automation::UsbLockWatch(options).run(); });

    auto within = [&](std::chrono::milliseconds limit, auto pred) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return pred();
    };
    const std::string locked = "HTTP/1.1 503 Service Unavailable";
    EXPECT_TRUE(within(std::chrono::milliseconds(15000), [&] { return status_of(server.port(), "/api/tasks") == locked; }));

    put_key("master_key_a.bin", 'a');
    put_key("master_key_b.bin", 'b');
    EXPECT_TRUE(within(std::chrono::milliseconds(15000),
                       [&] { return status_of(server.port(), "/api/tasks") == "HTTP/1.1 200 OK"; }));

    fs::remove(stick / "master_key_b.bin");
    EXPECT_TRUE(within(std::chrono::milliseconds(15000), [&] { return status_of(server.port(), "/api/tasks") == locked; }));

    stop.store(true);
    watch.join();
    platform::set_volume_roots(std::nullopt);
    memory::GLOBAL_SLEEP.store(false);
    std::error_code ec;
    fs::remove_all(roots, ec);
}

}  // namespace
}  // namespace zevo::testing
