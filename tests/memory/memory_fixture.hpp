#pragma once
// A fresh data folder, mount roots in a temporary folder and helpers to put
// USB key files in place, for the memory store tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "memory/crypto_shield.hpp"
#include "memory/stores.hpp"
#include "platform/volumes.hpp"
#include "support/temp_home.hpp"

namespace zevo::testing {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& path, std::size_t size, char fill = 'k') {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        roots_ = make_temp_dir("zevo-volumes-");
        platform::set_volume_roots(std::vector<fs::path>{roots_});
        unsetenv("ZEVO_ALLOW_ENV_KEYS");
        unsetenv("ZEVO_KEY_A_PATH");
        unsetenv("ZEVO_KEY_B_PATH");
        ASSERT_TRUE(memory::init_local_memory().ok());
        ASSERT_TRUE(memory::init_shared_memory().ok());
        memory::GLOBAL_SLEEP.store(false);
    }
    void TearDown() override {
        platform::set_volume_roots(std::nullopt);
        unsetenv("ZEVO_ALLOW_ENV_KEYS");
        unsetenv("ZEVO_KEY_A_PATH");
        unsetenv("ZEVO_KEY_B_PATH");
        std::error_code ec;
        fs::remove_all(roots_, ec);
    }

    fs::path volume(const std::string& name) { return roots_ / name; }
    // Both key files at the root of one stick.
    void insert_keys(char fill_a = 'a', char fill_b = 'b') {
        write_bytes(volume("STICK") / "master_key_a.bin", 64, fill_a);
        write_bytes(volume("STICK") / "master_key_b.bin", 64, fill_b);
    }
    void remove_key_b() { fs::remove(volume("STICK") / "master_key_b.bin"); }

    TempHome home_;
    fs::path roots_;
};

}  // namespace zevo::testing
