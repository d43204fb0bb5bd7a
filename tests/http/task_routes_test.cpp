// Task, integration, simulator and live-source routes over real HTTP on
// 127.0.0.1 with a temporary HOME and fake weather services.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "automation/scheduled_tasks.hpp"
#include "http/routes/tasks.hpp"
#include "http_test_support.hpp"
#include "memory/notes.hpp"
#include "memory/stores.hpp"
#include "memory/agent_tasks.hpp"
#include "platform/volumes.hpp"
#include "support/temp_home.hpp"
#include "web/web_test_support.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;
using zevo::testing::FakeAnswer;
namespace fs = std::filesystem;

// The same value is registered with the gate in SetUp and sent in the `x-zevo-god` header; the two
// must match for a call to count as the admin's.
const std::string kSession(64, 'd');

// Runs the task, integration, simulator and weather routes against local stores in a temporary
// home. Tests switch between the admin and an end user per call, with both sharing the same server
// and the same stored rows.
class TaskRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        // An empty list is a value of its own here: it leaves the tests with no volume roots,
        // whereas the `nullopt` in TearDown withdraws the setting.
        platform::set_volume_roots(std::vector<fs::path>{});
        ASSERT_TRUE(memory::init_local_memory().ok());
        // Set after the gate reset above, so that the reset cannot undo it.
        set_god_session(kSession);
    }
    void TearDown() override {
        testing::reset_gate_state();
        platform::set_volume_roots(std::nullopt);
    }
    // Calls are the admin's unless the last argument is false; an end user's call simply lacks the
    // session header.
    std::string call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool admin = true) {
        const std::string who = admin ? "x-zevo-god: " + kSession + "\r\n" : "";
        return testing::call(srv.port(), method, target, body, who);
    }
    // Builds a body that the create route accepts as it stands. Tests change or erase single
    // fields to reach one rule at a time, and reuse an `id` when they want to replace a stored
    // row.
    json task(const std::string& id, json next_run = nullptr, const std::string& type = "reminder") {
        return {{"id", id},           {"name", "n"},       {"task_type", type}, {"target", "t@example.org"},
                {"payload", "hello"}, {"status", "pending"}, {"next_run", next_run}};
    }
    // Declared before `srv` so that the temporary home is in place when the server starts and
    // outlives it.
    zevo::testing::TempHome home;
    testing::TestServer srv;
};

// Who reaches which row: the admin rows refuse a caller without the session.
TEST_F(TaskRoutes, AccessOfEachRow) {
    struct Case {
        const char* method;
        const char* path;
        bool admin_only;
    };
    const Case cases[] = {
        {"GET", "/api/tasks", false},          {"POST", "/api/tasks/create", false},
        {"POST", "/api/tasks/delete", false},  {"GET", "/api/integration/get", true},
        {"POST", "/api/integration/save", true}, {"GET", "/api/simulate/usb", true},
        {"POST", "/api/simulate/preempt", true}, {"GET", "/api/external_source_health", true},
    };
    const std::string gate = "{\"error\":\"forbidden\",\"message\":\"Bu işlem God yetkisi gerektirir — son kullanıcı "
                             "paneli erişemez.\"}";
    // The gate is recognised by its exact body, since a status alone would not tell it from other
    // refusals. Comparing the match with `admin_only` checks both directions: admin rows must give
    // this text and open rows must not. The requests have empty bodies, so an open row may well
    // answer with a decoding error, which is fine here.
    for (const auto& c : cases) {
        const std::string user = call(c.method, c.path, "", false);
        EXPECT_EQ(body_of(user) == gate, c.admin_only) << c.path;
        EXPECT_NE(status_line(call(c.method, c.path, "")), "HTTP/1.1 501 Not Implemented") << c.path;
    }
    // The simulators refuse even the admin, for each of the three methods. The status is 403 as at
    // the gate, so it is the body that shows the call got past the gate.
    for (const char* method : {"GET", "POST", "DELETE"})
        for (const char* path : {"/api/simulate/usb", "/api/simulate/preempt"}) {
            const std::string a = call(method, path, "{}");
            EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden");
            EXPECT_EQ(body_of(a), R"({"status":"error","message":"Simulators decommissioned in live mode"})");
        }
}

