/*
 * Runs the mail and WhatsApp dispatch calls end to end. Settings go into the local memory store
 * under smtp_config or twilio_config, a dispatch call uses them, and the result is checked in the
 * returned text and in what a local fake server received. The shared fixture also records log
 * lines, so failures can be searched for passwords and tokens in both the answer and the log.
 * Store entries and environment variables must be in place before a dispatch. Mailbox parsing and
 * the STARTTLS choice are tested directly, without a server.
 */
#include "automation/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "automation/scheduled_tasks.hpp"
#include "automation/smtp_fixture.hpp"
#include "memory/agent_tasks.hpp"
#include "base/log.hpp"
#include "base/smtp_client.hpp"
#include "memory/notes.hpp"
#include "memory/stores.hpp"
#include "support/fake_http_server.hpp"

namespace zevo::testing {
namespace {

using automation::j_dispatch_autonomous_email;
using automation::j_dispatch_autonomous_whatsapp;

// A data folder with the memory store, a log recorder and the test roots.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(memory::init_local_memory().ok());
        setenv("ZEVO_SMTP_CA_FILE", TestCertificate::get().cert.c_str(), 1);
        // The sink holds a pointer to this fixture and appends under m_, so lines may also arrive
        // from a thread other than the one running the test.
        log::set_sink([this](log::Level, std::string_view line) {
            std::lock_guard lock(m_);
            log_ += std::string(line) + "\n";
        });
    }
    void TearDown() override {
        // Detached before the fixture is destroyed; a line logged later would otherwise be
        // appended to a dead log_ through the captured pointer.
        log::set_sink({});
        // Environment variables belong to the whole process, so a one-second limit or a fake
        // server address left set here would carry over into the next test.
        for (const char* v : {"ZEVO_SMTP_CA_FILE", "ZEVO_SMTP_CONNECT_TIMEOUT_SECS", "ZEVO_SMTP_SEND_TIMEOUT_SECS",
                              "ZEVO_TWILIO_API_URL", "ZEVO_TWILIO_TIMEOUT_SECS"})
            unsetenv(v);
    }
    // No secret in the answer or in anything logged.
    void expect_no_secret(const std::string& answer, const std::string& secret) {
        // log_ grows over the whole test, so each call searches the lines of earlier cases too,
        // not just those of the latest dispatch.
        std::lock_guard lock(m_);
        EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
        EXPECT_EQ(log_.find(secret), std::string::npos) << log_;
    }
    // Gives the value on success and the error on failure, so one secret check can cover either
    // outcome.
    static std::string text(const Result<std::string>& r) { return r ? *r : r.error(); }

    // Declared first and so destroyed last, after the log members.
    TempHome home_;
    std::mutex m_;
    std::string log_;
};

TEST(Mailbox, ParsesExactlyOneMailbox) {
    // The comma rows belong together: inside quotes, "Doe, John" is one display name, while the
    // same text without quotes reads as a list and is refused.
    struct Case {
        const char* input;
        const char* name;  // nullptr: no display name; "!" : refused
        const char* address;
    } cases[] = {
        {"user@example.org", nullptr, "user@example.org"},
        {"  Ayşe Yılmaz <ayse@example.org> ", "Ayşe Yılmaz", "ayse@example.org"},
        {"\"Doe, John\" <j@x.org>", "Doe, John", "j@x.org"},
        {"<only@x.org>", nullptr, "only@x.org"},
        {"a@x, b@y", "!", nullptr},
        {"A <a@x>, B <b@y>", "!", nullptr},
        {"Doe, John <j@x.org>", "!", nullptr},
        {"no-at-sign", "!", nullptr},
        {"a@", "!", nullptr},
        {"@x.org", "!", nullptr},
        {"a..b@x.org", "!", nullptr},
        {"a@x.org\r\nBcc: e@x", "!", nullptr},
        {"Name <a@x.org> trailing", "!", nullptr},
        {"", "!", nullptr},
    };
    for (const auto& c : cases) {
        auto r = base::parse_mailbox(c.input);
        // A std::string must not be built from a null pointer, so a missing name becomes empty
        // text before the comparison with the marker.
        if (std::string(c.name ? c.name : "") == "!") {
            EXPECT_FALSE(r) << c.input;
            continue;
        }
        ASSERT_TRUE(r) << c.input << ": " << r.error();
        EXPECT_EQ(r->address, c.address);
        EXPECT_EQ(r->name.value_or("<none>"), c.name ? c.name : "<none>") << c.input;
    }
}

