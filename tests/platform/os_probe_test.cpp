/*
 * Feeds recorded tool output to the parsers that find a machine's memory and graphics card, then
 * runs the whole Linux probe against a made-up drm folder. The parsers are plain functions from
 * text to value, so they are tested on strings alone. The probe also reads files and starts tools;
 * the fixture gives it a temporary folder and a replaced tool runner, which has to be put back
 * after each test because it is set for the whole process.
 */
#include "platform/os_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace zevo::platform {
namespace {

// Recorded `system_profiler SPDisplaysDataType` output of an Apple silicon Mac.
constexpr const char* kAppleM2Pro = R"(Graphics/Displays:

    Apple M2 Pro:

      Chipset Model: Apple M2 Pro
      Type: GPU
      Bus: Built-In
      Total Number of Cores: 19
      Vendor: Apple (0x106b)
      Metal Support: Metal 3
      Displays:
        Color LCD:
          Display Type: Built-in Liquid Retina XDR Display
          Resolution: 3456 x 2234 Retina
)";

// An Intel MacBook Pro with an integrated and a discrete GPU.
constexpr const char* kIntelAmd = R"(Graphics/Displays:

    Intel UHD Graphics 630:

      Chipset Model: Intel UHD Graphics 630
      Type: GPU
      Bus: Built-In
      VRAM (Dynamic, Max): 1536 MB
      Vendor: Intel

    AMD Radeon Pro 5500M:

      Chipset Model: AMD Radeon Pro 5500M
      Type: GPU
      Bus: PCIe
      PCIe Lane Width: x16
      VRAM (Total): 8 GB
      Vendor: AMD (0x1002)
)";

// Model and memory are picked by separate rules and may come from different cards. In the Intel
// and AMD report the model is the first chipset, while the memory goes from 1536 MB to the 8 GB of
// the later card.
TEST(DisplaysReport, FirstChipsetAndLastMemoryLineWin) {
    auto apple = parse_displays_report(kAppleM2Pro);
    EXPECT_EQ(apple.model, "Apple M2 Pro");
    // The Apple report has no VRAM line, which leaves the memory at 0.
    EXPECT_EQ(apple.vram_gb, 0u);

    auto intel = parse_displays_report(kIntelAmd);
    EXPECT_EQ(intel.model, "Intel UHD Graphics 630");
    EXPECT_EQ(intel.vram_gb, 8u);

    EXPECT_FALSE(parse_displays_report("").model);
    EXPECT_FALSE(parse_displays_report("Chipset Model:   \n").model);  // empty value is skipped
    EXPECT_EQ(parse_displays_report("Chipset Model:\nChipset Model: B\n").model, "B");
}

// Values become whole gigabytes, rounded to the nearest: 512 MB is 0.5 and gives 1, 511 MB is just
// below and gives 0. A missing unit or number also gives 0, and a value too large for 32 bits
// stops at 4294967295.
TEST(DisplaysReport, MemoryValues) {
    struct Case {
        const char* value;
        std::uint32_t gb;
    } cases[] = {
        {"1536 MB", 2},  // 1.5 rounds away from zero
        {"512 MB", 1},   {"8 GB", 8},     {"8 gb", 8},      {"2.5 GB", 3}, {"24 GB", 24},
        {"1023 MB", 1},  {"511 MB", 0},   {"16", 0},        {"", 0},       {"many MB", 0},
        {"1.2.3 GB", 0},  // the run of digits and dots does not parse
        {"99999999999 GB", 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_vram_value(c.value), c.gb) << c.value;
}

// A final line break and a leading plus are accepted. A minus, trailing text, empty input and a
// number beyond 64 bits give no value, so the caller can tell failure from a size of 0.
TEST(Memsize, StrictUnsigned) {
    EXPECT_EQ(parse_memsize("34359738368\n"), 34359738368ull);
    EXPECT_EQ(parse_memsize("+8589934592"), 8589934592ull);
    EXPECT_FALSE(parse_memsize("-1"));
    EXPECT_FALSE(parse_memsize("12 GB"));
    EXPECT_FALSE(parse_memsize(""));
    EXPECT_FALSE(parse_memsize("99999999999999999999999"));
}

TEST(LinuxProbes, MeminfoLspciAndNvidiaSmi) {
    // The kB of meminfo are units of 1024 bytes, so 16318480 kB is 16710123520 bytes.
    EXPECT_EQ(parse_meminfo_total("MemTotal:       16318480 kB\nMemFree:  1 kB\n"), 16318480ull * 1024);
    EXPECT_FALSE(parse_meminfo_total("MemFree: 1 kB\n"));

    const char* lspci =
        "00:00.0 Host bridge: Intel Corporation 8th Gen Core Processor Host Bridge (rev 07)\n"
        "00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 630 (Mobile) (rev 02)\n"
        "01:00.0 3D controller: NVIDIA Corporation GA102 [GeForce RTX 3090] (rev a1)\n";
    // The host bridge is no display and is dropped. The name loses its slot, class and final "(rev
    // ..)", but keeps other brackets such as "(Mobile)".
    auto displays = parse_lspci_displays(lspci);
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].name, "Intel Corporation UHD Graphics 630 (Mobile)");
    EXPECT_EQ(displays[1].name, "NVIDIA Corporation GA102 [GeForce RTX 3090]");
    EXPECT_TRUE(displays[1].three_d);

    // The tool reports MiB, hence the shift by 20: 24576 MiB is 24 GiB.
    EXPECT_EQ(parse_nvidia_smi_total("24576\n"), 24576ull << 20);
    EXPECT_FALSE(parse_nvidia_smi_total("[N/A]\n"));
}

