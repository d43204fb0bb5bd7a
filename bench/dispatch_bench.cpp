// Mail dispatch throughput: N messages over implicit TLS with AUTH to one
// loopback aiosmtpd, a new connection for each, sent by our SMTP client and
// by Python's smtplib in the same run. Goal: at least 0.8x smtplib's rate.
//   dispatch_bench [--count N] [--check]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/smtp_client.hpp"

namespace fs = std::filesystem;
using namespace zevo;

namespace {

// The smtplib script below repeats this name and the password as literals; the server accepts one
// pair, so change them together.
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-pw";

// Takes port, CA file and count as arguments and prints the elapsed seconds alone, which main
// parses. The clock starts after the imports and the TLS context, so interpreter start is not
// counted.
const char* kSmtplib = R"PY(
import smtplib, ssl, sys, time
port, cafile, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
ctx = ssl.create_default_context(cafile=cafile)
msg = "From: a@example.org\r\nTo: b@example.org\r\nSubject: bench\r\n\r\nbody line\r\n"
start = time.monotonic()
for _ in range(n):
    with smtplib.SMTP_SSL("localhost", port, context=ctx) as s:
        s.login("bench", "bench-pw")
        s.sendmail("a@example.org", ["b@example.org"], msg)
print(time.monotonic() - start)
)PY";

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Exits with 2 when the setup or the smtplib run fails, and with 1 only under --check for a missed
// goal.
int main(int argc, char** argv) {
    int count = 200;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The extra ++i steps over the value; a trailing --count without one leaves the default.
        if (a == "--count" && i + 1 < argc) count = std::atoi(argv[++i]);
        if (a == "--check") check = true;
    }
    const fs::path dir = fs::temp_directory_path() / ("zevo-dispatch-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "out");
    const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
    base::ProcessSpec mk;
    // A self-signed certificate that both clients also load as their CA file. The name localhost
    // must be in it because they connect by that name, and -nodes leaves the key without a
    // passphrase for the server.
    mk.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=localhost",
               "-addext", "subjectAltName=DNS:localhost"};
    if (auto r = base::run_process(mk); !r || !r->success()) {
        std::fprintf(stderr, "openssl failed\n");
        return 2;
    }
    base::ProcessSpec server;
    server.argv = {"/usr/bin/python3", std::string(ZEVO_SOURCE_DIR) + "/tests/fixtures/automation/smtp_server.py",
                   "implicit", (dir / "out").string(), cert.string(), key.string(), kUser, kPassword};
    // The server runs on beside this program, so each later way out has to kill it; the negative
    // pid addresses its process group.
    auto pid = base::spawn_detached(server);
    if (!pid) {
        std::fprintf(stderr, "server: %s\n", pid.error().c_str());
        return 2;
    }
    // The port file is the sign that the server is up. Waits at most 200 x 50 ms = 10 s.
    for (int i = 0; i < 200 && !fs::exists(dir / "out" / "port"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A missing or unreadable file becomes "0", which the next test treats as a server that did
    // not start.
    const int port = std::atoi(base::read_file(dir / "out" / "port").value_or("0").c_str());
    if (port == 0) {
        std::fprintf(stderr, "server did not start\n");
        ::kill(-*pid, SIGKILL);
        return 2;
    }

    base::SmtpSend send;
    send.host = "localhost";
    send.port = static_cast<std::uint16_t>(port);
    send.username = kUser;
    send.password = kPassword;
    send.mail_from = "a@example.org";
    send.recipient = "b@example.org";
    send.extra_ca_file = cert;
    send.message = base::write_message({{std::nullopt, "a@example.org"}, {std::nullopt, "b@example.org"}, "bench",
                                        "body line"});
    auto start = std::chrono::steady_clock::now();
    int failures = 0;
    // Sends one mail after another, as the script does. A failed send still counts in the time and
    // the rate, so failures are checked separately at the end.
    for (int i = 0; i < count; ++i)
        if (!base::smtp_send(send)) ++failures;
    const double ours = seconds_since(start);

    base::ProcessSpec py;
    py.argv = {"/usr/bin/python3", "-c", kSmtplib, std::to_string(port), cert.string(), std::to_string(count)};
    py.timeout = std::chrono::minutes(10);
    // Runs after our loop, against the same server, which is killed only once both clients are
    // done.
    auto ref = base::run_process(py);
    ::kill(-*pid, SIGKILL);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ref || !ref->success()) {
        std::fprintf(stderr, "smtplib run failed: %s\n", ref ? ref->err.c_str() : ref.error().c_str());
        return 2;
    }
    const double theirs = std::atof(ref->out.c_str());
    // With 200 mails, 2.0 s for ours and 1.8 s for smtplib give 100.0 and 111.1 mails/s, a ratio
    // of 0.90.
    const double our_rate = count / ours, their_rate = count / theirs;
    const double ratio = our_rate / their_rate;
    std::printf("%-22s %8s %10s\n", "client", "seconds", "mails/s");
    std::printf("%-22s %8.2f %10.1f\n", "zevo smtp_client", ours, our_rate);
    std::printf("%-22s %8.2f %10.1f\n", "python smtplib", theirs, their_rate);
    std::printf("ratio %.2f (goal >= 0.80), failures %d\n", ratio, failures);
    // One failed mail misses the goal however good the ratio is.
    if (check && (ratio < 0.8 || failures > 0)) return 1;
    return 0;
}
