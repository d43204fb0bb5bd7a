#pragma once
// Private working space for the media programs: a fresh 0700 folder per call
// (never a fixed name in a shared temporary folder), files created exclusively,
// and a small gate that bounds how many renderings run at once.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/result.hpp"

namespace zevo::media {

namespace fs = std::filesystem;

// A folder of our own, removed with everything in it when the object goes.
// It is made under $XDG_RUNTIME_DIR when that is a folder we own, else under
// the data folder's "tmp".
class ScratchDir {
public:
    static Result<ScratchDir> create(std::string_view prefix);
    ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ~ScratchDir();

    const fs::path& path() const { return path_; }
    fs::path file(std::string_view name) const { return path_ / fs::path(std::string(name)); }

private:
    explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Creates the file (it must not exist; links are not followed), mode 0600,
// and writes the bytes. The error is the system's text.
Status write_new_file(const fs::path& path, std::string_view bytes);

// At most `limit` holders at once; a further caller waits up to `wait`.
class Gate {
public:
    explicit Gate(int limit) : free_(limit) {}
    // True when a place was taken; pair with leave().
    bool enter(std::chrono::milliseconds wait);
    void leave();

    // Holds a place for a scope.
    class Pass {
    public:
        Pass(Gate& gate, std::chrono::milliseconds wait) : gate_(gate), held_(gate.enter(wait)) {}
        ~Pass() {
            if (held_) gate_.leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return held_; }

    private:
        Gate& gate_;
        bool held_;
    };

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    int free_;
};

}  // namespace zevo::media
