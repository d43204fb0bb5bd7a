// Which chat messages start a build and which ask for a fix.
#include <gtest/gtest.h>

#include "builder/build.hpp"
#include "builder/fix.hpp"

namespace zevo::builder {
namespace {

TEST(Intent, BuildAndFixPhrases) {
    const struct {
        const char* message;
        bool build;
        bool fix;
    } cases[] = {
        {"Bana bir kafe için web sitesi yap", true, false},
        {"WEBSITE please", true, false},
        {"Kannst du mir eine Homepage bauen", true, false},
        {"Mach mir einen Kaffee", true, false},  // by phrase only, no sense of meaning
        {"build me a bot", true, false},
        {"site", false, false},
        {"sitede ne var", false, false},
        {"WEB SİTESİ YAP", false, false},  // "İ" lower-cases to "i" and a combining dot
        {"Bir kurumsal bir web kur", true, false},
        {"Başlığın rengini kırmızı yap", false, true},
        {"Merhaba", false, false},
        {"FIX THE MENU", false, true},
        {"blog sayfasındaki hatayı düzelt", false, true},  // "log" inside "blog" counts too
        {"change the landing page font", true, true},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_project_intent(c.message), c.build) << c.message;
        EXPECT_EQ(fix_project_intent(c.message), c.fix) << c.message;
    }
}

}  // namespace
}  // namespace zevo::builder
