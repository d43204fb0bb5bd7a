/*
 * Runs the node's shard download as one sequential worker whose progress lives in SWARM_DL.
 * start_download posts run_download to the blocking pool; run_download claims the single running
 * slot, turns the assignment into jobs plus a status list in the same order, and hands each job to
 * fetch_part. That tries the sources in turn through fetch_from, which streams into a StagedPart
 * and renames it into place after the checks. State changes after the claim go through dl_set,
 * with Start before changes that carry an index and Finish last, since the slot stays taken until
 * Finish. A failed part is recorded and the run goes on.
 */
#include "shards/download.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "base/data_dir.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "crypto/blake3.hpp"
#include "shards/assignment.hpp"
#include "shards/part_records.hpp"

namespace zevo::shards {

using nlohmann::json;

// Empty until the first download begins. After Finish the state stays, so the last result can
// still be read, until begin_download replaces it. Readers and writers alike must hold the mutex.
SwarmDl SWARM_DL;

namespace {

// Merges several lambdas into one callable, so std::visit picks the handler by the type of the
// change. An alternative of DlChange without a matching lambda does not compile, so a new change
// type needs a handler in apply.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Must be called with SWARM_DL.mutex held, as dl_set does; it takes no lock itself.
void apply(DlState& s, const DlChange& change) {
    // Gives null for an index outside the list, so a change sent before Start touches no entry;
    // the counters and the error text are still updated.
    auto part = [&s](std::size_t i) -> DlShard* { return i < s.shards.size() ? &s.shards[i] : nullptr; };
    std::visit(Overloaded{
                   [&](const dl::Start& c) {
                       // Wipes counters and error of the earlier state, including the running flag
                       // set by begin_download, which is why running is set again below.
                       s = DlState{};
                       s.shards = c.shards;
                       s.total_shards = c.shards.size();
                       s.bytes_total = c.total;
                       s.running = true;
                   },
                   [&](const dl::CurrentModel& c) { s.current_model = c.model; },
                   [&](const dl::Cached& c) {
                       // The comma operator keeps both assignments under the if; splitting them
                       // into two statements would need braces.
                       if (auto* p = part(c.i)) p->status = "cached", p->done_bytes = c.size;
                       ++s.completed;
                       s.bytes_done = c.running_total;
                   },
                   [&](const dl::Downloading& c) {
                       if (auto* p = part(c.i)) p->status = "downloading";
                   },
                   [&](const dl::Progress& c) {
                       if (auto* p = part(c.i)) p->done_bytes = c.fetched;
                       // Overall progress is replaced, not added to, so the sender must pass the
                       // finished total plus the bytes of the current part.
                       s.bytes_done = c.bytes_done;
                   },
                   [&](const dl::Done& c) {
                       if (auto* p = part(c.i)) p->status = "done", p->done_bytes = c.size;
                       ++s.completed;
                       s.bytes_done = c.running_total;
                   },
                   [&](const dl::Failed& c) {
                       if (auto* p = part(c.i)) p->status = "error";
                       // Holds one text only: a later failure overwrites an earlier one. A failed
                       // part does not raise completed, so completed stays below total_shards
                       // after a failure.
                       s.error = c.shard_id + ": " + c.error;
                   },
                   [&](const dl::SizeMismatch& c) {
                       if (auto* p = part(c.i)) p->status = "error";
                       s.error = c.shard_id + ": boyut uyuşmadı (" + std::to_string(c.fetched) + "/" +
                                 std::to_string(c.expected) + ")";
                   },
                   [&](const dl::Finish&) {
                       s.running = false;
                       // One failed part is enough to leave done false, even when the others
                       // arrived. running false with done false and an error set is how a partly
                       // failed run looks to a reader.
                       s.done = !s.error.has_value();
                   },
               },
               change);
}

// The start test and the marking as running, in one step.
bool begin_download() {
    // Test and set share one lock, so of two callers arriving together only one gets true. Until
    // Start arrives, a reader sees running true with an empty shard list.
    std::lock_guard lock(SWARM_DL.mutex);
    if (SWARM_DL.state && SWARM_DL.state->running) return false;
    SWARM_DL.state = DlState{};
    SWARM_DL.state->running = true;
    return true;
}

// 1 MiB, used both as the write buffer of a staged part and as the step between progress reports.
constexpr std::size_t kBufferBytes = 1u << 20;

// One part being written: a private file in "shards.partial/{model}" that is
// renamed into place only when its bytes are complete and checked.
class StagedPart {
public:
    // Opens a fresh file for one attempt at one source. The parent folder is made private first,
    // then the model's folder in it. A name clash draws a new random number, up to eight times;
    // another open error is returned at once.
    static Result<StagedPart> create(const fs::path& folder, const std::string& name) {
        if (auto st = base::ensure_private_dir(folder.parent_path()); !st) return Result<StagedPart>::fail(st.error());
        if (auto st = base::ensure_private_dir(folder); !st) return Result<StagedPart>::fail(st.error());
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        for (int attempt = 0; attempt < 8; ++attempt) {
            // remove_abandoned_staging reads the pid back out of this name, so the order of the
            // fields and the ".part" ending must change in both places together.
            fs::path path = folder / (name + "." + std::to_string(::getpid()) + "." + std::to_string(rng()) + ".part");
            // O_EXCL guarantees the file is new, so two attempts never share one and old bytes
            // never mix in; mode 0600 keeps it readable by the owner alone until and after the
            // rename.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) return StagedPart(std::move(path), fd);
            if (errno != EEXIST) return Result<StagedPart>::fail(path.string() + ": " + base::os_error_text(errno));
        }
        return Result<StagedPart>::fail(folder.string() + ": no free staging name");
    }
    // Taking the descriptor and leaving -1 behind keeps the source's destructor from closing a
    // file the new object now owns.
    StagedPart(StagedPart&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {
        buffer_.swap(o.buffer_);
    }
    StagedPart& operator=(StagedPart&&) = delete;
    // Returning early from fetch_from is enough to delete an unfinished file; after a successful
    // commit nothing is left to remove.
    ~StagedPart() { discard(); }

    // Buffered append; false (with the reason kept) when the disk refuses.
    bool write(std::string_view data) {
        // Flushes first when the new data would not fit, which also keeps the byte order for the
        // direct write below. With 1,000,000 bytes buffered and 60,000 arriving, the sum passes
        // 1,048,576, so the million goes to disk and the 60,000 are buffered.
        if (buffer_.size() + data.size() > kBufferBytes && !flush_buffer()) return false;
        if (data.size() >= kBufferBytes) return write_all(data);
        buffer_.append(data);
        return true;
    }
    // Flushes to disk and renames over dest; the staged file is gone afterwards.
    Status commit(const fs::path& dest) {
        // The order matters: buffered bytes are written, synced and closed before the rename, so
        // the final name never points at data still missing from disk.
        if (!flush_buffer()) return Status::fail(error_);
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            return Status::fail(path_.string() + ": " + base::os_error_text(errno));
        }
        fd_ = -1;
        // Works only within one file system; partial() and shards() both sit under the data
        // folder. On failure path_ is kept, so the destructor removes the staged file.
        if (::rename(path_.c_str(), dest.c_str()) != 0) return Status::fail(dest.string() + ": " + base::os_error_text(errno));
        path_.clear();
        // Syncing the folder makes the rename itself survive a power loss. It is best effort: the
        // part is already in place, so a failure here is not reported.
        if (int dfd = ::open(dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return Status::success();
    }
    void discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }
    const std::string& error() const { return error_; }

private:
    StagedPart(fs::path path, int fd) : path_(std::move(path)), fd_(fd) { buffer_.reserve(kBufferBytes); }
    // Loops because write may take fewer bytes than offered: of 100 bytes with 40 taken, the next
    // call offers the remaining 60. A call interrupted by a signal is repeated, and empty data
    // succeeds without a call.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = path_.string() + ": " + base::os_error_text(errno);
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // The buffer is emptied even when the write failed, so a failed flush cannot be repeated; the
    // caller has to give up this staged file.
    bool flush_buffer() {
        bool ok = write_all(buffer_);
        buffer_.clear();
        return ok;
    }
    fs::path path_;
    int fd_ = -1;
    std::string buffer_;
    std::string error_;
};

// Removes staged files left by a process that is gone (a crash mid-part).
void remove_abandoned_staging(const fs::path& folder) {
    // Errors, such as a folder that does not exist yet, just end the scan; the cleanup is optional
    // and a download goes ahead without it.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".part")) continue;
        // name.{pid}.{random}.part
        const auto last = name.rfind('.', name.size() - 6);
        // The search for the last dot starts at size - 6 to skip the one in ".part". For
        // "a.12.34.part" (12 characters) it begins at index 6 and finds the dot at 4, then this
        // finds the one at 1, so the pid text starts at index 2 and strtol reads 12.
        const auto before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('.', last - 1);
        if (before == std::string::npos) continue;
        const long pid = std::strtol(name.c_str() + before + 1, nullptr, 10);
        // Signal 0 only asks whether the process exists. ESRCH means it is gone; another error,
        // such as lacking permission, means it may be alive, so its file stays. Files with this
        // process's own pid are kept too, while a pid that does not read as positive counts as
        // abandoned.
        if (pid <= 0 || (pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            std::error_code rec;
            fs::remove(it->path(), rec);
        }
    }
}

// index is the part's position in both the job list and DlState::shards. part points into a
// manifest held by the assignment in run_download, which must outlive the jobs. file_name serves
// as final name, staging prefix, record key and last piece of the peer address.
struct PartJob {
    std::size_t index = 0;
    std::string model;
    const Part* part = nullptr;
    std::string file_name;  // safe_name(shard_id)
    fs::path dest;
};

// How one source answered.
struct Fetched {
    bool ok = false;
    bool size_mismatch = false;
    std::uint64_t received = 0;
    std::string error;
};

// running_total is the size of the parts already held or finished in this run. It grows only when
// a part succeeds, so bytes received from a failed source never enter it.
struct FetchContext {
    const ShardPaths& paths;
    const DownloadLimits& limits;
    std::uint64_t running_total = 0;
};

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view value) {
    // "bytes START-END/TOTAL" (TOTAL may be "*").
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    auto dash = value.find('-');
    auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
        if (s.empty() || s.size() > 20) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    };
    auto a = number(value.substr(0, dash));
    auto b = number(value.substr(dash + 1, slash - dash - 1));
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// Streams one source into a staged file, checks it and renames it into
// place. `from_peer` selects the peer rules (2xx, exact length, no redirects)
// or the range rules for the part's own address.
Fetched fetch_from(FetchContext& ctx, const PartJob& job, const std::string& url, bool from_peer,
                   const std::string& source) {
    Fetched out;
    const Part& part = *job.part;
    // Each source gets its own staged file and hasher, so bytes from a peer that broke off cannot
    // mix with the next answer. Opening it before the request means a staging failure costs no
    // transfer.
    auto staged = StagedPart::create(ctx.paths.partial() / job.model, job.file_name);
    if (!staged) {
        out.error = staged.error();
        return out;
    }
    crypto::Blake3Hasher hasher;
    bool overflow = false;
    bool write_failed = false;

    base::HttpRequest req;
    req.url = url;
    req.timeout = ctx.limits.total_timeout;
    req.connect_timeout = ctx.limits.connect_timeout;
    req.low_speed_bytes = ctx.limits.low_speed_bytes;
    req.low_speed_time = ctx.limits.low_speed_time;
    if (from_peer) {
        req.max_redirects = 0;
    } else {
        // An empty part has no valid byte range, so none is sent and a 2xx answer with no body is
        // expected instead.
        if (part.bytes > 0) req.range = base::ByteRange{part.start, part.end};
        req.redirect_policy = [](const std::string& next, int) {
            return next.starts_with("http://") || next.starts_with("https://");
        };
    }
    std::uint64_t last_report = 0;
    req.on_data = [&](std::string_view chunk) {
        // Checked before writing, so a source that sends too much is stopped at the first chunk
        // over the limit and can never fill the disk beyond the part's size.
        if (out.received + chunk.size() > part.bytes) {
            out.received += chunk.size();
            overflow = true;
            return false;
        }
        if (!staged->write(chunk)) {
            write_failed = true;
            return false;
        }
        // Hashes only what the staged file accepted, so digest and file cover the same bytes.
        hasher.update(chunk);
        out.received += chunk.size();
        // Reports once per MiB instead of per chunk, to avoid taking the state lock for each one.
        // The second test sends the last stretch: a part of 2.5 MiB still ends with a report of
        // its full size.
        if (out.received - last_report >= kBufferBytes || out.received == part.bytes) {
            last_report = out.received;
            dl_set(dl::Progress{job.index, out.received, ctx.running_total + out.received});
        }
        return true;
    };
    auto response = base::http_request(req);
    // The callback's own reasons come first, since a transfer it stopped may also come back as a
    // request error that would hide them.
    if (overflow) {
        out.size_mismatch = true;
        return out;
    }
    if (write_failed) {
        out.error = staged->error();
        return out;
    }
    if (!response) {
        out.error = response.error();
        return out;
    }
    const long status = response->status;
    if (from_peer) {
        if (status < 200 || status > 299) {
            out.error = "HTTP " + std::to_string(status);
            return out;
        }
    } else if (part.bytes > 0) {
        // A server may ignore the range and send the whole file with 200. That fits only when the
        // part starts at byte 0, and the length checks then require the file to be just this part.
        // For a part starting at 1024 the body would begin at the wrong byte, so 200 is refused.
        const bool whole_file_answer = status == 200 && part.start == 0;
        bool range_answer = false;
        if (status == 206) {
            auto range = parse_content_range(response->header("content-range").value_or(""));
            range_answer = range && range->first == part.start && range->second == part.end;
        }
        if (!whole_file_answer && !range_answer) {
            out.error = status == 206 ? "Content-Range does not match bytes=" + std::to_string(part.start) + "-" +
                                            std::to_string(part.end)
                                      : "HTTP " + std::to_string(status);
            return out;
        }
    } else if (status < 200 || status > 299) {
        out.error = "HTTP " + std::to_string(status);
        return out;
    }
    // Catches short answers; answers that are too long were stopped in the callback.
    if (out.received != part.bytes) {
        out.size_mismatch = true;
        return out;
    }
    const std::string digest = digest_hex(hasher.finalize().data(), crypto::BLAKE3_DIGEST_BYTES);
    // Without a digest in the manifest only the length and the answer rules decide. The computed
    // digest is recorded either way.
    if (!part.blake3.empty() && digest != lower_hex(part.blake3)) {
        out.error = "blake3 mismatch";
        return out;
    }
    // The old record goes before the new file arrives and the new one is written after it. A crash
    // in between leaves a part without a record, never a record describing other bytes.
    drop_part_record(ctx.paths, job.model, job.file_name);
    if (auto st = staged->commit(job.dest); !st) {
        out.error = st.error();
        return out;
    }
    set_part_record(ctx.paths, job.model, job.file_name, PartRecord{digest, part.bytes, source});
    out.ok = true;
    return out;
}

std::string peer_url(const std::string& origin, const PartJob& job) {
    return origin + "/api/swarm/shard/" + base::percent_encode(job.model) + "/" + base::percent_encode(job.file_name);
}

// Held already: a regular file (not a link) of the part's size, however it
// got there (fetched earlier or copied in by hand). Its bytes are not read.
bool already_held(const PartJob& job) {
    struct stat st {};
    return ::lstat(job.dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_size) == job.part->bytes;
}

// Peers come first, in file order, and the first good answer wins. Their failures are not shown in
// the state; only a failure of the part's own address, the last resort, marks the part as failed.
void fetch_part(FetchContext& ctx, const PartJob& job) {
    dl_set(dl::CurrentModel{job.model});
    if (already_held(job)) {
        ctx.running_total += job.part->bytes;
        dl_set(dl::Cached{job.index, job.part->bytes, ctx.running_total});
        return;
    }
    dl_set(dl::Downloading{job.index});
    // The list is read again for each part, so an edit to it takes effect during a run.
    for (const auto& origin : peer_origins(ctx.paths)) {
        // Each new source counts from zero again, so the reported progress of the part may fall
        // back after a source fails.
        Fetched f = fetch_from(ctx, job, peer_url(origin, job), true, "peer " + origin);
        if (f.ok) {
            ctx.running_total += job.part->bytes;
            dl_set(dl::Done{job.index, job.part->bytes, ctx.running_total});
            return;
        }
    }
    Fetched f = fetch_from(ctx, job, job.part->url, false, "url");
    if (f.ok) {
        ctx.running_total += job.part->bytes;
        dl_set(dl::Done{job.index, job.part->bytes, ctx.running_total});
    } else if (f.size_mismatch) {
        dl_set(dl::SizeMismatch{job.index, job.part->shard_id, f.received, job.part->bytes});
    } else {
        dl_set(dl::Failed{job.index, job.part->shard_id, f.error});
    }
}

}  // namespace

// Takes the lock for a single change, so transfers and disk work run without it. The mutex is not
// recursive: never call this while holding it.
void dl_set(const DlChange& change) {
    std::lock_guard lock(SWARM_DL.mutex);
    if (!SWARM_DL.state) SWARM_DL.state = DlState{};
    apply(*SWARM_DL.state, change);
}

json to_json(const DlState& s) {
    json shards = json::array();
    for (const auto& p : s.shards)
        shards.push_back(json{{"bytes", p.bytes},
                              {"done_bytes", p.done_bytes},
                              {"model", p.model},
                              {"shard_id", p.shard_id},
                              {"status", p.status}});
    return json{{"bytes_done", s.bytes_done},
                {"bytes_total", s.bytes_total},
                {"completed", s.completed},
                {"current_model", s.current_model},
                {"done", s.done},
                {"error", s.error ? json(*s.error) : json(nullptr)},
                {"running", s.running},
                {"shards", std::move(shards)},
                {"total_shards", s.total_shards}};
}

json download_status_json() {
    // Copies the state under the lock and builds the JSON afterwards, so a long shard list does
    // not hold up the worker.
    std::optional<DlState> copy;
    {
        std::lock_guard lock(SWARM_DL.mutex);
        copy = SWARM_DL.state;
    }
    if (!copy) return json{{"done", false}, {"running", false}, {"total_shards", 0}};
    return to_json(*copy);
}

std::vector<std::string> peer_origins(const ShardPaths& paths) {
    std::vector<std::string> out;
    const fs::path file = paths.data / "peers.txt";
    std::error_code ec;
    // A missing file makes file_size return its largest value and set ec, so it ends here too. An
    // empty list simply sends the parts to their own addresses.
    if (fs::file_size(file, ec) > (1u << 20) || ec) return out;
    auto text = base::read_file(file);
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // The carriage return is among the trimmed characters, so files with CRLF line ends work.
        // Blank lines are skipped.
        const auto first = line.find_first_not_of(" \t\r\v\f");
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r\v\f") - first + 1);
        while (line.ends_with('/')) line.remove_suffix(1);
        // Lines without one of these lower-case prefixes, such as notes, are dropped silently.
        // Duplicates are kept and would be asked twice.
        if (line.starts_with("http://") || line.starts_with("https://")) out.emplace_back(line);
    }
    return out;
}

