/*
 * Checks how a graphics card's model and memory become a vendor, a tier and a minimum verdict, and
 * how both are detected on macOS and Linux. The rating functions are fed plain values. Detection
 * runs external tools through a replaceable runner, which FakeTools swaps for canned output, so
 * the results do not depend on the test machine.
 */
#include "core/hardware.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/os_probe.hpp"

namespace zevo::core {
namespace {

// Answers each tool from a table; a tool not in it cannot be run.
class FakeTools {
public:
    FakeTools(std::initializer_list<std::pair<const std::string, std::string>> list) {
        std::map<std::string, std::string> outputs(list);
        // The runner keeps its own copy of the table, so it does not refer to the FakeTools
        // object. It looks up the program name alone and ignores the arguments.
        platform::set_tool_runner([outputs](const std::vector<std::string>& argv) -> std::optional<std::string> {
            auto it = outputs.find(argv[0]);
            if (it == outputs.end()) return std::nullopt;
            return it->second;
        });
    }
    // The runner is shared by the whole process, so it is cleared here to keep one case's answers
    // out of the next.
    ~FakeTools() { platform::set_tool_runner({}); }
};

TEST(HardwareTier, Boundaries) {
    // Tier and minimum are separate verdicts. Memory alone sets the tier, with steps at 12, 16 and
    // 20 GB. The minimum needs more than 10 GB, or more than 7 GB on an RTX card, so a Radeon with
    // 11 GB passes while still Bronze.
    struct Case {
        const char* model;
        std::uint32_t vram;
        HardwareTier tier;
        bool minimum;
    } cases[] = {
        {"Apple GPU", 0, HardwareTier::Bronze, false},
        {"Radeon", 7, HardwareTier::Bronze, false},
        {"GeForce RTX 2070", 7, HardwareTier::Bronze, false},
        {"GeForce RTX 2070", 8, HardwareTier::Bronze, true},  // rtx and more than 7
        {"Radeon", 8, HardwareTier::Bronze, false},
        {"Radeon", 10, HardwareTier::Bronze, false},
        {"Radeon", 11, HardwareTier::Bronze, true},
        {"Radeon", 12, HardwareTier::Silver, true},
        {"Radeon", 15, HardwareTier::Silver, true},
        {"Radeon", 16, HardwareTier::Gold, true},
        {"Radeon", 19, HardwareTier::Gold, true},
        {"Radeon", 20, HardwareTier::Vip, true},
    };
    for (const auto& c : cases) {
        auto s = tier_status_for(GpuInfo{c.model, c.vram, vendor_from_model(c.model)});
        EXPECT_EQ(s.tier, c.tier) << c.model << " " << c.vram;
        EXPECT_EQ(s.meets_minimum, c.minimum) << c.model << " " << c.vram;
        EXPECT_EQ(s.vram_commitment_gb, c.minimum ? 2u : 0u);
    }
}

TEST(HardwareTier, VendorFromModelInOrder) {
    // The first match wins, so the order of the checks is part of the result: "Quadro M2000"
    // contains "m2" and counts as Apple despite the NVIDIA in front. "RX 580" needs its blank;
    // "RX580" matches nothing.
    struct Case {
        const char* model;
        GpuVendor vendor;
    } cases[] = {
        {"Apple M2 Pro", GpuVendor::APPLE},       {"NVIDIA Quadro M2000", GpuVendor::APPLE},  // "m2" first
        {"GeForce RTX 4090", GpuVendor::NVIDIA},  {"Tesla A100", GpuVendor::NVIDIA},
        {"AMD Radeon Pro 5500M", GpuVendor::AMD}, {"RX 580", GpuVendor::AMD},
        {"RX580", GpuVendor::UNKNOWN},            {"Intel Iris Plus", GpuVendor::INTEL},
        {"Matrox G200", GpuVendor::UNKNOWN},
    };
    for (const auto& c : cases) EXPECT_EQ(vendor_from_model(c.model), c.vendor) << c.model;
}

TEST(HardwareTier, JsonForm) {
    auto s = tier_status_for(GpuInfo{"Apple M2 Pro", 16, GpuVendor::APPLE});
    EXPECT_EQ(to_json(s).dump(),
              R"({"tier":"GOLD","gpu":{"model":"Apple M2 Pro","vram_gb":16,"vendor":"APPLE"},)"
              R"("vram_commitment_gb":2,"meets_minimum":true})");
}

TEST(DetectGpuMacos, AppleUnifiedMemoryFromSysctl) {
    // Half of the machine's memory counts as video memory, rounded down to whole GB: 3221225472
    // bytes are 3 GiB, half is 1.5, the result is 1. Unreadable output gives 0 but keeps model and
    // vendor.
    struct Case {
        const char* memsize;
        std::uint32_t vram;
    } cases[] = {
        {"34359738368", 16},  // 32 GiB
        {"8589934592", 4},    {"3221225472", 1}, {"2147483648", 1}, {"garbage", 0},
    };
    for (const auto& c : cases) {
        FakeTools tools({{"system_profiler", "      Chipset Model: Apple M2 Pro\n"}, {"sysctl", c.memsize}});
        auto gpu = detect_gpu_macos();
        EXPECT_EQ(gpu.model, "Apple M2 Pro");
        EXPECT_EQ(gpu.vendor, GpuVendor::APPLE);
        EXPECT_EQ(gpu.vram_gb, c.vram) << c.memsize;
    }
    {
        // Apple M2 Pro on a 32 GiB machine: Gold, minimum met, commitment 2.
        FakeTools tools({{"system_profiler", "Chipset Model: Apple M2 Pro\n"}, {"sysctl", "34359738368\n"}});
        auto s = tier_status_for(detect_gpu_macos());
        EXPECT_EQ(s.tier, HardwareTier::Gold);
        EXPECT_TRUE(s.meets_minimum);
    }
    {
        // No system_profiler at all: "Apple GPU", memory from sysctl.
        FakeTools tools({{"sysctl", "17179869184"}});
        auto gpu = detect_gpu_macos();
        EXPECT_EQ(gpu.model, "Apple GPU");
        EXPECT_EQ(gpu.vram_gb, 8u);
    }
    {
        // A non-Apple GPU with a memory line never asks sysctl.
        FakeTools tools({{"system_profiler", "Chipset Model: AMD Radeon Pro 5500M\nVRAM (Total): 8 GB\n"},
                         {"sysctl", "68719476736"}});
        // Half of the 64 GiB offered by sysctl would be 32, so the 8 below can come just from the
        // memory line.
        auto gpu = detect_gpu_macos();
        EXPECT_EQ(gpu.vendor, GpuVendor::AMD);
        EXPECT_EQ(gpu.vram_gb, 8u);
    }
}

TEST(DetectGpuLinux, NeverClaimsAnAppleGpu) {
    // This card's name would count as Apple by model text alone, as the vendor table above shows,
    // and an Apple answer is on offer from system_profiler. Linux detection must yield to neither.
    // The 4096 reported becomes 4 GB.
    FakeTools tools({{"lspci", "01:00.0 VGA compatible controller: NVIDIA Corporation GM206GL [Quadro M2000]\n"},
                     {"nvidia-smi", "4096\n"},
                     {"system_profiler", "Chipset Model: Apple M2 Pro\n"}});
    auto gpu = detect_gpu_linux();
    EXPECT_EQ(gpu.vendor, GpuVendor::NVIDIA);
    EXPECT_EQ(gpu.vram_gb, 4u);

    // Empty braces reach the list constructor, so this installs an empty table over the previous
    // one and no tool can be run.
    FakeTools none{};
    auto bare = detect_gpu_linux();
    EXPECT_NE(bare.vendor, GpuVendor::APPLE);
    EXPECT_NE(bare.model, "Apple GPU");
}

}  // namespace
}  // namespace zevo::core
