/*
 * Starts a local SMTP server process and turns the mails it writes to disk into structs that tests
 * can compare. The AioSmtpd constructor hands the server script an output folder, then waits for a
 * port file to appear there. After sending, mails() reads the numbered JSON files from that folder
 * and passes each to decode_mail(). All server instances share one certificate, and configure()
 * stores the connection settings in local memory, so that store must be ready first.
 */
#pragma once
// Debian's aiosmtpd on 127.0.0.1 for the mail tests: a certificate for
// localhost made by openssl, one server per mode, and the received mails
// decoded (envelope, login, headers, body).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "memory/notes.hpp"
#include "support/temp_home.hpp"

namespace zevo::testing {

namespace fs = std::filesystem;

// A self-signed certificate for "localhost", made once per test program.
struct TestCertificate {
    // Members are initialised in declaration order, so dir has to stay above the two paths built
    // from it.
    fs::path dir = make_temp_dir("zevo-smtp-cert-");
    fs::path cert = dir / "cert.pem";
    fs::path key = dir / "key.pem";
    TestCertificate() {
        base::ProcessSpec spec;
        spec.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
                     "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"};
        auto out = base::run_process(spec);
        // The failure is recorded without stopping, so the object exists even when the two files
        // do not.
        if (!out || !out->success()) ADD_FAILURE() << "openssl failed";
    }
    // The static is built on the first call, and later calls return the same object, so openssl
    // runs once.
    static const TestCertificate& get() {
        static TestCertificate c;
        return c;
    }
};

struct ReceivedMail {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::optional<std::string> login;
    std::string raw;
    std::vector<std::pair<std::string, std::string>> headers;  // unfolded, in order
    std::string body;                                          // decoded by the transfer encoding
    int header_count(const std::string& name) const {
        int n = 0;
        for (const auto& [k, v] : headers) n += k == name;
        return n;
    }
    // Returns the first match, compared case-sensitively. A missing header and an empty one both
    // give an empty string; header_count() tells them apart.
    std::string header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return {};
    }
};

// The text of one RFC 2047 "B" encoded header value (only what our writer produces).
inline std::string decode_words(std::string value) {
    std::string out;
    std::size_t i = 0;
    while (i < value.size()) {
        auto start = value.find("=?utf-8?B?", i);
        if (start == std::string::npos) {
            out += value.substr(i);
            break;
        }
        // Text between encoded words is kept unless it consists of spaces only, which merely
        // separate two words. "a =?utf-8?B?Yg==?= =?utf-8?B?Yw==?=" therefore becomes "a bc".
        std::string between = value.substr(i, start - i);
        if (between.find_first_not_of(" ") != std::string::npos) out += between;
        auto end = value.find("?=", start + 10);
        // The marker "=?utf-8?B?" is 10 characters long, so the payload starts at start + 10.
        out += base::base64_decode(value.substr(start + 10, end - start - 10)).value_or("?");
        i = end + 2;
    }
    return out;
}

inline ReceivedMail decode_mail(const nlohmann::json& j) {
    ReceivedMail m;
    m.mail_from = j["mail_from"];
    m.rcpt_tos = j["rcpt_tos"].get<std::vector<std::string>>();
    // A session without a login has no string here, and login stays empty.
    if (j["login"].is_string()) m.login = j["login"].get<std::string>();
    m.raw = base::base64_decode(j["content"].get<std::string>()).value_or("");
    // The first empty line ends the headers. Without one, the whole mail counts as headers and the
    // body is empty.
    auto split = m.raw.find("\r\n\r\n");
    std::string head = m.raw.substr(0, split);
    std::string body = split == std::string::npos ? "" : m.raw.substr(split + 4);
    std::size_t pos = 0;
    while (pos < head.size()) {
        auto eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? head.size() : eol + 2;
        // A line starting with a blank continues the previous header. It is appended with its line
        // break, so "Subject: a" followed by " b" keeps both the break and the blank in the value.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !m.headers.empty()) {
            m.headers.back().second += "\r\n" + line;
        } else {
            auto colon = line.find(':');
            // Skips the colon and the single space after it. A line without a colon is kept as a
            // name with an empty value.
            m.headers.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
        }
    }
    if (m.header("Content-Transfer-Encoding") == "base64") {
        // The encoded body is wrapped into lines, so the breaks are removed before decoding.
        std::string compact;
        for (char c : body)
            if (c != '\r' && c != '\n') compact += c;
        m.body = base::base64_decode(compact).value_or("<bad base64>");
    } else {
        m.body = body;
    }
    return m;
}

class AioSmtpd {
public:
    // mode: implicit, starttls, plain or silent.
    explicit AioSmtpd(const std::string& mode, std::string user = "mailer", std::string password = "s3cret-Pw")
        : user_(std::move(user)), password_(std::move(password)) {
        const auto& cert = TestCertificate::get();
        base::ProcessSpec spec;
        spec.argv = {"/usr/bin/python3", std::string(ZEVO_SOURCE_DIR) + "/tests/fixtures/automation/smtp_server.py",
                     mode, out_.string(), cert.cert.string(), cert.key.string(), user_, password_};
        auto pid = base::spawn_detached(spec);
        if (!pid) {
            ADD_FAILURE() << pid.error();
            return;
        }
        pid_ = *pid;
        // Waits up to 200 times 50 ms, about ten seconds, for the server to write its port.
        for (int i = 0; i < 200 && !fs::exists(out_ / "port"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A missing file reads as port 0, which is reported as a failed start.
        port_ = static_cast<std::uint16_t>(std::stoi(base::read_file(out_ / "port").value_or("0")));
        if (port_ == 0) ADD_FAILURE() << "smtp server did not start";
    }
    ~AioSmtpd() {
        // The negative number signals the whole process group, including children of the server.
        // The check matters because pid_ is -1 after a failed spawn, and negating that would
        // address process 1.
        if (pid_ > 0) ::kill(-pid_, SIGKILL);
        // With an error code, remove_all reports file errors without throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(out_, ec);
    }
    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

    std::vector<ReceivedMail> mails() const {
        std::vector<ReceivedMail> out;
        // Files are numbered from 1 without gaps, so the first missing one ends the list.
        for (int n = 1;; ++n) {
            auto text = base::read_file(out_ / ("mail-" + std::to_string(n) + ".json"));
            if (!text) break;
            out.push_back(decode_mail(nlohmann::json::parse(*text)));
        }
        return out;
    }
    std::string auth_log() const { return base::read_file(out_ / "auth.log").value_or(""); }

    // Stores smtp_config pointing at this server (host "localhost").
    void configure(const std::string& extra = "", bool with_password = true,
                   const std::string& from = "ZEVO Kavu <kavu@example.org>") const {
        nlohmann::json c = {{"host", "localhost"}, {"port", port_}, {"username", user_}, {"from_address", from}};
        if (with_password) c["password"] = password_;
        // Merged last, so a key in extra replaces the default: {"port": 1} overrides the real
        // port.
        if (!extra.empty()) c.update(nlohmann::json::parse(extra));
        ASSERT_TRUE(memory::memory_store_local("smtp_config", c.dump(), "preference").ok());
    }

private:
    fs::path out_ = make_temp_dir("zevo-smtpd-");
    std::string user_;
    std::string password_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace zevo::testing
