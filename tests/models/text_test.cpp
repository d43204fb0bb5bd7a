#include <gtest/gtest.h>

#include <string>

#include "models/text.hpp"
#include "web/text.hpp"

// Lower-casing code point by code point must give what ICU's whole-text
// lower-casing gives, context rules and expansions included.
TEST(ModelText, LowerCaseMatchesIcuWholeText) {
    for (const std::string text :
         {"", "ABC xyz", "İstanbul", "DİZİN", "IŞIK", "ΣΑΣ ΟΔΟΣ", "Σ", "ǅemal ǈ", "ẞtraße", "Ω K Å", "ÀÉÎÕÜ",
          "БОЛЬШОЙ", "ՁԵՌ", "𐐀𐐁", "Ⓐ", "ﬀ", "🙂 Emoji", "\xff bad \xc3", "A\xcc\x87"})
        EXPECT_EQ(zevo::models::lower_unicode(text), zevo::web::to_lower(zevo::base::utf8_lossy(text))) << text;
    EXPECT_EQ(zevo::models::lower_unicode("İ"), "i\xcc\x87");
}
