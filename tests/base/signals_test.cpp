#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/signals.hpp"

namespace {

// Writes to a pipe or a stream socket whose other end has closed; exits 0
// when the write failed with EPIPE, 1 otherwise.
[[noreturn]] void write_to_closed_peer(bool socket) {
    int fds[2];
    const int made = socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds);
    if (made != 0) std::_Exit(2);
    const int reader = socket ? fds[1] : fds[0];
    const int writer = socket ? fds[0] : fds[1];
    ::close(reader);
    const char data[4096] = {};
    const bool epipe = ::write(writer, data, sizeof data) < 0 && errno == EPIPE;
    std::_Exit(epipe ? 0 : 1);
}

}  // namespace

TEST(Signals, PeerClosingMidWriteLeavesTheProcessAlive) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        // Without the setting the write ends the process; with it the write fails with EPIPE.
        EXPECT_EXIT(write_to_closed_peer(socket), testing::KilledBySignal(SIGPIPE), "");
        EXPECT_EXIT(
            {
                zevo::base::ignore_sigpipe();
                write_to_closed_peer(socket);
            },
            testing::ExitedWithCode(0), "");
    }
}
