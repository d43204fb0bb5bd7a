/*
 * Downloads a quantized Qwen model and its tokenizer into the data directory and tells callers how
 * far that has come. ensure_qwen_downloaded_quant returns at once if the files are there;
 * otherwise one caller claims the DOWNLOADING flag and fetches while the others wait for the
 * files. Each file is streamed to a temporary name, checked, and renamed into place. Progress goes
 * through update_status into a mutex-guarded status and a separate atomic percentage. After
 * success a small JSON file records version and quantization for the upgrade check.
 */
#include "models/model_fetcher.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>

#include "base/data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/time_fmt.hpp"
#include "models/text.hpp"

namespace zevo::models {

namespace fs = std::filesystem;

// Percentage from 0 to 100 that can be read without taking the status mutex.
std::atomic<std::uint32_t> QWEN_DOWNLOAD_PROGRESS{0};
// True while one caller downloads; claimed with a compare-exchange and cleared by a destructor in
// ensure_qwen_downloaded_quant.
std::atomic<bool> DOWNLOADING{false};

namespace {

// id is the spelling that quant_from_id accepts and the version file stores, while variant appears
// in the log. min_bytes is a lower bound for the readiness check, not the exact size of the file.
struct QuantRow {
    Quantization q;
    const char* variant;
    const char* id;
    const char* file;
    const char* label;
    const char* description;
    std::uint32_t approx_mb;
    std::uint64_t min_bytes;
};

// row() uses the enum value as an index, so the rows must stay in the order of the enum values,
// and a new value needs its row here.
constexpr QuantRow QUANTS[] = {
    {Quantization::Q4_0, "Q4_0", "Q4_0", "qwen2.5-1.5b-instruct-q4_0.gguf", "Q4_0 — En Hızlı (~900 MB)",
     "En küçük boyut, en hızlı çıkarım. Kalite biraz düşer.", 900, 500000000ULL},
    {Quantization::Q4KM, "Q4KM", "Q4_K_M", "qwen2.5-1.5b-instruct-q4_k_m.gguf",
     "Q4_K_M — Dengeli (~950 MB) [Önerilen]", "Kalite/boyut dengesi en iyi seçenek. Varsayılan.", 950, 500000000ULL},
    {Quantization::Q5KM, "Q5KM", "Q5_K_M", "qwen2.5-1.5b-instruct-q5_k_m.gguf", "Q5_K_M — Yüksek Kalite (~1.1 GB)",
     "Daha yüksek doğruluk, biraz daha fazla VRAM.", 1100, 600000000ULL},
    {Quantization::Q8_0, "Q8_0", "Q8_0", "qwen2.5-1.5b-instruct-q8_0.gguf", "Q8_0 — En Yüksek Kalite (~1.6 GB)",
     "Neredeyse tam hassasiyet. En az 3 GB VRAM gerektirir.", 1600, 800000000ULL},
};

const QuantRow& row(Quantization q) { return QUANTS[static_cast<int>(q)]; }

// The mutex and the status are function-local statics, built on first use, so they work even when
// called during the start-up of other static objects.
std::mutex& status_mutex() {
    static std::mutex m;
    return m;
}
DownloadStatus& STATUS() {
    static DownloadStatus s;
    return s;
}

// An unreadable or absent file counts as empty, so it fails the minimum size tests.
std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Handles absolute, scheme-relative, root-relative and plain relative locations, in that order.
// The `//` test must come before the single `/` test, which would match it too.
std::string resolve_location(const std::string& base, const std::string& location) {
    if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) return location;
    auto scheme_end = base.find("://");
    if (scheme_end == std::string::npos) return location;
    if (location.rfind("//", 0) == 0) return base.substr(0, scheme_end + 1) + location;
    auto path_start = base.find('/', scheme_end + 3);
    std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
    if (!location.empty() && location[0] == '/') return origin + location;
    std::string dir = path_start == std::string::npos ? origin + "/" : base.substr(0, base.rfind('/') + 1);
    // A slash inside the query must not count as a directory: for a base path `/a/b?x=/y` and
    // location `c`, the cut goes back to the slash before `b` and gives `/a/c`.
    auto q = dir.find('?');
    if (q != std::string::npos) dir = dir.substr(0, dir.rfind('/', q) + 1);
    return dir + location;
}

// An open temporary file that is closed on every path.
struct Fd {
    // -1 means nothing to close. Code that closes the descriptor itself must set it back to -1, or
    // the destructor would close that number again.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// write may take only part of the data, so the rest is tried again, as is a call interrupted by a
// signal. On false, errno still holds the reason for the caller.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Hops count from 0, so ten redirects are followed with at most eleven requests; one more redirect
// ends as an HTTP error.
constexpr int MAX_REDIRECTS = 10;

}  // namespace

const char* quant_id(Quantization q) { return row(q).id; }
const char* quant_variant_name(Quantization q) { return row(q).variant; }
const char* quant_filename(Quantization q) { return row(q).file; }
std::uint64_t quant_min_bytes(Quantization q) { return row(q).min_bytes; }

// Matches the id exactly: `Q4_K_M` is found, the variant name `Q4KM` is not.
std::optional<Quantization> quant_from_id(std::string_view id) {
    for (const auto& r : QUANTS)
        if (id == r.id) return r.q;
    return std::nullopt;
}

// The environment variable replaces the default host when it is not empty. Trailing slashes are
// cut because callers append a path that begins with one.
std::string model_hub_origin() {
    if (auto v = env::get("ZEVO_MODEL_HUB_URL"); v && !v->empty()) {
        std::string s = *v;
        while (!s.empty() && s.back() == '/') s.pop_back();
        return s;
    }
    return "https://huggingface.co";
}

fs::path model_dir() { return base::zevo_dir() / "models" / "qwen2.5-1.5b-instruct"; }
fs::path gguf_path_for(Quantization q) { return model_dir() / row(q).file; }
fs::path version_file_path() { return base::zevo_dir() / "model_version.json"; }

// Judges by presence and size alone, and both sizes must be strictly above their limits. It reads
// the disk on each call, so it also sees files put there by an earlier run.
bool is_model_ready_for(Quantization q) {
    fs::path gguf = gguf_path_for(q);
    fs::path tok = model_dir() / "tokenizer.json";
    return file_exists(gguf) && file_exists(tok) && file_size_or_zero(tok) > 1000000 && file_size_or_zero(gguf) > row(q).min_bytes;
}

std::vector<QuantInfo> all_quantizations() {
    std::vector<QuantInfo> out;
    for (const auto& r : QUANTS) out.push_back({r.id, r.label, r.file, r.description, r.approx_mb});
    return out;
}

std::vector<std::string> downloaded_quantizations() {
    std::vector<std::string> out;
    for (const auto& r : QUANTS)
        if (is_model_ready_for(quant_from_id(r.id).value_or(Quantization::Q4KM))) out.push_back(r.id);
    return out;
}

// Replaces the whole status, so a call without an error clears an earlier one. 50 of 200 bytes
// gives 25 percent, and an unknown total (0) gives 0.
void update_status(std::string_view state, std::string_view file, std::uint64_t downloaded, std::uint64_t total,
                   std::optional<std::string> error) {
    std::uint32_t pct = 0;
    if (total != 0) {
        // Multiplying a very large count by 100 would wrap around, so it is capped at the maximum
        // first; the result is then limited to 100.
        std::uint64_t scaled = downloaded > std::numeric_limits<std::uint64_t>::max() / 100
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : downloaded * 100;
        pct = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled / total, 100));
    }
    QWEN_DOWNLOAD_PROGRESS.store(pct, std::memory_order_relaxed);
    std::lock_guard lock(status_mutex());
    STATUS() = DownloadStatus{std::string(state), pct, std::string(file), downloaded, total, std::move(error)};
}

