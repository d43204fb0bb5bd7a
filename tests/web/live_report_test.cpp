/*
 * Checks the live report from three sides: whole searches against fake Wikipedia and news servers,
 * the parsing and layout helpers called directly, and the language guess behind the wording. A
 * search fetches both sources, turns their answers into lines, collects the years found in them
 * and frames the result with rules. Much of the expected text is compared byte for byte, so CRLF
 * line ends and entity handling are part of what is pinned.
 */
#include <gtest/gtest.h>

#include "web/live_report.hpp"
#include "web_test_support.hpp"

namespace zevo::web {
namespace {

using testing::FakeSources;
using testing::fixture;
using zevo::testing::FakeAnswer;

// The CRLF is part of the constant, so the layout checks below can join it directly to the text
// expected right before or after it.
const std::string RULE = std::string(70, '=') + "\r\n";

TEST(LiveReport, RecordedAnswersGiveTheFramedReport) {
    FakeSources fake;
    fake.server.on("GET", "/w/api.php", FakeAnswer::json(fixture("wiki_action_search.json")));
    fake.server.on("GET", "/rss/search", FakeAnswer::text(fixture("news_search.rss"), 200, "application/rss+xml; charset=UTF-8"));
    auto report = search_web_live("istanbul");
    ASSERT_TRUE(report.ok()) << report.error();
    // Wikipedia hits come before news and share one running number. The heading upper-cases to a
    // plain I, not the Turkish dotted one.
    const std::string expected =
        "\r\n📡 ZEVO-SİBER BELLEK: ISTANBUL — KOVAN SENTEZİ\r\n" + RULE +
        "📅 Tespit Edilen Kronolojik İzler: 1453, 1999, 2099\r\n\r\n"
        "⚡ ÇEKİLEN SİNAPTİK HARİTA ŞARDLARI:\r\n"
        "  [1] [📚 Wikipedia] İstanbul'un Fethi: İstanbul'un Fethi, 29 Mayıs 1453 tarihinde \"Konstantinopolis\" "
        "&quot; kuşatmasıyla\r\n\r\n"
        "  [2] [📚 Wikipedia] İstanbul: Türkiye'nin en kalabalık şehri, 1999'da\r\nbüyük deprem yaşadı\r\n\r\n"
        "  [3] [📰 Google Haber] İstanbul'da 2099 yılı planı & ulaşım - Haber Sitesi\r\n\r\n" +
        RULE +
        "🔒 [BİLİŞSEL BAĞLAM] Veri yerel ONNX sinapslarında saklı durum (hidden state)\r\n"
        "   vektörüne dönüştürülerek WASI sandbox kovan zihnine entegre edildi.\r\n";
    EXPECT_EQ(*report, expected);

    auto requests = fake.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Index 0 must be the Wikipedia request and index 1 the news request, so this pins the order
    // of the two fetches as well.
    EXPECT_EQ(requests[0].query, "action=query&list=search&srsearch=istanbul&format=json&utf8=1");
    EXPECT_EQ(requests[1].query, "q=istanbul&hl=tr&gl=TR&ceid=TR%3Atr");
    EXPECT_FALSE(requests[0].header("user-agent").has_value());
}

TEST(LiveReport, BothSourcesDownGiveTheNoDataText) {
    FakeSources fake;
    WebSettings s = web_settings();
    {
        // The server object ends with this block, before the search runs. Only its address stays
        // in the settings, so both sources point at a server that is gone.
        zevo::testing::FakeHttpServer gone;
        s.live_wiki_base = s.news_rss_base = gone.url();
    }
    set_web_settings(s);
    auto report = search_web_live("anything at all");
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(*report, LIVE_NO_DATA);
    // The length is in bytes, not characters.
    EXPECT_EQ(report->size(), 139u);
}

TEST(LiveReport, PiecesAndLayoutRules) {
    EXPECT_TRUE(news_titles_from_rss("<channel><title>Channel</title></channel>").empty());
    // Only one level of entities is decoded: &amp;quot; becomes &quot; and stays that way.
    EXPECT_EQ(wiki_lines_from_json(R"({"query":{"search":[{"title":"T","snippet":"a &amp;quot; b"}]}})"),
              std::vector<std::string>{"T: a &quot; b"});
    // A hit without a snippet still uses up one of the three places.
    EXPECT_EQ(wiki_lines_from_json(R"({"query":{"search":[{"title":"A"},{"title":"B","snippet":"b"},
              {"title":"C","snippet":"c"},{"title":"D","snippet":"d"}]}})"),
              (std::vector<std::string>{"B: b", "C: c"}));
    EXPECT_TRUE(wiki_lines_from_json("not json").empty());
    EXPECT_TRUE(wiki_lines_from_json(R"({"query":{"search":{}}})").empty());

    // 0999 and 2100 fall outside the range, 12345 is too long, 19a9 is broken by a letter,
    // Arabic-Indic digits do not count, and the second 1453 is dropped.
    EXPECT_EQ(years_in({"in 1453 and 1999'da", "2099 too", "0999 2100 12345 19a9 1453", "٢٠٠٠"}),
              (std::vector<std::string>{"1453", "1999", "2099"}));

    // No years: the fragments caption follows the rule directly; seven lines, three shown.
    std::vector<std::string> wiki{"one: x", "two: y", "three: z"};
    std::vector<std::string> news{"n1", "n2", "n3", "n4 in 2020"};
    std::string report = build_live_report("weather", {"a: b"}, {});
    EXPECT_NE(report.find("HIVE SYNTHESIS\r\n" + RULE + "⚡ CAPTURED SYNAPTIC MAP SHARDS:\r\n"), std::string::npos);
    // The three Wikipedia lines use up the places, so no news line is shown. The 2020 in n4 is
    // still listed, because years are also taken from fragments that are cut.
    report = build_live_report("q", wiki, news);
    EXPECT_NE(report.find("  [3] [📚 Wikipedia] three: z\r\n\r\n" + RULE), std::string::npos);
    EXPECT_EQ(report.find("[4]"), std::string::npos);
    EXPECT_NE(report.find(": 2020\r\n\r\n"), std::string::npos);
    // A bare LF becomes CRLF, while an existing CRLF is not doubled.
    EXPECT_NE(build_live_report("x", {"a: l1\r\nl2\nl3"}, {}).find("l1\r\nl2\r\nl3\r\n\r\n"), std::string::npos);
}

TEST(LiveReport, LanguageGuess) {
    // Turkish is the fallback when no word decides, as in the last case too.
    EXPECT_EQ(detect_language(""), ReportLanguage::Turkish);
    EXPECT_EQ(detect_language("weather"), ReportLanguage::English);  // English and German tie: English first
    EXPECT_EQ(detect_language("Die Temperatur und das Wetter"), ReportLanguage::German);
    EXPECT_EQ(detect_language("la température est dans le"), ReportLanguage::French);
    EXPECT_EQ(detect_language("el tiempo para los"), ReportLanguage::Spanish);
    EXPECT_EQ(detect_language("İstanbul hava durumu nedir"), ReportLanguage::Turkish);
    EXPECT_EQ(detect_language("THE CONQUEST OF"), ReportLanguage::English);
    EXPECT_EQ(detect_language("xyz 123"), ReportLanguage::Turkish);
}

}  // namespace
}  // namespace zevo::web
