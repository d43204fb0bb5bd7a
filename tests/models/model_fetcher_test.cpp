/*
 * Checks which model files count as ready, how download progress is reported, and how the version
 * file decides on an upgrade, all without a network. Each test that touches files gets its own
 * temporary home and fills it with files of a chosen size. The download status and the progress
 * number are shared by the process, so tests set them with update_status before reading them back.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "models/model_fetcher.hpp"
#include "support/temp_home.hpp"

using namespace zevo::models;
namespace fs = std::filesystem;

namespace {
// Opening the stream empties an existing file, then resize_file extends it to the wanted length.
// The same path can therefore grow or shrink between checks, and hundreds of megabytes need not be
// written.
void sparse_file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
    fs::resize_file(p, size);
}
}  // namespace

TEST(ModelFetcher, QuantizationTable) {
    auto rows = all_quantizations();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].id, "Q4_K_M");
    EXPECT_EQ(rows[1].filename, "qwen2.5-1.5b-instruct-q4_k_m.gguf");
    EXPECT_EQ(quant_from_id("Q4_K_M"), Quantization::Q4KM);
    // Ids are matched with their exact case.
    EXPECT_EQ(quant_from_id("q4_k_m"), std::nullopt);
    EXPECT_EQ(to_json(rows[3]).dump(),
              R"js({"id":"Q8_0","label":"Q8_0 — En Yüksek Kalite (~1.6 GB)","filename":"qwen2.5-1.5b-instruct-q8_0.gguf","description":"Neredeyse tam hassasiyet. En az 3 GB VRAM gerektirir.","approx_mb":1600})js");
}

// Both limits are exclusive. The model needs more than 500,000,000 bytes and the tokenizer more
// than 1,000,000, so a file of exactly the limit is not ready.
TEST(ModelFetcher, ReadinessBoundaries) {
    zevo::testing::TempHome home;
    EXPECT_EQ(model_dir(), home.path() / ".zevo" / "models" / "qwen2.5-1.5b-instruct");
    sparse_file(gguf_path_for(Quantization::Q4KM), 500000000);
    sparse_file(model_dir() / "tokenizer.json", 1000001);
    EXPECT_FALSE(is_model_ready_for(Quantization::Q4KM));
    sparse_file(gguf_path_for(Quantization::Q4KM), 500000001);
    EXPECT_TRUE(is_model_ready_for(Quantization::Q4KM));
    sparse_file(model_dir() / "tokenizer.json", 1000000);
    EXPECT_FALSE(is_model_ready_for(Quantization::Q4KM));
    sparse_file(model_dir() / "tokenizer.json", 7000000);
    EXPECT_EQ(downloaded_quantizations(), std::vector<std::string>{"Q4_K_M"});

    // Ready files: no network, "ready", 100, version file untouched.
    update_status("failed", "x", 0, 0, std::string("boom"));
    // The status was just set to "failed", so "ready" and 100 must come from this call. Nothing
    // was downloaded, hence no version file.
    ASSERT_TRUE(ensure_qwen_downloaded());
    EXPECT_EQ(current_status().state, "ready");
    EXPECT_EQ(QWEN_DOWNLOAD_PROGRESS.load(), 100u);
    EXPECT_FALSE(fs::exists(version_file_path()));
    EXPECT_FALSE(DOWNLOADING.load());
}

TEST(ModelFetcher, StatusPercentAndPoll) {
    zevo::testing::TempHome home;
    // 50 of 200 bytes is 25 percent, and the shared progress number follows the status.
    update_status("downloading", "f", 50, 200, std::nullopt);
    EXPECT_EQ(current_status().progress_pct, 25u);
    EXPECT_EQ(QWEN_DOWNLOAD_PROGRESS.load(), 25u);
    // The largest 64-bit value: multiplying it by 100 would wrap around, and the result must still
    // be limited to 100.
    update_status("downloading", "f", ~0ULL, 10, std::nullopt);
    EXPECT_EQ(current_status().progress_pct, 100u);
    // An unknown total is given as 0. It must not be divided by, and counts as 0 percent.
    update_status("downloading", "f", 10, 0, std::nullopt);
    EXPECT_EQ(current_status().progress_pct, 0u);
    update_status("failed", "f", 0, 0, std::string("e"));
    EXPECT_EQ(poll_status().state, "failed");
    sparse_file(gguf_path_for(Quantization::Q4KM), 600000000);
    sparse_file(model_dir() / "tokenizer.json", 2000000);
    // Polling looks at the files as well. Once they are ready, the returned copy says "ready" and
    // 100 but keeps the old error text, while the stored status remains "failed".
    auto polled = poll_status();
    EXPECT_EQ(polled.state, "ready");
    EXPECT_EQ(polled.progress_pct, 100u);
    EXPECT_EQ(polled.error, std::optional<std::string>("e"));
    EXPECT_EQ(current_status().state, "failed");
    EXPECT_EQ(to_json(DownloadStatus{}).dump(),
              R"({"state":"idle","progress_pct":0,"current_file":"","downloaded_bytes":0,"total_bytes":0,"error":null})");
}

TEST(ModelFetcher, VersionFile) {
    zevo::testing::TempHome home;
    // Without a version file there is nothing to upgrade.
    EXPECT_EQ(check_upgrade_status().upgrade_available, false);
    EXPECT_EQ(to_json(check_upgrade_status()).dump(),
              R"({"local_version":null,"local_quant":null,"latest_version":"qwen2.5-1.5b-v1.0","upgrade_available":false})");
    fs::create_directories(home.zevo_dir());
    write_version_info("qwen2.5-1.5b-v1.0", Quantization::Q5KM);
    auto text = zevo::base::read_file(version_file_path());
    ASSERT_TRUE(text);
    // Only the start is compared, since the download time that follows differs on each run.
    EXPECT_EQ(text->rfind("{\n  \"version_tag\": \"qwen2.5-1.5b-v1.0\",\n  \"quant\": \"Q5_K_M\",\n  \"downloaded_at\": \"", 0), 0u);
    EXPECT_EQ(text->back(), '}');
    EXPECT_EQ(version_file_quantization(), Quantization::Q5KM);
    EXPECT_FALSE(check_upgrade_status().upgrade_available);
    // Unknown keys are ignored. An upgrade is offered because the tag differs from the latest one.
    std::ofstream(version_file_path()) << R"({"version_tag":"old","quant":"Q4_0","downloaded_at":"x","extra":1})";
    auto up = check_upgrade_status();
    EXPECT_TRUE(up.upgrade_available);
    EXPECT_EQ(up.local_quant, std::optional<std::string>("Q4_0"));
    // Without downloaded_at the whole file counts as unreadable.
    std::ofstream(version_file_path()) << R"({"version_tag":"old","quant":"Q4_0"})";
    EXPECT_EQ(read_version_info().has_value(), false);
}