// A listener on 127.0.0.1 that counts the connections it accepts, closing each at once.
class CountingListener {
public:
    // The zeroed address leaves the port at 0, so the system picks a free one and `getsockname`
    // reads it back. If any of the three calls fails, `port_` stays 0, which the test checks
    // before using the listener.
    CountingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
        // Started last in the constructor, when the descriptor and the counters it uses are
        // already set.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The 20 ms timeout returns control to the loop condition, so the destructor waits
                // only briefly when no connection arrives.
                if (::poll(&p, 1, 20) <= 0) continue;
                const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) continue;
                // Counted before the close, so a client that notices the closed connection has
                // already been counted.
                ++accepted_;
                ::close(conn);
            }
        });
    }
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // descriptor closed. Closing earlier could leave the thread polling a descriptor number that
    // had been reused.
    ~CountingListener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Both values cross threads: the destructor writes `stop_` for the loop to read, and the loop
    // writes `accepted_` for the test to read.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Tasks that send through the owner's mail and message accounts are the
// admin's: an end user's is refused and stored nowhere, so the scheduler
// dials no mail server, and an end user may not turn a stored mail task into
// something else either. The admin's mail task is stored and sent as before.
TEST_F(TaskRoutes, SendingTasksNeedTheSession) {
    const std::string gate = "{\"error\":\"forbidden\",\"message\":\"Bu işlem God yetkisi gerektirir — son kullanıcı "
                             "paneli erişemez.\"}";
    const std::string ok = R"({"status":"success"})";
    CountingListener smtp;
    ASSERT_NE(smtp.port(), 0);
    // Points the owner's mail account at the counting listener, so any attempt to send mail shows
    // up as a connection. No SMTP conversation follows, because the listener closes at once.
    const json settings = {{"host", "127.0.0.1"}, {"port", smtp.port()},           {"username", "owner"},
                           {"password", "pw"},    {"from_address", "o@example.org"}, {"security", "starttls"}};
    ASSERT_TRUE(memory::memory_store_local("smtp_config", settings.dump(), "preference").ok());

    // The type doubles as the task id, so the two attempts could not overwrite each other if they
    // were stored.
    for (const char* type : {"email", "whatsapp"}) {
        const std::string a = call("POST", "/api/tasks/create", task(type, nullptr, type).dump(), false);
        EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden") << type;
        EXPECT_EQ(body_of(a), gate) << type;
    }
    EXPECT_EQ(body_of(call("GET", "/api/tasks", "", false)), "[]");
    // A tick picks up a task without a next run, as the admin's half below shows, so a wrongly
    // stored mail task would dial the listener here.
    automation::run_scheduler_tick();
    EXPECT_EQ(smtp.accepted(), 0);

    ASSERT_EQ(body_of(call("POST", "/api/tasks/create", task("mail", nullptr, "email").dump())), ok);
    // Same id as the admin's task but a harmless type. Checking only the type that was sent would
    // let this through and replace the stored row, so the guard has to look at the stored type as
    // well.
    json swapped = task("mail", nullptr, "reminder");
    swapped["target"] = "caller@example.org";
    EXPECT_EQ(body_of(call("POST", "/api/tasks/create", swapped.dump(), false)), gate);
    // The refusal must also leave the row untouched, so both fields the swap tried to change are
    // compared with the admin's values.
    json listed = json::parse(body_of(call("GET", "/api/tasks", "", false)));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["task_type"], "email");
    EXPECT_EQ(listed[0]["target"], "t@example.org");
    // The admin's task reaches the server: the listener above would have seen the end user's.
    automation::run_scheduler_tick();
    // A lower bound is enough: the test asks whether the server was dialled, not how many attempts
    // one tick makes.
    EXPECT_GE(smtp.accepted(), 1);
}