TEST_F(DispatchTest, SettingsErrorsComeInOrderAndNameNoValue) {
    // Stored as a bare JSON number, not a string, so reading it gives a type error. The message
    // may say "an integer" but must not quote the digits.
    const std::string numeric_password = "98765432101";
    struct Case {
        // nullopt means the entry is deleted. The first row does this before the test has stored
        // anything, so deleting has to report ok for an absent key as well.
        std::optional<std::string> stored;
        std::string recipient;
        std::string expected_prefix;
    } cases[] = {
        {std::nullopt, "b@y.org",
         "SMTP configuration not found. Please set SMTP settings in the integrations panel."},
        {"not json", "b@y.org", "Invalid SMTP configuration format: "},
        {R"({"host":"h","port":70000,"username":"u","from_address":"a@x.org"})", "b@y.org",
         "Invalid SMTP configuration format: invalid value for field `port`"},
        {R"({"host":"h","port":465,"username":"u","password":)" + numeric_password + R"(,"from_address":"a@x.org"})",
         "b@y.org", "Invalid SMTP configuration format: invalid type for field `password`: an integer, expected a "
                    "string in struct SmtpConfig"},
        {R"({"host":"h","port":465,"from_address":"a@x.org"})", "b@y.org",
         "Invalid SMTP configuration format: missing field `username`"},
        {R"({"host":"h","port":465,"username":"u","password":"pw","from_address":"nope"})", "a@x, b@y",
         "Invalid from address: "},
        {R"({"host":"h","port":465,"username":"u","password":"pw","from_address":"a@x.org"})", "a@x, b@y",
         "Invalid recipient address: "},
        {R"({"host":"bad host","port":465,"username":"u","password":"pw","from_address":"a@x.org"})", "b@y.org",
         "Invalid SMTP host: bad host"},
    };
    // Rows with two faults pin the order of the checks: with from_address "nope" and recipient
    // "a@x, b@y" the sender is reported, and the recipient is reported only once the sender is
    // valid.
    for (const auto& c : cases) {
        if (c.stored) {
            ASSERT_TRUE(memory::memory_store_local("smtp_config", *c.stored, "preference").ok());
        } else {
            ASSERT_TRUE(memory::memory_delete_local("smtp_config").ok());
        }
        auto r = j_dispatch_autonomous_email(c.recipient, "s", "b");
        ASSERT_FALSE(r) << *r;
        // rfind with position 0 can match only at the very start, so this is a "starts with" test
        // that leaves the parser's own wording after the prefix open.
        EXPECT_EQ(r.error().rfind(c.expected_prefix, 0), 0u) << r.error();
        expect_no_secret(r.error(), numeric_password);
    }
}

// Each row pairs a server mode with settings and states whether mail arrives and whether a login
// took place. Delivery without a password is allowed, but delivery without encryption is not.
TEST_F(DispatchTest, TransportAlwaysEncryptsAndLogsInOnlyWithAPassword) {
    struct Case {
        const char* server;
        const char* extra;  // added to the settings
        bool with_password;
        bool wrong_password;
        bool delivered;
        bool logged_in;
    } cases[] = {
        {"implicit", "", true, false, true, true},
        {"starttls", R"({"security":"starttls"})", true, false, true, true},
        {"plain", R"({"security":"starttls"})", true, false, false, false},
        {"implicit", "", false, false, true, false},
        {"implicit", "", true, true, false, false},
        {"starttls", "", true, false, false, false},  // implicit TLS against a plain greeting
        {"implicit", R"({"host":"127.0.0.1"})", true, false, false, false},  // the certificate names localhost
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.extra + (c.with_password ? " pw" : " nopw"));
        AioSmtpd server(c.server);
        server.configure(c.extra, c.with_password);
        if (c.wrong_password) {
            // Has to come after configure, because it takes the finished settings and replaces
            // just the password.
            auto cfg = nlohmann::json::parse(memory::memory_get_local("smtp_config")->value());
            // The wrong password contains the real one as its tail, so the search for
            // server.password() below also catches a leak of the rejected value.
            cfg["password"] = "wrong-" + server.password();
            ASSERT_TRUE(memory::memory_store_local("smtp_config", cfg.dump(), "preference").ok());
        }
        auto r = j_dispatch_autonomous_email("dest@example.org", "Konu", "gövde");
        EXPECT_EQ(r.ok(), c.delivered) << text(r);
        if (c.delivered) {
            EXPECT_EQ(*r, "[KAVU MAIL DISPATCH SUCCESS] Real e-mail successfully delivered to <dest@example.org> via "
                          "localhost.");
        } else {
            EXPECT_EQ(r.error().rfind("Failed to deliver mail: ", 0), 0u) << r.error();
        }
        auto mails = server.mails();
        // Fatal on a mismatch, because mails[0] is read next. A failed dispatch must leave the
        // server with no message at all.
        ASSERT_EQ(mails.size(), c.delivered ? 1u : 0u);
        if (c.delivered) EXPECT_EQ(mails[0].login.has_value(), c.logged_in);
        // The plain server gets settings that ask for STARTTLS. Failing is not enough: the empty
        // log shows that no login was tried over the unencrypted connection.
        if (std::string(c.server) == "plain") EXPECT_EQ(server.auth_log(), "");
        if (!c.with_password) EXPECT_EQ(server.auth_log(), "");
        expect_no_secret(text(r), server.password());
    }
}