DownloadStatus current_status() {
    std::lock_guard lock(status_mutex());
    return STATUS();
}

// Files already on disk from an earlier run are reported as ready although no download set that
// state. Only the returned copy changes, not the shared status.
DownloadStatus poll_status() {
    DownloadStatus s = current_status();
    if (s.state != "downloading" && is_model_ready_for(Quantization::Q4KM)) {
        s.state = "ready";
        s.progress_pct = 100;
    }
    return s;
}

// Streams the body to disk while hashing it, so the file is never held in memory whole. dest is
// touched only by the final rename, after the status, length and optional digest checks have
// passed.
Status download_with_progress(const std::string& url, const fs::path& dest, std::optional<std::string> expected,
                              const DownloadOptions& options) {
    fs::path temp = dest;
    // `tokenizer.json` is written as `tokenizer.partial` in the same directory, which keeps the
    // rename within one directory. Two destinations that differ only in extension would share this
    // name.
    temp.replace_extension("partial");
    std::string name = dest.filename().empty() ? url : utf8_lossy(dest.filename().string());
    auto report = [&](std::uint64_t done, std::uint64_t total) {
        if (options.on_progress) options.on_progress(done, total);
        else update_status("downloading", name, done, total, std::nullopt);
    };

    // Reports before connecting, so a poller sees the download state while no bytes have arrived
    // yet.
    report(0, 0);
    Fd file;
    file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0)
        return Status::fail("Geçici dosya açılamadı (\"" + temp.string() + "\"): " + base::os_error_text(errno));
    // Closes and deletes the temporary file. The message is built before the call, so closing
    // cannot disturb the errno text in it.
    auto fail_and_remove = [&](std::string message) {
        ::close(file.fd);
        file.fd = -1;
        std::error_code ec;
        fs::remove(temp, ec);
        return Status::fail(std::move(message));
    };

    crypto_hash_sha256_state sha;
    std::uint64_t downloaded = 0, total = 0, last_report = 0;
    // Set when the disk fails inside on_data, so that a request stopped for this reason is not
    // reported as a network error.
    std::optional<std::string> write_error;

    std::string current = url;
    base::HttpResponse response;
    for (int hop = 0;; ++hop) {
        // Every hop starts the file and the digest afresh, so only the final body is kept.
        if (::ftruncate(file.fd, 0) != 0 || ::lseek(file.fd, 0, SEEK_SET) < 0)
            return fail_and_remove("Disk yazma hatası: " + base::os_error_text(errno));
        crypto_hash_sha256_init(&sha);
        downloaded = total = last_report = 0;

        base::HttpRequest req;
        req.url = current;
        req.user_agent = "ZEVO-OS/8.0 (model-fetcher)";
        // Redirects come back to this loop instead of being followed by the client, which gives
        // each hop its own reset of file and digest.
        req.max_redirects = 0;
        req.connect_timeout = std::chrono::seconds(30);
        req.timeout = options.time_limit;
        req.max_body_bytes = options.max_bytes;
        req.low_speed_bytes = 1024;
        req.low_speed_time = std::chrono::seconds(60);
        // The announced size is only provisional here; the content-length header of the final
        // response replaces it after the loop.
        req.on_progress = [&](std::uint64_t, std::optional<std::uint64_t> announced) {
            if (announced && *announced != total) total = *announced;
            return true;
        };
        req.on_data = [&](std::string_view chunk) {
            // Hashes the same chunks in the same order as they are written, so the digest
            // describes the file's content.
            crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
            if (!write_all(file.fd, chunk)) {
                write_error = base::os_error_text(errno);
                return false;
            }
            downloaded += chunk.size();
            // Reports only after more than 4 MiB of new data, or once the known total is reached,
            // so that small chunks do not each take the status lock.
            if (downloaded - last_report > 4194304ULL || (total != 0 && downloaded >= total)) {
                last_report = downloaded;
                report(downloaded, total);
            }
            return true;
        };
        auto resp = base::http_request(req);
        // Must be tested before resp: stopping the transfer from on_data may also make the request
        // fail, and the disk error is the real cause.
        if (write_error) return fail_and_remove("Disk yazma hatası: " + *write_error);
        if (!resp) return fail_and_remove("İndirme başlatılamadı (" + current + "): " + resp.error());
        response = std::move(resp.value());
        if (response.status >= 300 && response.status < 400) {
            auto location = response.header("location");
            // Leaving the loop with a 3xx status makes the range check below reject it and remove
            // the temporary file.
            if (!location || hop >= MAX_REDIRECTS) break;
            // A relative location is resolved against the address of this hop, not against the
            // first one.
            current = resolve_location(current, *location);
            continue;
        }
        break;
    }
    // The body of an error page has been written to the temporary file as well, so this check has
    // to come before anything can rename it.
    if (response.status < 200 || response.status > 299) {
        std::string reason = reason_phrase(response.status);
        return fail_and_remove("HTTP " + std::to_string(response.status) + (reason.empty() ? "" : " " + reason) +
                               " - " + url);
    }
    if (auto length = response.header("content-length")) {
        try {
            // A header that is not a number throws and leaves total as announced during the
            // transfer. If total is still 0, the length check below is skipped.
            total = std::stoull(*length);
        } catch (...) {
        }
    }
    if (total != 0 && downloaded != total)
        return fail_and_remove("Eksik indirme: " + std::to_string(downloaded) + " / " + std::to_string(total) +
                               " bayt");
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for content that never reached the disk.
    if (::fsync(file.fd) != 0) return fail_and_remove("Disk flush hatası: " + base::os_error_text(errno));
    if (::close(file.fd) != 0) {
        // Linux releases the descriptor even when close reports an error, so it must not be closed
        // a second time.
        file.fd = -1;
        return fail_and_remove("Disk flush hatası: " + base::os_error_text(errno));
    }
    file.fd = -1;

    if (expected) {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&sha, digest);
        std::string actual = base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
        // A copy is lowered for the comparison; the error message shows the expected digest as the
        // caller gave it.
        std::string want = *expected;
        for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (want != actual) {
            std::error_code ec;
            fs::remove(temp, ec);
            return Status::fail("SHA256 doğrulama başarısız: beklenen " + *expected + ", alınan " + actual);
        }
    }
    std::error_code ec;
    // Within one file system the rename replaces dest in a single step, so a reader finds either
    // the old file or the complete new one.
    fs::rename(temp, dest, ec);
    if (ec) return Status::fail("Final dosya rename hatası: " + ec.message());
    log::info("[MODEL FETCH] " + name + " indirildi (" + std::to_string(downloaded) + " bayt): \"" + dest.string() +
              "\"");
    return Status::success();
}