// The guard reads the stored task by its id: an end user who fills the
// list past its answer budget first still cannot replace the owner's task.
TEST_F(TaskRoutes, TheGuardFindsTheOwnersTaskBehindAFullList) {
    const std::string gate = "{\"error\":\"forbidden\",\"message\":\"Bu işlem God yetkisi gerektirir — son kullanıcı "
                             "paneli erişemez.\"}";
    // The late date sorts this task behind the fillers below, which is what pushes it off the end
    // of the list answer.
    json mail = task("mail", "2099-01-01 10:00", "email");
    ASSERT_EQ(status_line(call("POST", "/api/tasks/create", mail.dump())), "HTTP/1.1 200 OK");
    for (int i = 0; i < 5; ++i) {  // earlier next runs: listed before the owner's task
        json filler = task("fill" + std::to_string(i), "2030-01-01 10:00");
        // Five descriptions of 1048576 bytes add up to 5242880 bytes, enough to keep the answer
        // from holding all six tasks.
        filler["description"] = std::string(1048576, 'd');
        ASSERT_EQ(status_line(call("POST", "/api/tasks/create", filler.dump(), false)), "HTTP/1.1 200 OK") << i;
    }
    const json listed = json::parse(body_of(call("GET", "/api/tasks", "", false)));
    ASSERT_LT(listed.size(), 6u);  // the owner's task is past the budget
    json swapped = task("mail", nullptr, "note");
    EXPECT_EQ(body_of(call("POST", "/api/tasks/create", swapped.dump(), false)), gate);
    // Read from the store, because the list no longer shows this task. The outer check covers a
    // failed read; `value_or` turns a missing row into an empty string, which fails the comparison
    // instead of dereferencing nothing.
    auto stored = memory::agent_task_type("mail");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value_or(""), "email");
}

TEST_F(TaskRoutes, CreateListDelete) {
    EXPECT_EQ(body_of(call("GET", "/api/tasks", "", false)), "[]");
    const std::string ok = R"({"status":"success"})";
    EXPECT_EQ(body_of(call("POST", "/api/tasks/create", task("a").dump(), false)), ok);
    // Creating with an existing id replaces the row: the list still has one entry afterwards, now
    // with the second name.
    json second = task("a");
    second["name"] = "second";
    EXPECT_EQ(body_of(call("POST", "/api/tasks/create", second.dump(), false)), ok);
    json listed = json::parse(body_of(call("GET", "/api/tasks", "", false)));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "second");
    EXPECT_EQ(listed[0]["next_run"], nullptr);

    json no_status = task("b");
    no_status.erase("status");
    const std::string bad = call("POST", "/api/tasks/create", no_status.dump(), false);
    EXPECT_EQ(status_line(bad), "HTTP/1.1 400 Bad Request");
    // `rfind` with position 0 matches only at the start, so this is a prefix test. The line and
    // column that follow depend on the dumped body and are left out.
    EXPECT_EQ(json::parse(body_of(bad))["error"].get<std::string>().rfind("Invalid JSON: missing field `status`", 0), 0u);

    EXPECT_EQ(body_of(call("POST", "/api/tasks/delete", R"({"id":"a"})", false)), ok);
    // Deleting an unknown id also reports success, so a repeated delete is no error for the
    // caller.
    EXPECT_EQ(body_of(call("POST", "/api/tasks/delete", R"({"id":"never"})", false)), ok);
    EXPECT_EQ(body_of(call("GET", "/api/tasks", "", false)), "[]");
    EXPECT_EQ(body_of(call("POST", "/api/tasks/delete", "{}", false)),
              R"({"error":"Invalid JSON: missing field `id` at line 1 column 2"})");
}

