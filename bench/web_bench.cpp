// Text extraction speed: visible_text over generated pages of growing size.
// Prints one table row per page size with the full gumbo tree's time beside
// it; the goals are the tree's text byte for byte and at least 20 MB/s on
// every size (a 1 MB page under 50 ms). Usage: web_bench [--check]
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_goals.hpp"
#include "web/html.hpp"
#include "web/web_search.hpp"

namespace {

// Appends whole cards until the target is reached, so a page runs past it by less than one card
// plus the closing tags. Scripts, a comment, an entity and multi-byte letters in each card make
// the extractor skip and decode as well as copy.
std::string make_page(std::size_t target_bytes) {
    std::string html = "<!DOCTYPE html><html><head><title>Bench</title><style>body{margin:0}</style>"
                       "<script>var data = '<p>not text</p>';</script></head><body>";
    int n = 0;
    while (html.size() < target_bytes) {
        html += "<div class=\"card\"><h2 class=\"title\"><a href=\"/item/" + std::to_string(n) +
                "\">Başlık " + std::to_string(n) + "</a></h2><p>Lorem ipsum dolor sit amet, <b>consectetur</b> "
                "adipiscing elit; İstanbul, Ankara ve İzmir için güncel haberler.</p>"
                "<ul><li>one</li><li>two &amp; three</li></ul><script>track(" + std::to_string(n) +
                ");</script><!-- comment --></div>\n";
        ++n;
    }
    return html + "</body></html>";
}

// Keeps the fastest run, since other load on the machine can only add time.
template <class F>
double best_ms(F&& f, int runs) {
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    zevo::bench::Goals goals(argc, argv);
    std::printf("%-28s %12s %12s %12s %10s %14s\n", "case", "input bytes", "output bytes", "best ms", "MB/s",
                "gumbo tree ms");
    for (std::size_t size : {100u * 1024u, 1024u * 1024u, 5u * 1024u * 1024u}) {
        std::string page = make_page(size);
        std::string text, tree_text;
        // The text is kept from the last run, so the goals below compare the very output that was
        // timed.
        double ms = best_ms([&] { text = zevo::web::visible_text(page); }, 5);
        double tree_ms = best_ms([&] { tree_text = zevo::web::visible_text_from_tree(page); }, 3);
        // MB here means 10^6 bytes: 1,048,576 bytes in 50 ms is about 21 MB/s, so for the 1 MB
        // page the 50 ms goal is slightly stricter than the 20 MB/s one.
        const double mbs = page.size() / 1e6 / (ms / 1000.0);
        std::printf("%-28s %12zu %12zu %12.2f %10.1f %14.2f\n", "visible_text", page.size(), text.size(), ms, mbs,
                    tree_ms);
        goals.goal("visible_text of " + std::to_string(page.size()) + " bytes is the gumbo tree's text", text == tree_text);
        goals.goal("visible_text of " + std::to_string(page.size()) + " bytes at >= 20 MB/s", mbs >= 20);
        // Compares the requested size, because the page itself is always a little longer.
        if (size == 1024u * 1024u) goals.goal("visible_text of a 1 MB page under 50 ms", ms < 50);
    }
    std::string results;
    // Each link carries its target percent-encoded in the uddg parameter; for i = 7 that is
    // https%3A%2F%2Fx7.example%2F. This row is only printed and sets no goal.
    for (int i = 0; i < 30; ++i)
        results += "<div class=\"result\"><h2 class=\"result__title\"><a href=\"//d/l/?uddg=https%3A%2F%2Fx" +
                   std::to_string(i) + ".example%2F&rut=1\">T" + std::to_string(i) +
                   "</a></h2><a class=\"result__snippet\">snippet</a></div>";
    std::string page = "<html><body>" + results + "</body></html>";
    double ms = best_ms([&] { (void)zevo::web::parse_duckduckgo_page(page, 5); }, 20);
    std::printf("%-28s %12zu %12d %12.3f\n", "search page (30 results)", page.size(), 5, ms);
    return goals.exit_code();
}