// Gives probe_linux_gpu a drm folder of its own and canned tool answers, so the result does not
// depend on the machine that runs the test.
class LinuxGpuProbe : public ::testing::Test {
protected:
    void SetUp() override { drm_ = testing::make_temp_dir("zevo-drm-"); }
    void TearDown() override {
        // An empty runner removes the canned one, which would otherwise stay in force for later
        // tests.
        set_tool_runner({});
        std::filesystem::remove_all(drm_);
    }
    // Lays out a card as the probe expects it, with one value per file under device. Without vram
    // the memory file is absent, not zero.
    void add_card(const std::string& name, const std::string& vendor, std::optional<std::uint64_t> vram = {}) {
        auto dev = drm_ / name / "device";
        std::filesystem::create_directories(dev);
        std::ofstream(dev / "vendor") << vendor << "\n";
        if (vram) std::ofstream(dev / "mem_info_vram_total") << *vram << "\n";
    }
    // Answers by program name alone. Any other program, and nvidia-smi when no smi text is given,
    // yields nullopt like a tool that could not be run.
    void answer(std::string lspci, std::optional<std::string> smi = {}) {
        set_tool_runner([lspci, smi](const std::vector<std::string>& argv) -> std::optional<std::string> {
            if (argv[0] == "lspci") return lspci;
            if (argv[0] == "nvidia-smi") return smi;
            return std::nullopt;
        });
    }
    std::filesystem::path drm_;
};

TEST_F(LinuxGpuProbe, DiscreteAmdCardWithDrmMemory) {
    add_card("card0", "0x8086");
    add_card("card1", "0x1002", 8573157376ull);
    std::filesystem::create_directories(drm_ / "card1-DP-1");  // a connector, not a card
    answer("00:02.0 VGA compatible controller: Intel Corporation HD Graphics 620 (rev 02)\n"
           "03:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 10 [Radeon RX 5700] "
           "(rev c1)\n");
    // The card with its own memory wins over the Intel one listed before it, and name, vendor and
    // memory must all belong to that card. The size is 8 GiB less 16 MiB and is passed on in exact
    // bytes, not rounded.
    auto gpu = probe_linux_gpu(drm_);
    EXPECT_EQ(gpu.model, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 10 [Radeon RX 5700]");
    EXPECT_EQ(gpu.vendor, PciVendor::Amd);
    EXPECT_EQ(gpu.vram_bytes, 8573157376ull);
}

TEST_F(LinuxGpuProbe, NvidiaMemoryFromSmiAndNoToolsAtAll) {
    add_card("card0", "0x10de");
    answer("01:00.0 VGA compatible controller: NVIDIA Corporation GM206GL [Quadro M2000] (rev a1)\n", "4096\n");
    auto gpu = probe_linux_gpu(drm_);
    EXPECT_EQ(gpu.vendor, PciVendor::Nvidia);
    // The drm folder has no memory file for this card, so the 4096 MiB can only come from
    // nvidia-smi.
    EXPECT_EQ(gpu.vram_bytes, 4096ull << 20);

    // With every tool failing, the name and the memory are lost but the vendor is still found.
    set_tool_runner([](const std::vector<std::string>&) { return std::optional<std::string>{}; });
    auto bare = probe_linux_gpu(drm_);
    EXPECT_FALSE(bare.model);
    EXPECT_EQ(bare.vendor, PciVendor::Nvidia);  // from the drm vendor id
    EXPECT_EQ(bare.vram_bytes, 0u);
}

}  // namespace
}  // namespace zevo::platform