namespace {

// Runs only while the caller holds DOWNLOADING. The small tokenizer comes first and is skipped if
// present, so a second quantization fetches just its own model file.
Status perform_download_quant(Quantization q) {
    std::error_code ec;
    fs::create_directories(model_dir(), ec);
    if (ec) return Status::fail("Model dizini oluşturulamadı: " + ec.message());
    const std::string origin = model_hub_origin();
    fs::path tokenizer = model_dir() / "tokenizer.json";
    if (!file_exists(tokenizer)) {
        auto st = download_with_progress(origin + "/Qwen/Qwen2.5-1.5B-Instruct/resolve/main/tokenizer.json", tokenizer,
                                         std::nullopt);
        if (!st) {
            update_status("failed", "tokenizer.json", 0, 0, st.error());
            return st;
        }
    }
    // No digest is passed, so completeness rests on the length check and on the minimum size
    // tested below.
    auto st = download_with_progress(origin + "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/" + row(q).file,
                                     gguf_path_for(q), std::nullopt);
    if (!st) {
        update_status("failed", row(q).file, 0, 0, st.error());
        return st;
    }
    // Catches a body that arrived without error but is too small, for example when the server
    // announced no length.
    if (!is_model_ready_for(q)) {
        std::string message = "İndirilen model dosyaları eksik veya beklenenden küçük (" + std::string(row(q).id) + ")";
        update_status("failed", row(q).file, 0, 0, message);
        return Status::fail(message);
    }
    update_status("ready", "", 0, 0, std::nullopt);
    // update_status has just stored 0 because its total is 0, so the 100 has to be set after it.
    QWEN_DOWNLOAD_PROGRESS.store(100);
    log::info(std::string("[MODEL] Qwen2.5-1.5B-Instruct ") + row(q).variant + " hazir: \"" +
              gguf_path_for(q).string() + "\"");
    // Written last, so the version file names a quantization only after its files passed the
    // readiness check.
    write_version_info(LATEST_MODEL_VERSION, q);
    return Status::success();
}

}  // namespace

