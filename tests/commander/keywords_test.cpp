/*
 * Checks the phrase matching that decides an utterance's language, its weight and its intent. The
 * tables put rows on both sides of each rule: substring hits inside longer words, ties, length
 * limits and the way Turkish capitals lower-case. detect_lang_switch takes text that is already
 * lower-cased, while detect_lang, is_code_task, music_intent and classify_task_heavy are given
 * mixed case. The last two tests cover the search helpers, word_in for whole words and Haystack
 * for plain substrings.
 */
#include <gtest/gtest.h>

#include <string>

#include "commander/keywords.hpp"
#include "commander_test_support.hpp"
#include "models/orchestra.hpp"

using zevo::commander::testing::repeat;
using namespace zevo::commander;

// The language with more phrase hits wins, and text with no hit at all is reported as "en". Hits
// are substrings, so an English sentence can score for Turkish.
TEST(Keywords, DetectLang) {
    struct Case { std::string text; std::string_view lang; };
    // In the all-capitals Turkish row İ becomes i plus a combining dot, which breaks words such as
    // "site", but "bana" and "kur " still match; that is why the text ends in a blank.
    for (const auto& c : {Case{"", "en"}, Case{"build me a website", "en"},
                          Case{"Kannst du mir eine Webseite machen", "de"},  // four German hits, no Turkish one
                          Case{"seite bana", "tr"},                          // a tie goes to Turkish
                          Case{"I want a banana", "tr"},                     // "bana" inside «banana»
                          Case{"meine seite bana", "de"},                    // "mein" and "meine", 2 against 1
                          Case{"webseite bana", "de"},                       // "seite" again inside «webseite»
                          Case{"BANA BİR SİTE KUR ", "tr"},
                          Case{"kur", "en"},                                 // "kur " needs its trailing blank
                          Case{"FÜR MICH", "de"}})
        EXPECT_EQ(detect_lang(c.text), c.lang) << c.text;
}

// Both classifiers run on each text, so a row also shows that a hit in one list does not leak into
// the other.
TEST(Keywords, CodeAndMusicTests) {
    struct Case { std::string text; bool code; bool music; };
    for (const auto& c : {Case{"I trust you", true, false},  // "rust"
                          Case{"decode this", true, false},  // "code"
                          Case{"write a poem", false, false}, Case{"HATA AYIKLA", false, false},  // I lower-cases to a dotted i
                          Case{"hata ayıklama", true, false}, Case{"hata  ayıkla", false, false},  // one blank only
                          Case{"Play some jazz", false, true}, Case{"SPOTIFY aç", false, true},
                          Case{"şarkı söyle", false, false}, Case{"ŞARKI ÇAL", false, false},
                          Case{"Bir Şarkı", false, true}, Case{"", false, false}}) {
        EXPECT_EQ(is_code_task(c.text), c.code) << c.text;
        EXPECT_EQ(music_intent(c.text), c.music) << c.text;
    }
    // The orchestra's task kinds read the same list.
    EXPECT_EQ(zevo::models::classify_task("I trust you"), "code");
}

// A switch needs a known language name as well as a request phrase, in either order; one without
// the other gives nullopt. When two names occur, the order of the language groups decides, not the
// position in the text.
TEST(Keywords, DetectLangSwitch) {
    struct Case { std::string lower; std::optional<std::string_view> lang; };
    for (const auto& c : {Case{"answer in english, not german", "Almanca (Deutsch)"},  // German group first
                          Case{"english please", std::nullopt},                          // no request phrase
                          Case{"in english", "İngilizce (English)"},                     // the phrase carries it
                          Case{"i\xcc\x87ngilizce konuş", std::nullopt},                 // «İngilizce» lower-cased
                          Case{"ingilizce konuş", "İngilizce (English)"},
                          Case{"türkçe yanıtla", "Türkçe"}, Case{"in türkçe", "Türkçe"},
                          Case{"speak français", "Fransızca (Français)"}, Case{"عربي cevap ver", "Arapça"},
                          Case{"español dilinde", "İspanyolca (Español)"}, Case{"russian switch to", "Rusça"},
                          Case{"sprich klingonisch", std::nullopt}, Case{"", std::nullopt}})
        EXPECT_EQ(detect_lang_switch(c.lower), c.lang) << c.lower;
}

// Three routes make a task heavy: more than 200 characters, a listed keyword, or question marks
// and line breaks that together reach three. "a?b?" has two and stays light; adding "\nc" makes
// three.
TEST(Keywords, ClassifyTaskHeavy) {
    struct Case { std::string text; bool heavy; };
    for (const auto& c : {Case{repeat("a", 200), false}, Case{repeat("a", 201), true},
                          Case{repeat("ş", 150), false},  // 300 bytes, 150 characters
                          Case{repeat("ş", 200), false}, Case{repeat("ş", 201), true},
                          Case{"a?b?", false}, Case{"a?b?\nc", true}, Case{"\n\n\n", true},
                          Case{"explanation please", true},  // "plan"
                          Case{"NASIL YAPILIR", false},      // lower-cases to a dotted i
                          Case{"nasıl yapılır", true}, Case{"I trust you", true}, Case{"merhaba", false}})
        EXPECT_EQ(classify_task_heavy(c.text), c.heavy) << c.text.substr(0, 40);
}

// A hit counts when the characters on both sides are neither letters nor digits. The neighbours
// have to be decoded as whole UTF-8 characters: é after "caf" is a letter and blocks the match, €
// around "usd" is a symbol and does not.
TEST(Keywords, WordIn) {
    struct Case { std::string text; std::string word; bool found; };
    // In "şşş" the search for "şş" fails at byte 0 because ş follows, restarts at byte 2 and fails
    // again because ş precedes.
    for (const auto& c : {Case{"usd/try kuru", "usd", true}, Case{"usdt", "usd", false},
                          Case{"2usd", "usd", false},   // a digit before it
                          Case{"ab_usd", "usd", true},  // the underscore is a boundary
                          Case{"kurum kur", "kur", true},  // restarts after a failed boundary
                          Case{"kurum kurs kur.", "kur", true}, Case{"kurum kurs", "kur", false},
                          Case{"café", "caf", false}, Case{"ücaf", "caf", false}, Case{"çcaf", "caf", false},
                          Case{"kaç tl", "kaç tl", true}, Case{"kaç tlx", "kaç tl", false},
                          Case{"½usd", "usd", false},    // No is numeric
                          Case{"şşş", "şş", false},      // restart moves by the first character's length
                          Case{"aşş şş", "şş", true}, Case{"", "usd", false}, Case{"usd", "usd", true},
                          Case{"€usd€", "usd", true}})
        EXPECT_EQ(word_in(c.text, c.word), c.found) << c.text << " / " << c.word;
}

TEST(Keywords, HaystackAgreesWithPlainSearch) {
    // The wanted phrase sits at the very end, after 40 repeats. "detay klasör" exists just where
    // the last repeat meets it, so it is found in the long text and not in the short one.
    const std::string long_text = repeat("ve bir çok önemli detay ", 40) + "klasör oluştur";
    for (const std::string& text : {std::string("klasör oluştur"), long_text}) {
        const Haystack hay(text);
        // std::string::find reports an empty needle at position 0, so contains("") must be true.
        // The last needle is one byte longer than the short text and must simply fail.
        for (const std::string needle : {"klasör oluştur", "oluştur", "ş", "k", "ur", "dosya", "detay klasör", "çok",
                                         "rstur", "vebir", "z", "", "klasör oluştur!"})
            EXPECT_EQ(hay.contains(needle), text.find(needle) != std::string::npos) << needle << " in " << text.size();
    }
}
