// Document text speed: MB/s of extract_document_text on generated PDFs of 10,
// 100 and 500 pages (worker start included) beside pdftotext on the same
// files in the same run. Goal: >= 0.7x of pdftotext.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_goals.hpp"
#include "timing.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "builder/documents.hpp"

namespace {

namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
    using namespace zevo;
    bench::Goals goals(argc, argv);
    const fs::path dir = fs::temp_directory_path() / "zevo-documents-bench";
    fs::create_directories(dir);
    std::printf("%6s %10s %12s %14s %8s\n", "pages", "MB", "ours MB/s", "pdftotext MB/s", "ratio");
    for (int pages : {10, 100, 500}) {
        base::ProcessSpec make;
        make.argv = {"/usr/bin/python3", ZEVO_SOURCE_DIR "/tests/builder/make_documents.py", dir.string(),
                     "pdf" + std::to_string(pages)};
        make.timeout = std::chrono::minutes(5);
        auto made = base::run_process(make);
        const fs::path file = dir / ("pages" + std::to_string(pages) + ".pdf");
        auto bytes = base::read_file(file);
        if (!made || !made->success() || !bytes) {
            std::printf("could not make the %d-page PDF\n", pages);
            return 1;
        }
        const double mb = static_cast<double>(bytes->size()) / 1e6;
        bool ok = true;
        base::ProcessSpec tool;
        tool.argv = {"pdftotext", file.string(), "-"};
        // Fifteen runs each, taking turns: the small files take a few tens of
        // milliseconds, mostly process start, so one busy moment on the
        // machine would otherwise decide the row.
        const auto best = bench::best_seconds_interleaved(
            [&] { ok = ok && builder::extract_document_text("b.pdf", *bytes).ok(); },
            [&] { ok = ok && base::run_process(tool).ok(); }, 15);
        const double ours = best.first;
        const double theirs = best.second;
        std::printf("%6d %10.2f %12.2f %14.2f %7.2fx%s\n", pages, mb, mb / ours, mb / theirs, theirs / ours,
                    ok ? "" : "  (a run failed)");
        goals.goal(std::to_string(pages) + " pages at >= 0.7x pdftotext", ok && theirs / ours >= 0.7);
    }
    fs::remove_all(dir);
    return goals.exit_code();
}