// Blocks until the files for q are ready or an attempt has failed. Ready files return at once
// without claiming the flag.
Status ensure_qwen_downloaded_quant(Quantization q) {
    if (is_model_ready_for(q)) {
        update_status("ready", "", 0, 0, std::nullopt);
        QWEN_DOWNLOAD_PROGRESS.store(100);
        return Status::success();
    }
    bool expected = false;
    // Only the caller that turns false into true goes on to download. The others look for their
    // own q once a second and give up after 600 rounds, about ten minutes.
    if (!DOWNLOADING.compare_exchange_strong(expected, true)) {
        for (int i = 0; i < 600; ++i) {
            if (is_model_ready_for(q)) return Status::success();
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return Status::fail("Eşzamanlı indirme tamamlanamadı (zaman aşımı)");
    }
    // Clears the flag on each return path and on an exception. It is declared after the claim, so
    // a waiting caller that leaves early cannot clear the flag of the one downloading.
    struct Release {
        ~Release() { DOWNLOADING.store(false); }
    } release;
    return perform_download_quant(q);
}

Status ensure_qwen_downloaded() { return ensure_qwen_downloaded_quant(Quantization::Q4KM); }

void write_version_info(std::string_view tag, Quantization q) {
    // Stores the id rather than the variant name, because version_file_quantization reads it back
    // through quant_from_id.
    nlohmann::ordered_json j{{"version_tag", tag}, {"quant", row(q).id}, {"downloaded_at", base::rfc3339_utc()}};
    (void)base::write_file_atomic(version_file_path(), j.dump(2));
}

// All or nothing: an unreadable file, invalid JSON, or one field that is absent or not a string
// gives no result, so callers never see a half-filled record.
std::optional<ModelVersionInfo> read_version_info() {
    auto text = base::read_file(version_file_path());
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    ModelVersionInfo info;
    // Pairs each key with a pointer to its member, so one loop checks and fills the three strings.
    for (auto [key, field] : {std::pair{"version_tag", &info.version_tag}, std::pair{"quant", &info.quant},
                              std::pair{"downloaded_at", &info.downloaded_at}}) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return info;
}

// Any difference between the tags counts as an upgrade, since they are compared for equality and
// not by order. Without a readable version file the local fields stay unset.
UpgradeStatus check_upgrade_status() {
    UpgradeStatus s;
    s.latest_version = LATEST_MODEL_VERSION;
    if (auto info = read_version_info()) {
        s.local_version = info->version_tag;
        s.local_quant = info->quant;
        s.upgrade_available = info->version_tag != LATEST_MODEL_VERSION;
    }
    return s;
}

// Empty both when no version record can be read and when its id matches no row of the table.
std::optional<Quantization> version_file_quantization() {
    auto info = read_version_info();
    if (!info) return std::nullopt;
    return quant_from_id(info->quant);
}

nlohmann::ordered_json to_json(const QuantInfo& i) {
    return {{"id", i.id}, {"label", i.label}, {"filename", i.filename}, {"description", i.description},
            {"approx_mb", i.approx_mb}};
}

nlohmann::ordered_json to_json(const DownloadStatus& s) {
    nlohmann::ordered_json j{{"state", s.state},
                             {"progress_pct", s.progress_pct},
                             {"current_file", s.current_file},
                             {"downloaded_bytes", s.downloaded_bytes},
                             {"total_bytes", s.total_bytes}};
    // The key is written even without an error, as null, so readers of the JSON can rely on it
    // being there.
    j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json to_json(const UpgradeStatus& s) {
    nlohmann::ordered_json j;
    // An absent local version becomes null rather than an empty string, which keeps it apart from
    // a stored empty tag.
    j["local_version"] = s.local_version ? nlohmann::ordered_json(*s.local_version) : nlohmann::ordered_json(nullptr);
    j["local_quant"] = s.local_quant ? nlohmann::ordered_json(*s.local_quant) : nlohmann::ordered_json(nullptr);
    j["latest_version"] = s.latest_version;
    j["upgrade_available"] = s.upgrade_available;
    return j;
}

}  // namespace zevo::models