TEST_F(DispatchTest, FailedScheduledMailsLeaveNoSecretInTheirRows) {
    AioSmtpd server("implicit");
    const std::string numeric = "98765432101";
    // The two settings fail at different stages: the first reaches the server and has its login
    // refused, the second is rejected for its numeric password while the settings are parsed, so
    // port 1 is not what decides it.
    for (const std::string& settings :
         {R"({"host":"localhost","port":)" + std::to_string(server.port()) +
              R"(,"username":"mailer","password":"wrong-s3cret-Pw","from_address":"a@x.org"})",
          R"({"host":"localhost","port":1,"username":"mailer","password":)" + numeric + R"(,"from_address":"a@x.org"})"}) {
        ASSERT_TRUE(memory::memory_store_local("smtp_config", settings, "preference").ok());
        ASSERT_TRUE(memory::save_agent_task({"t", "n", std::nullopt, "email", "dest@example.org", "body", std::nullopt,
                                             std::nullopt, "pending", std::nullopt}));
        // The status is read straight afterwards without waiting, so the tick has to finish the
        // delivery attempt before it returns.
        automation::run_scheduler_tick();
        auto tasks = memory::list_agent_tasks();
        ASSERT_TRUE(tasks && tasks->size() == 1u);
        EXPECT_EQ(tasks->at(0).status, "failed");
        // The whole row is searched as JSON, so an error text kept in any serialised field is
        // covered.
        const std::string row = memory::to_json(tasks->at(0)).dump();
        expect_no_secret(row, "s3cret-Pw");
        expect_no_secret(row, numeric);
        // Frees the id "t" and brings the list back to empty, which the size check of the second
        // round depends on.
        ASSERT_TRUE(memory::delete_agent_task("t"));
    }
    EXPECT_TRUE(server.mails().empty());
}

TEST_F(DispatchTest, PortsOfTheUpgradeUseStarttls) {
    automation::SmtpConfig c;
    // An explicit security value wins over the port: 587 alone gives STARTTLS, 587 with "tls" does
    // not. The first entry names std::tuple to fix the element type, which lets the others be
    // plain braces.
    for (auto [port, security, starttls] : {std::tuple{587, "", true}, {25, "", true}, {465, "", false},
                                            {587, "tls", false}, {2525, "starttls", true}}) {
        c.port = static_cast<std::uint16_t>(port);
        // Tests the first character, so "" becomes an unset option rather than an option holding
        // empty text.
        c.security = *security ? std::optional<std::string>(security) : std::nullopt;
        EXPECT_EQ(c.starttls(), starttls) << port << security;
    }
}

TEST_F(DispatchTest, ServerThatNeverGreetsEndsWithinTheLimit) {
    AioSmtpd server("silent");
    server.configure();
    setenv("ZEVO_SMTP_CONNECT_TIMEOUT_SECS", "1", 1);
    setenv("ZEVO_SMTP_SEND_TIMEOUT_SECS", "1", 1);
    auto start = std::chrono::steady_clock::now();
    auto r = j_dispatch_autonomous_email("dest@example.org", "s", "b");
    // With both limits at one second, ten seconds leaves room for a slow machine yet still catches
    // a call that waits without end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to deliver mail: ", 0), 0u) << r.error();
}

