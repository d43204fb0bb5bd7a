/*
 * Keeps the fixed list of commander actions and searches it. Each row points at a phrase array in
 * this file, and a search lowers both the query and the row's texts before comparing them, then
 * returns the matching rows as JSON. Listing is the same search with a blank query, so both give
 * the same shape and order. The test for knowledge worth keeping uses a phrase list of its own and
 * does not touch the table.
 */
#include "commander/skills_table.hpp"

#include "commander/keywords.hpp"
#include "models/text.hpp"

namespace zevo::commander {

namespace {

// These phrase arrays need static storage: the table rows hold spans into them, not copies.
constexpr std::array<std::string_view, 8> FOLDER_KEYS = {"klasör oluştur", "klasor olustur", "dizin oluştur",
                                                         "dizin olustur",  "klasör yarat",   "klasor yarat",
                                                         "klasör aç",      "klasör ac"};
constexpr std::array<std::string_view, 3> FILE_KEYS = {"dosya oluştur", "dosya olustur", "dosya yarat"};
constexpr std::array<std::string_view, 3> READ_KEYS = {"dosya oku", "içerik getir", "icerik getir"};
constexpr std::array<std::string_view, 4> MAIL_KEYS = {"mail at", "e-posta gönder", "eposta gonder", "e posta gönder"};
// Holds phrases for a new site as well as for adding to an existing one, since both lead to
// Intent::BuildSite; the intent alone does not tell them apart.
constexpr std::array<std::string_view, 17> SITE_KEYS = {
    "web sitesi",    "websitesi",    "web projesi",       "build site",  "site yap",         "site oluştur",
    "site olustur",  "kurumsal site", "landing page",     "icerik ekle", "içerik ekle",      "daha fazla icerik",
    "siteye ekle",   "siteyi güncelle", "sitemi güncelle", "siteye içerik", "site güncelle"};
constexpr std::array<std::string_view, 4> GRAPHIC_KEYS = {"logo", "görsel", "graphic", "kapak"};
constexpr std::array<std::string_view, 4> CREATIVE_KEYS = {"makale", "sarki", "lyrics", "şarkı"};

}  // namespace

// Row order is the order of search results. Adding a row also means raising the array size here
// and in the header's declaration.
const std::array<CommanderSkill, 7> COMMANDER_SKILLS = {{
    {"create_folder", "Belirtilen isimde klasör veya dizin oluşturur", FOLDER_KEYS, Intent::CreateFolder},
    {"create_file", "Belirtilen isimde dosya oluşturur veya içerik yazar", FILE_KEYS, Intent::CreateFile},
    {"read_file", "Bir dosyanın içeriğini okur ve gösterir", READ_KEYS, Intent::ReadFile},
    {"send_email", "Belirtilen adrese e-posta gönderir", MAIL_KEYS, Intent::SendEmail},
    {"build_site", "Kurumsal web sitesi oluşturur veya mevcut siteye içerik ekler", SITE_KEYS, Intent::BuildSite},
    {"generate_graphic", "Logo, görsel, kapak veya grafik üretir", GRAPHIC_KEYS, Intent::GenerateGraphic},
    {"creative_content", "Makale, şarkı sözü veya yaratıcı metin üretir", CREATIVE_KEYS, Intent::CreativeContent},
}};

namespace {

constexpr std::array<std::string_view, 17> KNOWLEDGE_PHRASES = {
    "öğren",  "ogren",   "öğret",   "ogret",      "hatırla",     "hatirla",       "kaydet",        "not al", "not et",
    "bil ki", "unutma",  "aklında tut", "aklinda tut", "kalıcı olarak", "kalici olarak", "şunu kaydet", "bunu kaydet"};

// Lowers only the field, so the needle must already be in lower case, as find_skill prepares it.
bool contains_lowered(std::string_view field, const std::string& needle) {
    return models::lower_unicode(field).find(needle) != std::string::npos;
}

}  // namespace

nlohmann::json to_json(const CommanderSkill& skill) {
    nlohmann::json keywords = nlohmann::json::array();
    // Names and phrases are copied into strings, so the JSON value owns its text.
    for (auto k : skill.keywords) keywords.push_back(std::string(k));
    return nlohmann::json{{"name", std::string(skill.name)},
                          {"description", std::string(skill.description)},
                          {"keywords", std::move(keywords)},
                          {"intent", std::string(intent_name(skill.intent))}};
}

nlohmann::json find_skill(std::string_view query) {
    // Trimming makes a query of spaces empty, and an empty query matches every row below.
    const std::string q = models::lower_unicode(models::trim_unicode(query));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& skill : COMMANDER_SKILLS) {
        bool match = q.empty() || contains_lowered(skill.name, q) || contains_lowered(skill.description, q);
        // Runs only while nothing has matched, so a row is added at most once. "web projesi" is in
        // neither the name nor the description of build_site and is found here, at the third
        // keyword.
        for (std::size_t i = 0; !match && i < skill.keywords.size(); ++i) match = contains_lowered(skill.keywords[i], q);
        if (match) out.push_back(to_json(skill));
    }
    return out;
}

nlohmann::json list_skills() { return find_skill(""); }

bool is_important_knowledge(std::string_view lower) { return contains_any(lower, KNOWLEDGE_PHRASES); }

}  // namespace zevo::commander
