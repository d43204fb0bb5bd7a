/*
 * Turns one chat message into one JSON reply by picking a single branch, which does the work,
 * stores the turns and names the engine in the reply. The build and music branches store just the
 * user's turn. The orchestra branch takes the plan from models::route, fills it in place as the
 * reply, and stores both the user's and the agent's turn. A generator that fails, or a chat turn
 * without an answer, still gives a 200 whose answer text tells the user so.
 */
#include "http/routes/orchestra.hpp"

#include <array>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "commander/context.hpp"
#include "commander/keywords.hpp"
#include "commander/seams.hpp"
#include "http/routes/route_support.hpp"
#include "media/music.hpp"
#include "memory/conversations.hpp"
#include "memory/text_limits.hpp"
#include "models/ollama.hpp"
#include "models/orchestra.hpp"
#include "models/text.hpp"
#include "models/zevo_engine.hpp"

namespace zevo::http {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Stored with the user's turns as well as the agent's; the role argument tells them apart.
constexpr const char* kAgentName = "Kavu";
constexpr std::chrono::seconds kMusicLookupLimit{6};
constexpr std::uint32_t kImageSteps = 28;
// Travels through MediaKind::steps just as kImageSteps does, though it is a length and not a step
// count.
constexpr std::uint32_t kVideoLength = 4;
constexpr std::uint32_t kChatTokens = 512;

// Keep the entries in lower case, because build_branch lowers the message before searching. Keep
// the 13 in step with the list too: a surplus entry does not compile, while a missing one leaves
// an empty view at the end, which a substring search finds in any text.
constexpr std::array<std::string_view, 13> kNewSitePhrases = {
    "yeni site", "yeni bir site", "başka site", "baska site", "yeni web",     "yeni bir web", "sıfırdan",
    "sifirdan",  "new site",      "another site", "brand new", "yepyeni",     "ikinci site",
};

constexpr const char* kMusicNotice = "🎶 Opening music for you (in a new tab)…";

// The texts and settings of one generator kind.
struct MediaKind {
    // Matched against the plan's "task" value to pick this generator.
    const char* task;
    const char* engine;
    const char* mime;
    std::uint32_t steps;
    const char* made;
    // Needs exactly one {}. It is formatted through fmt::runtime, so a malformed text is not
    // caught at compile time but throws inside media_turn, and the user then gets not_run.
    const char* failed;  // the generator's error text goes in the placeholder
    const char* not_run;
    // Takes the message and `steps`, and gives the path of the finished file or an error text.
    Result<fs::path> (*generate)(std::string_view, std::uint32_t);
};

// Initialized by position, so the order must follow the fields of MediaKind; several neighbours
// share a type and a swap would compile.
const MediaKind kImage{"image",
                       "image_engine",
                       "image/png",
                       kImageSteps,
                       "🎨 Görsel üretildi (dorvan difüzyon motoru).",
                       "⚠️ Görsel üretim motoru/modeli henüz hazır değil ({}). Difüzyon modeli bir node'a inince "
                       "otomatik çalışır.",
                       "⚠️ Görsel üretim görevi başlatılamadı.",
                       commander::image_engine::generate_blocking};
const MediaKind kVideo{"video",
                       "video_engine",
                       "video/mp4",
                       kVideoLength,
                       "🎬 Video üretildi (dorvan video motoru).",
                       "⚠️ Video üretim motoru/modeli henüz hazır değil ({}). Video modeli bir VIP node'a inince "
                       "otomatik çalışır.",
                       "⚠️ Video üretim görevi başlatılamadı.",
                       commander::video_engine::generate_blocking};

// The result is dropped on purpose: a turn that cannot be stored does not change the reply.
void save_turn(const std::string& role, const std::string& text) {
    (void)memory::save_conversation(role, text, kAgentName, std::string(commander::MAIN_SESSION));
}

// The whole file, or nothing when it cannot be read or is over the inline cap.
std::optional<std::string> read_media(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the cap tells a file that just fits from one that is too large. With the
    // cap at 25165824 bytes, a file of that size reads fully and passes, while a longer one fills
    // all 25165825 and is refused.
    std::string bytes(kMaxInlineMediaBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets eof and fail, which is the normal case here, so only
    // bad() counts as a read error.
    if (in.bad() || static_cast<std::size_t>(in.gcount()) > kMaxInlineMediaBytes) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The user's turn is stored before the spawn, so it stays in the conversation even when the build
// does not start.
Answer build_branch(const std::string& message) {
    const bool has_last_project = commander::last_project_dir().has_value();
    const bool new_site = commander::contains_any(models::lower_unicode(message), kNewSitePhrases);
    save_turn("user", message);
    // A change to the last project needs all three: a last project, no new-site phrase, and a fix
    // intent. With a project at hand, "yeni site yap" still starts a new build, because "yeni
    // site" is in the list.
    const bool fix = has_last_project && !new_site && commander::fix_project_intent(message);
    const Status started = fix ? commander::spawn_fix(message) : commander::spawn_build(message);
    // Never acknowledge a build that did not start.
    if (!started) return routes::ok(json{{"answer", started.error()}, {"building", false}, {"engine", "project_agent"}});
    return routes::ok(json{{"answer", build_ack_msg(message, fix)}, {"building", true}, {"engine", "project_agent"}});
}

Answer music_branch(const std::string& message) {
    // Looked up before the turn is stored, so an exception here leaves no turn behind.
    const std::string url = media::youtube_url_for(message, kMusicLookupLimit);
    save_turn("user", message);
    return routes::ok(json{{"answer", kMusicNotice}, {"engine", "music"}, {"open_url", url}});
}

// Fills answer, engine and the media keys of the reply for a generator task.
void media_turn(const MediaKind& kind, const std::string& message, json& reply) {
    try {
        auto made = kind.generate(message, kind.steps);
        if (!made) {
            // The engine key is left alone on failure, so the reply keeps the "bridge" set by
            // orchestra_branch.
            reply["answer"] = fmt::format(fmt::runtime(kind.failed), made.error());
            return;
        }
        reply["engine"] = kind.engine;
        reply["answer"] = kind.made;
        // A file that cannot be read or is over the cap still counts as made: the answer says so,
        // and only the two media keys are left out.
        if (auto bytes = read_media(*made)) {
            reply["media_b64"] = base::base64_encode(*bytes);
            reply["media_kind"] = kind.mime;
        }
    } catch (...) {
        reply["answer"] = kind.not_run;
    }
}

// Fills answer and engine for a chat turn; a refusal when the message alone
// does not fit the model's context (nothing is stored then).
std::optional<Answer> chat_turn(const std::string& task, const std::string& message, json& reply) {
    models::ChatRun run;
    try {
        // An exception is swallowed and leaves `run` as it was default-constructed; the outcome
        // checks below then decide the reply as for any other run.
        run = models::run_ombral_chat(task, commander::memory_context_parts(), commander::live_context_for(message),
                                      message, kChatTokens);
    } catch (...) {
    }
    if (run.outcome == models::ChatRun::Outcome::TooLong)
        return routes::error_answer("413 Payload Too Large", run.text);
    // Every outcome other than Answered and TooLong ends in the no-model notice, so the raw run
    // text is not shown for them.
    const bool answered = run.outcome == models::ChatRun::Outcome::Answered;
    reply["engine"] = answered ? "ombral-llama.cpp" : "offline-waiting-model";
    reply["answer"] = answered ? models::strip_think(run.text) : std::string(models::NO_MODEL_NOTICE);
    return std::nullopt;
}

Answer orchestra_branch(const std::string& message) {
    json reply = models::route(message);
    const auto task_it = reply.find("task");
    // A plan whose task is absent or not a string falls back to "general", which matches neither
    // generator and so becomes a chat turn.
    const std::string task = task_it != reply.end() && task_it->is_string() ? task_it->get<std::string>() : "general";
    // A provisional value: a successful generator or a chat turn overwrites it.
    reply["engine"] = "bridge";
    if (task == kImage.task)
        media_turn(kImage, message, reply);
    else if (task == kVideo.task)
        media_turn(kVideo, message, reply);
    else if (auto refused = chat_turn(task, message, reply)) {
        // The early return skips the finish(true) below, so the refused turn has to be closed
        // here.
        models::finish(false);
        return *refused;
    }
    // Stored only once the answer is settled, the user's turn first. Both media_turn and an
    // unrefused chat_turn set "answer" to a string on every path, which the get below depends on,
    // as it throws otherwise.
    save_turn("user", message);
    save_turn("agent", reply["answer"].get<std::string>());
    models::finish(true);
    reply["bridge_api"] = false;
    return routes::ok(reply);
}

// The schema passed in must require "prompt" as a string, since the field is read without a
// further check.
Result<std::string> read_prompt(const Request& req, const base::json_strict::Schema& schema) {
    auto body = routes::read_body(req, schema);
    if (!body) return Result<std::string>::fail(body.error());
    return (*body)["prompt"].get<std::string>();
}

}  // namespace

// Any language code other than "de" and "tr" gets the English text. The three build texts name the
// 'zevo_projects' folder literally, so a renamed folder must be changed in each.
std::string build_ack_msg(std::string_view message, bool fix) {
    const auto lang = commander::detect_lang(message);
    if (lang == "de")
        return fix ? "🔧 Alles klar — ich übernehme diese Änderung in dein aktuelles Projekt (im Hintergrund). Wenn "
                     "fertig, aktualisiert sich die Seite im Browser; frag mich „was ist passiert?“."
                   : "🛠️ Alles klar — ich baue deine Website. Erst plane ich sie, dann erzeuge ich die Dateien (im "
                     "Hintergrund). Wenn fertig, öffnet sie sich automatisch im Browser; ein Mehrdatei-/Backend-Projekt "
                     "wird im Ordner 'zevo_projects' auf dem Desktop gespeichert. Frag mich „was ist passiert?“ für "
                     "das Ergebnis.";
    if (lang == "tr")
        return fix ? "🔧 Tamam — bu değişikliği mevcut projene uyguluyorum (arka planda). Bitince site tarayıcıda "
                     "yenilenir; \"ne oldu?\" diye sor."
                   : "🛠️ Tamam — projeni İNŞA EDİYORUM. Önce planlıyorum, sonra dosyaları tek tek üretiyorum (arka "
                     "planda, takılmaz). Bitince statik site tarayıcıda otomatik açılır; çok-dosyalı/backend proje "
                     "Masaüstü'ndeki 'zevo_projects' klasörüne kaydedilir. \"ne oldu?\" diye sorabilirsin.";
    return fix ? "🔧 Got it — I'm applying this change to your current project in the background. When it's done, a "
                 "static site refreshes in your browser; ask me \"what happened?\" for the result."
               : "🛠️ Got it — I'm building your project. First I plan it, then generate the files one by one (in the "
                 "background — so it won't hang). When done, a static site opens automatically in your browser; a "
                 "multi-file/backend project is saved to the 'zevo_projects' folder on your Desktop. Ask me \"what "
                 "happened?\" for the result.";
}

Answer route_orchestra_ask(const Request& req) {
    static const auto kSchema = routes::strings("struct AskReq", {"prompt"});
    auto message = read_prompt(req, kSchema);
    if (!message) return routes::error_answer("400 Bad Request", message.error());
    // Every branch keeps the message as a turn: one it could not keep is
    // refused before anything runs or is stored.
    if (auto st = memory::check_stored_texts({{"prompt", *message}}); !st)
        return routes::error_answer("413 Payload Too Large", st.error());
    // The order decides for a message that matches both intents: it is built, not looked up as
    // music.
    if (commander::build_project_intent(*message)) return build_branch(*message);
    if (commander::music_intent(*message)) return music_branch(*message);
    return orchestra_branch(*message);
}

// Returns the plan without running a generator or a chat turn, and stores nothing, so the
// stored-text cap is not checked.
Answer route_orchestra_route(const Request& req) {
    static const auto kSchema = routes::strings("struct OrchReq", {"prompt"});
    auto message = read_prompt(req, kSchema);
    if (!message) return routes::error_answer("400 Bad Request", message.error());
    return routes::ok(models::route(*message));
}

}  // namespace zevo::http