TEST_F(DispatchTest, MessageHeadersAndBodiesArriveIntact) {
    AioSmtpd server("implicit");
    server.configure();
    const std::string turkish = "Merhaba Dünya — çğıöşü İI\n.\nson satır: ĞÜŞ";
    // The subject tries to smuggle in a header line. CR and LF each turn into a space, which is
    // why two spaces are expected in "x  Bcc: e@x" and why no Bcc header may exist.
    ASSERT_TRUE(j_dispatch_autonomous_email("dest@example.org", "x\r\nBcc: e@x", turkish));
    auto shown = j_dispatch_autonomous_email("Ayşe Yılmaz <ayse@example.org>", "ZEVO-OS · Workflow", "a\n.\nb");
    ASSERT_TRUE(shown) << shown.error();
    // The recipient is repeated as the caller wrote it, inside the message's own angle brackets,
    // hence the doubled closing bracket.
    EXPECT_EQ(*shown, "[KAVU MAIL DISPATCH SUCCESS] Real e-mail successfully delivered to <Ayşe Yılmaz "
                      "<ayse@example.org>> via localhost.");

    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 2u);
    const auto& first = mails[0];
    EXPECT_EQ(first.rcpt_tos, std::vector<std::string>{"dest@example.org"});
    EXPECT_EQ(first.mail_from, "kavu@example.org");
    EXPECT_EQ(first.header_count("Subject"), 1);
    EXPECT_EQ(first.header_count("Bcc"), 0);
    EXPECT_EQ(decode_words(first.header("Subject")), "x  Bcc: e@x");
    EXPECT_EQ(first.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(first.header_count("Message-ID"), 1);
    EXPECT_EQ(first.header_count("Date"), 1);
    EXPECT_EQ(first.header("From"), "\"ZEVO Kavu\" <kavu@example.org>");
    EXPECT_EQ(first.header("Content-Transfer-Encoding"), "base64");
    // Line feeds arrive as CRLF, and this base64 body gains no line break at its end, unlike the
    // ASCII body of the second mail.
    EXPECT_EQ(first.body, "Merhaba Dünya — çğıöşü İI\r\n.\r\nson satır: ĞÜŞ");

    const auto& second = mails[1];
    // The envelope takes only the bare address, while the To header keeps the display name.
    EXPECT_EQ(second.rcpt_tos, std::vector<std::string>{"ayse@example.org"});
    EXPECT_EQ(decode_words(second.header("To")), "Ayşe Yılmaz <ayse@example.org>");
    EXPECT_EQ(decode_words(second.header("Subject")), "ZEVO-OS · Workflow");
    EXPECT_EQ(second.body, "a\r\n.\r\nb\r\n");  // the lone dot survives the data phase
}

class TwilioTest : public DispatchTest {
protected:
    void SetUp() override {
        // Runs first because configure writes to the memory store, which the base setup
        // initialises. The base teardown removes the address variable set here.
        DispatchTest::SetUp();
        setenv("ZEVO_TWILIO_API_URL", server_.url().c_str(), 1);
        configure("AC123");
    }
    // Overwrites the one twilio_config entry, so a test can switch the account id midway and keep
    // the same token.
    void configure(const std::string& sid) {
        nlohmann::json c = {{"account_sid", sid}, {"auth_token", token_}, {"from_number", "+15550001"}};
        ASSERT_TRUE(memory::memory_store_local("twilio_config", c.dump(), "preference").ok());
    }
    FakeHttpServer server_;
    std::string token_ = "tok-SECRET-42";
};