// A next run time the scheduler can read is stored as sent; anything else,
// a day the calendar lacks included, is refused before it is stored.
TEST_F(TaskRoutes, NextRunAndCaps) {
    struct Case {
        json sent;
        const char* stored;  // nullptr: refused
    };
    // Accepted forms have a space or `T` between date and time, and optional two-digit seconds.
    // The calendar is checked too: 2028 is a leap year and has a 29 February, 2027 does not, and
    // April has no 31st. Hour 24, a trailing `Z` and the empty string are refused.
    const Case cases[] = {
        {"2026-12-17 10:00", "2026-12-17 10:00"},
        {"2026-12-17T10:00:30", "2026-12-17T10:00:30"},
        {"2026-12-17 23:59:59", "2026-12-17 23:59:59"},
        {"2028-02-29 10:00", "2028-02-29 10:00"},
        {"2099-02-31 10:00", nullptr},
        {"2027-02-29 10:00", nullptr},
        {"2026-04-31 08:00:00", nullptr},
        {"tomorrow", nullptr},
        {"", nullptr},
        {"2026-13-01 10:00", nullptr},
        {"2026-12-17 24:00", nullptr},
        {"2026-12-17 10:00:3", nullptr},
        {"2026-12-17 10:00:00Z", nullptr},
        {"2026/12/17 10:00", nullptr},
    };
    // The cases share the id `t`, so each accepted one replaces the row before it and the list
    // entry at index 0 is the one just sent. Accepted text comes back unchanged, with no
    // conversion between the two separators.
    for (const auto& c : cases) {
        const std::string a = call("POST", "/api/tasks/create", task("t", c.sent).dump(), false);
        if (!c.stored) {
            EXPECT_EQ(status_line(a), "HTTP/1.1 400 Bad Request") << c.sent;
            EXPECT_EQ(json::parse(body_of(a))["error"].get<std::string>().rfind("Geçersiz next_run: ", 0), 0u) << c.sent;
            continue;
        }
        ASSERT_EQ(status_line(a), "HTTP/1.1 200 OK") << c.sent << body_of(a);
        EXPECT_EQ(json::parse(body_of(call("GET", "/api/tasks", "", false)))[0]["next_run"], c.stored);
    }

    struct Cap {
        const char* field;
        std::size_t limit;
    };
    // Each cap is tried from both sides: exactly `limit` characters pass, and one more is refused
    // with an error that names the field.
    for (const Cap cap : {Cap{"name", kTaskNameMaxChars}, Cap{"target", kTaskTargetMaxChars},
                          Cap{"payload", kTaskPayloadMaxChars}, Cap{"cron_expression", kTaskCronMaxChars}}) {
        json at_limit = task("cap");
        std::string text;
        // `ç` takes two bytes in UTF-8, so a text at the cap is twice `limit` bytes long. A check
        // that counted bytes would refuse it.
        for (std::size_t i = 0; i < cap.limit; ++i) text += "ç";  // characters, not bytes
        at_limit[cap.field] = text;
        const std::string at = call("POST", "/api/tasks/create", at_limit.dump(), false);
        EXPECT_EQ(status_line(at), "HTTP/1.1 200 OK") << cap.field << body_of(at);
        at_limit[cap.field] = text + "x";
        const std::string over = call("POST", "/api/tasks/create", at_limit.dump(), false);
        EXPECT_EQ(status_line(over), "HTTP/1.1 400 Bad Request") << cap.field;
        EXPECT_NE(body_of(over).find(cap.field), std::string::npos);
    }
}

