/*
 * Checks the heuristics that shape an answer: the kind of question asked, the user's level, how
 * much history is kept and how confident a finished response sounds. All of them work from text
 * alone, with no model call. The tables concentrate on which rule wins when several match, and on
 * the exact sizes at which a result changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commander/strategy.hpp"

using namespace zevo::commander;

// The order is causal, technical, analytical, creative, factual, with conversational for text that
// matches none. "şiir ile kod karşılaştır" has creative, technical and analytical words and comes
// out technical.
TEST(Strategy, QueryStrategy) {
    struct Case { std::string query; std::string_view label; };
    for (const auto& c : {Case{"Why is my Python script slow?", "CAUSAL"},     // causal beats technical
                          Case{"Python ile bir hikaye yaz", "TECHNICAL"},      // technical beats creative
                          Case{"React ile Vue arasındaki fark nedir", "ANALYTICAL"},
                          Case{"Bana bir şiir yaz", "CREATIVE"},
                          Case{"Türkiye'nin başkenti hangi şehir", "FACTUAL"}, Case{"Merhaba", "CONVERSATIONAL"},
                          Case{"Can you show me the menu", "CAUSAL"},          // «show» contains "how"
                          Case{"NASIL ÇALIŞIR", "CONVERSATIONAL"},             // dotted i, not "nasıl"
                          Case{"şiir ile kod karşılaştır", "TECHNICAL"},       // tested creative first, ranked third
                          Case{"bir fikir analiz et", "ANALYTICAL"},           // analytical beats creative
                          Case{"kim yazdı", "CREATIVE"},                       // creative beats factual
                          Case{"prefix nerede", "TECHNICAL"},                  // "fix" inside «prefix»
                          Case{"", "CONVERSATIONAL"}})
        EXPECT_EQ(classify_query_strategy(c.query).label, c.label) << c.query;
    EXPECT_EQ(classify_query_strategy("neden").instruction,
              "Neden-sonuç ilişkisini adım adım açıkla. Önce temel sebebi, sonra zincirleme etkileri ver.");
    EXPECT_EQ(classify_query_strategy("").instruction,
              "Doğal, sıcak, akıcı bir dille yanıtla — KULLANICININ DİLİNDE. Saygılı hitabı koru ama yanıt diline "
              "uydur (dil karıştırma).");
}

TEST(Strategy, UserExpertise) {
    using H = std::vector<std::string>;
    // The technical terms stand in the eleventh entry and do not count, so just the first ten
    // entries are read.
    H eleventh(10, "merhaba");
    eleventh.push_back("git sql regex docker");
    struct Case { H history; std::string_view level; };
    // The level depends on distinct terms: "docker" three times counts once and gives
    // INTERMEDIATE, three different terms give EXPERT. Terms match inside words, so "gitmek"
    // counts for "git".
    for (const auto& c : {Case{{}, "BEGINNER"}, Case{{"docker", "Docker", "DOCKER up"}, "INTERMEDIATE"},
                          Case{{"git", "sql", "regex"}, "EXPERT"}, Case{eleventh, "BEGINNER"},
                          Case{{"gitmek istiyorum"}, "INTERMEDIATE"},
                          Case{{"ra", "pi"}, "BEGINNER"},  // entries are joined with a blank: "ra pi"
                          Case{{"asyn", "c"}, "BEGINNER"}})
        EXPECT_EQ(detect_user_expertise(c.history), c.level);
}

TEST(Strategy, HistoryCompression) {
    auto lines = [](std::size_t n, const std::string& first = "line") {
        std::vector<std::string> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back(i == 0 ? first : "line " + std::to_string(i + 1));
        return v;
    };
    // Twenty lines are the most that pass through untouched, with an empty summary.
    auto twenty = compress_history_if_needed(lines(20));
    EXPECT_EQ(twenty.summary, "");
    EXPECT_EQ(twenty.recent, lines(20));
    EXPECT_TRUE(compress_history_if_needed({}).recent.empty());

    // Each ğ takes two bytes, 300 in all. The summary keeps the first 200 bytes, which is exactly
    // 100 letters, so no letter is split.
    std::string long_first;
    for (int i = 0; i < 150; ++i) long_first += "ğ";
    auto one_more = compress_history_if_needed(lines(21, long_first));
    EXPECT_EQ(one_more.summary, "[ÖZELLEŞTİRİLMİŞ BAĞLAM ÖZETI — önceki 1 mesaj]: " + long_first.substr(0, 200));
    ASSERT_EQ(one_more.recent.size(), 20u);
    EXPECT_EQ(one_more.recent.front(), "line 2");
    EXPECT_EQ(one_more.recent.back(), "line 21");

    // The ten oldest of the 30 lines leave the recent part. The heading counts all ten, but the
    // summary quotes only the first five.
    auto thirty = compress_history_if_needed(lines(30, "a"));
    EXPECT_EQ(thirty.summary, "[ÖZELLEŞTİRİLMİŞ BAĞLAM ÖZETI — önceki 10 mesaj]: a | line 2 | line 3 | line 4 | line 5");
    EXPECT_EQ(thirty.recent.front(), "line 11");
}

// Signs of a source are tested before signs of doubt, so the first row is HIGH in spite of
// "belki". Text with neither, including an empty response, is MED.
TEST(Strategy, Confidence) {
    struct Case { std::string response; std::string label; };
    for (const auto& c : {Case{"Wikipedia'ya göre … belki", "HIGH"}, Case{"Sanırım öyle", "LOW"},
                          Case{"Paris.", "MED"}, Case{"", "MED"}, Case{"[CANLI HAVA DURUMU] 20°C", "HIGH"},
                          Case{"HABERLERE göre", "HIGH"}, Case{"EMİN DEĞİLİM", "MED"},  // dotted i, no match
                          Case{"emin değilim", "LOW"}, Case{"Muhtemelen", "LOW"}})
        EXPECT_EQ(extract_confidence_from_response(c.response), c.label) << c.response;
}