TEST_F(TwilioTest, SendsTheFormWithBasicAuth) {
    server_.on("POST", "/2010-04-01/Accounts/*", FakeAnswer::json(R"({"sid":"SM1"})", 201));
    auto r = j_dispatch_autonomous_whatsapp("+90 555 & ü", "Merhaba dünya=1&x");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "[KAVU WHATSAPP SUCCESS] Real WhatsApp notification delivered to +90 555 & ü via Twilio.");
    auto req = server_.requests().at(0);
    EXPECT_EQ(req.path, "/2010-04-01/Accounts/AC123/Messages.json");
    // Form encoding, not path encoding: a space becomes "+", so a real plus sign has to be %2B,
    // and ü is sent as its two UTF-8 bytes %C3%BC.
    EXPECT_EQ(req.body, "To=whatsapp%3A%2B90+555+%26+%C3%BC&From=whatsapp%3A%2B15550001&Body=Merhaba+d%C3%BCnya%3D1%26x");
    EXPECT_EQ(req.header("content-type").value_or(""), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.header("authorization").value_or(""), "Basic " + base::base64_encode("AC123:" + token_));

    server_.clear_requests();
    // The prefix is matched with regard to case: "whatsapp:+1" is kept as it is, while
    // "WhatsApp:+1" is treated as a bare number and gets a second prefix.
    ASSERT_TRUE(j_dispatch_autonomous_whatsapp("whatsapp:+1", "b"));
    ASSERT_TRUE(j_dispatch_autonomous_whatsapp("WhatsApp:+1", "b"));
    auto reqs = server_.requests();
    EXPECT_EQ(reqs.at(0).body.rfind("To=whatsapp%3A%2B1&", 0), 0u);
    EXPECT_EQ(reqs.at(1).body.rfind("To=whatsapp%3AWhatsApp%3A%2B1&", 0), 0u);

    // The slash in the account id must be sent as %2F, so that "../x" stays one path segment and
    // cannot lead the request to another resource.
    configure("../x");
    server_.clear_requests();
    ASSERT_TRUE(j_dispatch_autonomous_whatsapp("+1", "b"));
    EXPECT_EQ(server_.requests().at(0).target, "/2010-04-01/Accounts/..%2Fx/Messages.json");
}

TEST_F(TwilioTest, FailuresKeepTheTokenInside) {
    struct Case {
        // Runs just before its own request, and its changes stay for the later rows. The last two
        // rows thus run with the remote http address still set, yet must report their
        // configuration errors, so the settings are checked before the address.
        std::function<void()> arrange;
        std::string expected_prefix;
        // Needed where a prefix is too weak: the 5000-character answer must be cut to 1000, and an
        // uncut text would still match the prefix.
        bool exact = false;
    } cases[] = {
        {[&] { server_.enqueue(FakeAnswer::json(R"({"code":21211,"message":"Invalid 'To'"})", 400)); },
         R"(Twilio API error (Status: 400 Bad Request): {"code":21211,"message":"Invalid 'To'"})", true},
        {[&] { server_.enqueue(FakeAnswer::text(std::string(5000, 'e'), 500)); },
         "Twilio API error (Status: 500 Internal Server Error): " + std::string(1000, 'e'), true},
        {[&] {
             setenv("ZEVO_TWILIO_TIMEOUT_SECS", "1", 1);
             // The answer comes after four seconds against a limit of one. The three-second bound
             // in the loop lies between them, so a call that sat out the delay would fail.
             server_.enqueue(FakeAnswer{.status = 201, .delay = std::chrono::seconds(4)});
         },
         "Failed to send WhatsApp request: "},
        {[&] { setenv("ZEVO_TWILIO_API_URL", "http://api.example.org", 1); },
         "Failed to send WhatsApp request: credentials are only sent over https or to this machine"},
        {[&] { ASSERT_TRUE(memory::memory_store_local("twilio_config", R"({"account_sid":"a","auth_token":"t"})",
                                                      "preference").ok()); },
         "Invalid Twilio configuration format: missing field `from_number`"},
        {[&] { ASSERT_TRUE(memory::memory_delete_local("twilio_config").ok()); },
         "Twilio configuration not found. Please set Twilio settings in the integrations panel."},
    };
    for (auto& c : cases) {
        c.arrange();
        auto start = std::chrono::steady_clock::now();
        auto r = j_dispatch_autonomous_whatsapp("+1", "b");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.expected_prefix, 0), 0u) << r.error();
        if (c.exact) EXPECT_EQ(r.error(), c.expected_prefix);
        expect_no_secret(r.error(), token_);
        // The token travels as base64 in the Authorization header, where a search for its plain
        // text would miss it, so the encoded form is looked for separately.
        expect_no_secret(r.error(), base::base64_encode("AC123:" + token_));
    }
}

}  // namespace
}  // namespace zevo::testing