TEST_F(TaskRoutes, IntegrationReadWithholdsSecrets) {
    // With nothing stored, both accounts still appear in the answer, marked as not configured.
    EXPECT_EQ(body_of(call("GET", "/api/integration/get")), R"({"smtp":{"configured":false},"twilio":{"configured":false}})");
    struct Case {
        const char* smtp;
        const char* twilio;
        const char* answer;
    };
    // An object loses its secret and gains `configured`, which is true only for a secret that is
    // not empty. That flag is computed: the stored `"configured":false` beside a real token comes
    // back as true. JSON that is no object passes through as it is, as `[1,2]` and `null` do,
    // while text that does not parse reads as not configured.
    const Case cases[] = {
        {R"({"host":"h","port":465,"username":"u","from_address":"f","password":"hunter2"})", R"({"auth_token":""})",
         R"({"smtp":{"configured":true,"from_address":"f","host":"h","port":465,"username":"u"},"twilio":{"configured":false}})"},
        {"[1,2]", R"({"token":"tok-9","configured":false})",
         R"({"smtp":[1,2],"twilio":{"configured":true}})"},
        {"not json", "null", R"({"smtp":{"configured":false},"twilio":null})"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(memory::memory_store_local("smtp_config", c.smtp, "preference").ok());
        ASSERT_TRUE(memory::memory_store_local("twilio_config", c.twilio, "preference").ok());
        EXPECT_EQ(body_of(call("GET", "/api/integration/get")), c.answer) << c.smtp;
    }
    // The same masking on the plain note read.
    ASSERT_TRUE(memory::memory_store_local("smtp_config", R"({"host":"h","password":"hunter2"})", "preference").ok());
    // The note route returns the note as a string, so the masked object appears as escaped JSON
    // inside `value`.
    EXPECT_EQ(body_of(call("GET", "/api/memory/get_local?key=smtp_config")),
              R"({"value":"{\"configured\":true,\"host\":\"h\"}"})");
}

// A UI that saves back what it read keeps the stored secret; the mask does
// too; null or "" clears it. Both writes are tried.
TEST_F(TaskRoutes, IntegrationSaveKeepsSecrets) {
    // Both request fields are strings that contain JSON, hence the inner `dump()`. A string passed
    // as `smtp` is sent without quoting, which lets the test save text that is not JSON at all.
    auto save = [&](const json& smtp, const json& twilio) {
        return call("POST", "/api/integration/save",
                    json{{"smtp_json", smtp.is_string() ? smtp.get<std::string>() : smtp.dump()},
                         {"twilio_json", twilio.dump()}}
                        .dump());
    };
    // Reads the store directly, past the masking of the routes, so the secrets themselves can be
    // compared. It parses the note and therefore cannot be used for the plain text case at the
    // end.
    auto stored = [](const char* key) { return json::parse(memory::memory_get_local(key).value().value()); };
    const std::string ok = R"({"status":"success"})";
    EXPECT_EQ(body_of(save({{"host", "h"}, {"password", "p1"}}, {{"auth_token", "t1"}, {"sid", "s"}})), ok);

    // What was read has no password or token, only the `configured` flags, so saving it back must
    // fill both secrets in from the store.
    const json read = json::parse(body_of(call("GET", "/api/integration/get")));
    EXPECT_EQ(body_of(save(read["smtp"], read["twilio"])), ok);
    EXPECT_EQ(stored("smtp_config")["password"], "p1");
    EXPECT_EQ(stored("twilio_config")["auth_token"], "t1");

    struct Case {
        json password;
        json kept;  // what the store holds afterwards (null: no key)
    };
    // The order of the cases is part of the test, since each starts from what the previous one
    // stored. The mask first keeps `p1`, then `p2` replaces it and the mask keeps that. The empty
    // string clears the secret, so the next mask has nothing to restore and the key disappears.
    // After `p3`, null clears it again.
    const Case cases[] = {
        {"********", "p1"}, {"p2", "p2"}, {"********", "p2"}, {"", ""}, {"********", nullptr}, {"p3", "p3"}, {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(body_of(save({{"host", "h"}, {"password", c.password}}, {{"sid", "s"}})), ok);
        const json smtp = stored("smtp_config");
        // A mask with nothing behind it must leave no key, so that the asterisks are never stored
        // as a password. For the last case, `value` falls back to null, so a stored null and a
        // missing key both pass.
        if (c.kept.is_null() && !c.password.is_null()) EXPECT_FALSE(smtp.contains("password")) << c.password;
        else EXPECT_EQ(smtp.value("password", json()), c.kept) << c.password;
        // The token is left out of each of these saves and must survive them all, whatever happens
        // to the mail password.
        EXPECT_EQ(stored("twilio_config")["auth_token"], "t1");
    }
    // Text that is no JSON is stored as sent.
    EXPECT_EQ(body_of(save("not json", json::object())), ok);
    EXPECT_EQ(memory::memory_get_local("smtp_config").value(), "not json");
    // Both fields are required, even for a caller that wants to change only one account.
    const std::string bad = call("POST", "/api/integration/save", R"({"smtp_json":"{}"})");
    EXPECT_EQ(status_line(bad), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(json::parse(body_of(bad))["error"].get<std::string>().rfind("Invalid JSON: missing field `twilio_json`", 0), 0u);
}

TEST_F(TaskRoutes, SourceHealthStartsAtZero) {
    // Compared as parsed JSON, so key order is irrelevant but an extra or missing source fails the
    // test.
    const json health = json::parse(body_of(call("GET", "/api/external_source_health")));
    EXPECT_EQ(health, json::parse(R"({"duckduckgo":0,"github":0,"reddit":0,"wikipedia":0})"));
}

TEST_F(TaskRoutes, Weather) {
    web::testing::FakeSources sources;
    auto& server = sources.server;
    // Returns the coordinates it was asked for, which lets the test see what position the route
    // chose.
    server.on("GET", "/v1/forecast", [](const zevo::testing::FakeRequest& r) {
        return FakeAnswer::json(json{{"at", r.query_param("latitude").value_or("") + "," + r.query_param("longitude").value_or("")},
                                     {"current", {{"temperature_2m", 11.5}}}}
                                    .dump());
    });
    // Knows one city only; other names get an empty result list, the way to test the fallback.
    server.on("GET", "/v1/search", [](const zevo::testing::FakeRequest& r) {
        if (r.query_param("name") != "Ankara") return FakeAnswer::json(R"({"results":[]})");
        return FakeAnswer::json(R"({"results":[{"latitude":39.92,"longitude":32.85,"name":"Ankara"}]})");
    });
    struct Case {
        const char* target;
        const char* at;
        const char* city;
        bool geocoded;
    };
    // Coordinates count only as a pair: `lat` alone falls back to the default position and
    // İstanbul. A full pair needs no geocoding and keeps the given city, or an empty name without
    // one. Of two `city` parameters the last wins, and a city the geocoder does not know also ends
    // at the default.
    const Case cases[] = {
        {"/api/weather", "41.01,28.95", "İstanbul", false},
        {"/api/weather?lat=1.5&lon=2.5&city=Yer", "1.5,2.5", "Yer", false},
        {"/api/weather?lat=1.5", "41.01,28.95", "İstanbul", false},
        {"/api/weather?lat=1.5&lon=2.5", "1.5,2.5", "", false},
        {"/api/weather?city=Ankara", "39.92,32.85", "Ankara", true},
        {"/api/weather?city=Nowhere&city=Ankara", "39.92,32.85", "Ankara", true},
        {"/api/weather?city=Mu%C4%9Fla", "41.01,28.95", "İstanbul", true},
    };
    for (const auto& c : cases) {
        const auto asked = server.requests().size();
        const std::string a = call("GET", c.target, "", false);
        ASSERT_EQ(status_line(a), "HTTP/1.1 200 OK") << c.target;
        const json j = json::parse(body_of(a));
        EXPECT_EQ(j["at"], c.at) << c.target;
        EXPECT_EQ(j["resolved_city"], c.city) << c.target;
        EXPECT_EQ(j["current"]["temperature_2m"], 11.5);
        // A geocoded request costs two calls, the search and then the forecast; the others go
        // straight to the forecast.
        EXPECT_EQ(server.requests().size() - asked, c.geocoded ? 2u : 1u) << c.target;
    }
    // An escape other than the three decoded ones reaches the geocoder as sent.
    EXPECT_EQ(server.requests().at(server.requests().size() - 2).query_param("name"), "Mu%C4%9Fla");
    // The prefix row: an end user needs the exact path, the admin does not.
    EXPECT_EQ(status_line(call("GET", "/api/weatherly", "", false)), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(status_line(call("GET", "/api/weatherly")), "HTTP/1.1 200 OK");

    // Must stay at the end, since the cases above need the server. With it stopped the forecast
    // cannot be fetched, and the route reports 502 with its own error text.
    server.stop();
    const std::string down = call("GET", "/api/weather", "", false);
    EXPECT_EQ(status_line(down), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(body_of(down), R"({"error":"weather fetch failed"})");
}

}  // namespace
}  // namespace zevo::http
