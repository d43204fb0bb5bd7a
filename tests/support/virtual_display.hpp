#pragma once
// A display for tests that open a window: the one in DISPLAY, else an Xvfb of
// the test program's own, started once per process (GTK opens it once).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/process.hpp"

namespace zevo::testing {

// A display for the test: the one in DISPLAY, else an Xvfb of our own.
class VirtualDisplay {
public:
    VirtualDisplay() {
        if (getenv("DISPLAY") && *getenv("DISPLAY")) return;
        auto xvfb = base::find_program("Xvfb");
        if (!xvfb) {
            reason_ = "Xvfb is not installed and DISPLAY is unset";
            return;
        }
        for (int attempt = 0; attempt < 20 && pid_ <= 0; ++attempt) {
            const int n = 100 + static_cast<int>((getpid() * 7 + attempt * 13) % 800);
            const std::filesystem::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (std::filesystem::exists(socket) || std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            base::ProcessSpec spec;
            spec.argv = {xvfb->string(), ":" + std::to_string(n), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
            auto pid = base::spawn_detached(spec);
            if (!pid) {
                reason_ = "Xvfb could not start: " + pid.error();
                return;
            }
            for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::filesystem::exists(socket)) {
                pid_ = *pid;
                setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
            } else {
                kill(*pid, SIGTERM);
            }
        }
        if (pid_ <= 0 && reason_.empty()) reason_ = "no virtual display could start";
    }
    ~VirtualDisplay() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    // Empty when a display is there.
    const std::string& unavailable() const { return reason_; }

private:
    int pid_ = -1;
    std::string reason_;
};

// One display for the whole test program (GTK opens it once per process).
inline VirtualDisplay& shared_display() {
    static VirtualDisplay display;
    return display;
}

}  // namespace zevo::testing