// Only the data folder is read for this list, so the manifests path can stay empty.
std::vector<std::string> peer_origins() { return peer_origins(ShardPaths{base::zevo_dir(), {}}); }

void run_download(const ShardPaths& paths, std::uint64_t per_model, bool mandatory_only,
                  const DownloadLimits& limits) {
    if (!begin_download()) return;
    // Must stay in scope until the last job is done, since the jobs keep pointers to its
    // manifests' parts.
    const auto assignment = assign(paths, node_id(paths), per_model, mandatory_only);
    std::vector<PartJob> jobs;
    std::vector<DlShard> list;
    std::uint64_t total = 0;
    for (const auto& a : assignment) {
        for (std::size_t i : a.chosen) {
            const Part& part = a.manifest->parts[i];
            const std::string name = safe_name(part.shard_id);
            // jobs.size() is taken before the insertion, so the first job gets 0 and matches the
            // entry added to list just below. Skipping a part in one list only would send progress
            // to the wrong entry. A shard id "a/b#3" gives the file name "a_b_p3".
            jobs.push_back(PartJob{jobs.size(), a.manifest->model_id, &part, name,
                                   paths.shards() / a.manifest->model_id / name});
            list.push_back(DlShard{a.manifest->model_id, part.shard_id, part.bytes, 0, "pending"});
            total += part.bytes;
        }
    }
    dl_set(dl::Start{std::move(list), total});
    FetchContext ctx{paths, limits, 0};
    std::string prepared;
    for (const auto& job : jobs) {
        // Jobs of one assignment entry stand together, so the cleanup runs when the model changes,
        // not for each part.
        if (job.model != prepared) {
            prepared = job.model;
            remove_abandoned_staging(paths.partial() / job.model);
        }
        // A folder that cannot be created fails just this part; the loop goes on with the next.
        if (auto st = base::ensure_dir(job.dest.parent_path()); !st) {
            dl_set(dl::CurrentModel{job.model});
            dl_set(dl::Failed{job.index, job.part->shard_id, st.error()});
            continue;
        }
        fetch_part(ctx, job);
    }
    // Sent for an empty assignment as well, which then ends as done with zero parts.
    dl_set(dl::Finish{});
}

void run_download(std::uint64_t per_model, bool mandatory_only) {
    run_download(ShardPaths::standard(), per_model, mandatory_only);
}

void start_download(std::uint64_t per_model, bool mandatory_only) {
    // Captures by value because the task outlives this call. If a download is already running, the
    // posted task ends at once without changing the state.
    asio::post(base::shared_runtime().blocking_pool(),
               [per_model, mandatory_only] { run_download(per_model, mandatory_only); });
}

}  // namespace zevo::shards
