/*
 * Speaks the greeting by starting espeak-ng as a separate process whose number is kept in g_pid.
 * Starting it and asking about it both happen under g_mutex, and a detached thread stops it at the
 * limit.
 */
#include "media/greeting.hpp"

#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "media/tts.hpp"

namespace zevo::media {

namespace {

constexpr std::chrono::seconds kGreetingLimit{30};

std::mutex g_mutex;
int g_pid = 0;  // our greeting process, 0 when none

// Signal 0 only asks whether the process exists. The test for pid > 0 is needed because kill reads
// 0 and negative numbers as process groups.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Stops the greeting if it outlives its limit.
void watch(int pid) {
    std::thread([pid] {
        const auto until = std::chrono::steady_clock::now() + kGreetingLimit;
        while (alive(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (alive(pid)) ::kill(-pid, SIGKILL);
    }).detach();
}

}  // namespace

bool is_speaking() {
    std::lock_guard lock(g_mutex);
    return alive(g_pid);
}

void play_formal_greeting() {
    log::info("ZEVO-OS: [VOICE PROTOCOL] 'Buyurun efendim...' sequence activated.");
    std::lock_guard lock(g_mutex);
    if (alive(g_pid)) return;
    const std::string voice = preferred_voice();
    base::ProcessSpec spec;
    spec.timeout = kGreetingLimit;
    Result<int> pid = Result<int>::fail("");
    if (const auto file = installed_voice_file(voice)) {
        spec.argv = {"espeak-ng", "-v", *file, kGreeting};
        pid = base::spawn_detached(spec);
    }
    // Reached with a failure when no voice file was found or the start with it failed; the
    // program's default voice is then tried.
    if (!pid) {
        spec.argv = {"espeak-ng", kGreeting};
        pid = base::spawn_detached(spec);
    }
    if (!pid) return;
    g_pid = pid.value();
    watch(g_pid);
}

}  // namespace zevo::media
