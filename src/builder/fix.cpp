#include "builder/fix.hpp"

#include <iterator>

#include "builder/build.hpp"
#include "models/text.hpp"

namespace zevo::builder {

namespace {

constexpr std::string_view kFixPhrases[] = {
    "düzelt",     "duzelt", "değiştir", "degistir", "düzeltme",  "hata",       "error",   "hatası",
    "hatasi",     "log",    "traceback", "exception", "çalışmıyor", "calismiyor", "bozuk",   "fix",
    "change",     "update", "güncelle", "guncelle", "ekle",      "kaldır",     "kaldir",  "rengi",
    "renk",       "yazı tipi", "font",  "buton",    "başlık",    "baslik",     "menü",    "menu",
    "düzenle",    "duzenle", "sorun",   "çalışmadı", "calismadi",
};
static_assert(std::size(kFixPhrases) == 37);

}  // namespace

bool fix_project_intent(std::string_view message) {
    return contains_any_phrase(models::lower_unicode(message), kFixPhrases, std::size(kFixPhrases));
}

}  // namespace zevo::builder
