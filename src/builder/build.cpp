/*
 * Turns a chat request for a site or app into files on disk. build_project_iterative drives the
 * work: it gathers skills, gets a plan, generates each file in memory, writes and serves them
 * together, then fills in scripts and style sheets that the pages reference but the folder lacks.
 * Model calls go through ollama_raw, and the text helpers cut the JSON or the file body out of the
 * answers. A planning failure falls back to a single page, while a failed file or deployment ends
 * the build. Progress is reported to the pipeline record under the owner obtained at the start.
 */
#include "builder/build.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commander/seams.hpp"
#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "builder/fix.hpp"
#include "builder/pipeline.hpp"
#include "builder/prompts.hpp"
#include "builder/site_writer.hpp"
#include "commander/keywords.hpp"
#include "core/site_hosts.hpp"
#include "memory/text.hpp"
#include "models/ollama.hpp"
#include "models/text.hpp"
#include "models/zevo_engine.hpp"
#include "memory/skills.hpp"

namespace zevo::builder {

const std::string_view kCssDirective =
    "\nDESIGN: cohesive palette, strong contrast (NEVER light text on light bg), styled nav (no default blue "
    "links/bullets), hero with colored/dark bg + light text, cards with shadows, responsive, dark footer.";

namespace {

// Changes A to Z alone, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// length stays the same.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> ends) {
    return std::any_of(ends.begin(), ends.end(), [&](std::string_view e) { return text.ends_with(e); });
}

// The text with trailing white space removed.
std::string_view trim_end(std::string_view text) {
    // The trim works on both ends, so the leading part is put back by pointer distance: for "  ab
    // " the trimmed view starts at offset 2 with size 2, and the first 4 bytes are kept. This
    // needs the trimmed view to point into the same buffer.
    const std::string_view t = memory::trim_unicode_whitespace(text);
    if (t.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(t.data() - text.data()) + t.size());
}

}  // namespace

// The phrase list is the commander's, which answers the same question when no
// builder is installed.
bool build_project_intent(std::string_view message) { return commander::default_build_intent(message); }

bool resolve_build_model() { return !models::ollama_fetch_models(kGateLimit).empty(); }

Result<std::string> ollama_raw(std::string_view system, std::string_view user, std::uint32_t limit) {
    std::string prompt;
    prompt.reserve(system.size() + user.size() + 2);
    prompt.append(system).append("\n\n").append(user);
    limit = std::clamp<std::uint32_t>(limit, 1, kMaxBuildTokens);
    auto answer = models::run_ombral_if_ready("code", prompt, limit, kMaxBuildTokens);
    if (!answer) return Result<std::string>::fail(models::NO_MODEL_NOTICE);
    // Think blocks go before any parsing, so a brace or a code fence inside the reasoning cannot
    // be mistaken for the answer by extract_json or strip_code_fences.
    return models::strip_think(*answer);
}

std::optional<std::string> extract_json(std::string_view text) {
    const auto start = text.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    // The scan begins on the opening brace itself, so depth becomes 1 in the first round and a
    // closing brace never meets depth 0.
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash shields exactly the next character: in \" the quote does not end the
            // string, while in \\" the second backslash is used up and the quote does.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            // Closing at depth 1 ends the outermost object. For {"a":{"b":1}} followed by prose,
            // the first closing brace lowers depth from 2 to 1 and the second returns the 13
            // characters of the object.
            if (depth == 1) return std::string(text.substr(start, i - start + 1));
            --depth;
        }
    }
    return std::nullopt;
}

std::string strip_code_fences(std::string_view text) {
    std::string_view t = memory::trim_unicode_whitespace(text);
    // Only a fence at the very start counts. An answer that opens with prose comes back trimmed
    // but otherwise whole.
    if (!t.starts_with("```")) return std::string(t);
    t.remove_prefix(3);
    // Drops the rest of the opening line, which may carry a language tag such as html. Without a
    // line break just the three backticks are removed.
    if (const auto nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
    // Searching from the end keeps earlier fences within the body and drops remarks after the last
    // one. An answer with no further fence, for example one cut short by the token limit, is kept
    // to its end.
    if (const auto close = t.rfind("```"); close != std::string_view::npos) t = t.substr(0, close);
    // Trimming just the end preserves the indentation of the first content line.
    return std::string(trim_end(t));
}

std::string html_directive() {
    return "\nDESIGN REQUIREMENTS (MANDATORY — follow EXACTLY; a bare unstyled page is a FAILURE):\n"
           "1) Load Tailwind via CDN: <script src=\"" +
           core::css_cdn_url() +
           "\"></script> AND a Google Font (e.g. Inter/Poppins via <link>). Style EVERYTHING with Tailwind "
           "utility classes directly in the HTML. NEVER output plain unstyled HTML.\n"
           "2) CONTRAST IS NON-NEGOTIABLE: every section MUST set BOTH a background AND a text color that strongly "
           "contrast. Light text (text-white) ONLY on a dark/colored/gradient background; dark text (text-gray-800) "
           "on light.\n"
           "3) HERO: full-width, strong COLORED/DARK gradient background with light text + a large headline, a "
           "subtitle, and a primary CTA button — e.g. class=\"bg-gradient-to-br from-indigo-700 via-purple-700 "
           "to-rose-600 text-white\".\n"
           "4) NAVBAR: sticky, styled (bg-white shadow flex items-center justify-between px-8 py-4); links readable "
           "dark, NO default blue underlines, NO bullets (flex gap, list-none).\n"
           "5) Buttons: solid bg + text-white + px-6 py-3 rounded-lg shadow hover:opacity-90 transition.\n"
           "6) SECTIONS: hero, about, a SERVICES/FEATURES cards grid (3 cards: rounded-2xl shadow-lg p-6 with an "
           "emoji or inline-SVG icon each), a gallery/showcase, a contact section with a styled form, and a dark "
           "footer (bg-gray-900 text-gray-300).\n"
           "7) IMAGES/VISUALS: use real photographic placeholders via " +
           core::photo_placeholder_url() +
           "/seed/<word>/800/600 (or CSS gradients + large emoji) so the page is NOT empty. Add an icon (emoji or "
           "inline SVG) to each card.\n"
           "8) BRAND NAME: invent a realistic, professional brand name fitting the business — do NOT reuse the "
           "user's literal request words (e.g. for 'make me a furniture website' the brand is NOT 'Make Me "
           "Furniture').\n"
           "9) Write ALL human-visible text in the USER'S LANGUAGE (see the LANGUAGE line), real domain content, "
           "never lorem ipsum.\n"
           "The result must look like a real, polished, modern production website — generous spacing, rounded "
           "corners, shadows, responsive.";
}

std::string design_directive(std::string_view path) {
    const std::string lower = ascii_lower(path);
    if (ends_with_any(lower, {".html", ".htm", ".ejs"})) return html_directive();
    if (lower.ends_with(".css")) return std::string(kCssDirective);
    return {};
}

// Works by plain text search rather than HTML parsing, so an attribute such as data-src="a.js"
// matches through its src=" part, and references within comments count too.
std::vector<std::string> extract_local_refs(std::string_view page) {
    static constexpr std::string_view kOpenings[] = {"src=\"", "href=\"", "src='", "href='"};
    static constexpr std::string_view kRemote[] = {"http://", "https://", "//",   "#",
                                                   "data:",   "mailto:",  "tel:", "javascript:"};
    std::vector<std::string> refs;
    for (const std::string_view open : kOpenings) {
        const char quote = open.back();
        for (std::size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
            const std::size_t start = at + open.size();
            const std::size_t end = page.find(quote, start);
            // An unclosed value ends the search for this opening only; the other three still scan
            // the whole page.
            if (end == std::string_view::npos) break;
            // Moves past the closing quote before the filters below, because their continue
            // statements return to a search that starts from this position and would otherwise
            // find the same match forever.
            at = end + 1;
            const std::string_view value = memory::trim_unicode_whitespace(page.substr(start, end - start));
            if (value.empty()) continue;
            const std::string lower = ascii_lower(value);
            if (std::any_of(std::begin(kRemote), std::end(kRemote),
                            [&](std::string_view r) { return lower.starts_with(r); }))
                continue;
            // When the mark is absent, find gives npos and substr keeps the whole value. For
            // example, css/a.css?v=2#top becomes css/a.css.
            std::string_view kept = value.substr(0, value.find('?'));
            kept = kept.substr(0, kept.find('#'));
            refs.emplace_back(kept);
        }
    }
    // std::unique removes neighbouring repeats only, so the sort must come first. It also gives
    // callers a fixed order whatever the attribute order in the page.
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    return refs;
}

// The result is inserted into the file prompt as words for the model. Codes other than de and tr
// leave the model to follow the language of the request itself.
std::string lang_name(std::string_view request) {
    const std::string_view code = commander::detect_lang(request);
    if (code == "de") return "German (Deutsch)";
    if (code == "tr") return "Turkish (Türkçe)";
    return "the SAME language the user wrote the request in";
}

}  // namespace zevo::builder

namespace zevo::builder {

namespace {

namespace js = base::json_strict;

// Built on the first call and shared afterwards; initialization of a function-local static is
// thread-safe in C++. The field names here must match the keys that parse_project_plan reads.
const js::Schema& plan_schema() {
    static const js::Schema schema = [] {
        const js::Schema file{"struct PlanFile",
                              {{"path", js::Kind::String}, {"purpose", js::Kind::String, js::Presence::Optional}}};
        js::Schema plan{"struct ProjectPlan", {}};
        plan.fields.push_back(js::Field("type", js::Kind::String, js::Presence::Optional).alias("project_type"));
        for (const char* key : {"stack", "run", "note"})
            plan.fields.emplace_back(key, js::Kind::String, js::Presence::Optional);
        plan.fields.emplace_back("files", js::sequence_of(js::record_of(file)), js::Presence::Optional);
        return plan;
    }();
    return schema;
}

// An absent key reads as empty text. The get call throws on a value that is not a string, so this
// is meant for objects that have already passed plan_schema.
std::string text_field(const nlohmann::ordered_json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

bool blank(std::string_view text) { return memory::trim_unicode_whitespace(text).empty(); }

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Gives the extension without its dot: app.JS yields js. A name such as .css has no extension
// under std::filesystem and yields empty text.
std::string lower_ascii_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return ascii_lower(ext);
}

// The stage ids are the ones build_project_iterative later passes to pipe_stage and fail_pipe, so
// a renamed id must change in both places. The planner starts as running because planning follows
// at once.
Pipeline opening_record(std::string_view request) {
    Pipeline p;
    p.active = true;
    p.project = models::first_chars(request, 60);
    p.current = "Planner is analyzing your request…";
    p.stages = {{"planner", "🧭 Planner", "running", "Analyzing the request and deciding the architecture"},
                {"coder", "⚙️ Coder", "pending", ""},
                {"reviewer", "🔍 Reviewer", "pending", ""},
                {"deployer", "🚀 Deployer", "pending", ""}};
    return p;
}

}  // namespace

Result<ProjectPlan> parse_project_plan(std::string_view json) {
    auto read = js::read_record(json, plan_schema());
    if (!read) return Result<ProjectPlan>::fail(read.error());
    const auto& object = read.value();
    ProjectPlan plan;
    plan.project_type = text_field(object, "type");
    plan.stack = text_field(object, "stack");
    plan.run = text_field(object, "run");
    plan.note = text_field(object, "note");
    if (const auto files = object.find("files"); files != object.end())
        for (const auto& f : *files) plan.files.push_back({text_field(f, "path"), text_field(f, "purpose")});
    return plan;
}

ProjectPlan single_file_fallback() {
    return {"static", "single self-contained HTML page (inline CSS+JS)", "-", "",
            {{"index.html", "complete single-page site"}}};
}

std::string relevant_skills_context(std::string_view request) {
    std::vector<memory::SharedSkill> skills;
    // Skills only enrich the prompts, so errors are dropped: a failed or empty search leads to the
    // recent skills, and if those fail too the build goes on without any.
    if (auto found = memory::shared_memory_search(std::string(request)); found) skills = std::move(found.value());
    if (skills.empty())
        if (auto recent = memory::shared_memory_recent_skills(6); recent) skills = std::move(recent.value());
    if (skills.empty()) return {};
    std::string out(prompts::kSkillsHeader);
    // The limit is repeated here because the search above is not given one.
    for (std::size_t i = 0; i < skills.size() && i < 6; ++i) {
        const auto s = memory::skill_for_prompt(skills[i]);
        out += fmt::format(fmt::runtime(prompts::kSkillLine), s.name, s.skill_type, s.description);
    }
    return out;
}

// Each failure on the way yields the fallback instead of an error, so the caller can count on at
// least one file with a path that is not blank.
ProjectPlan plan_project(std::string_view request, std::string_view skills) {
    const auto answer =
        ollama_raw(prompts::kPlannerSystem, fmt::format(fmt::runtime(prompts::kPlannerUser), request, skills),
                   kPlannerTokens);
    if (!answer) return single_file_fallback();
    const auto object = extract_json(answer.value());
    if (!object) return single_file_fallback();
    auto plan = parse_project_plan(*object);
    if (!plan) return single_file_fallback();
    auto& files = plan.value().files;
    // Entries with a blank path are dropped one by one, so a plan of three files with one blank
    // path goes ahead with two.
    std::erase_if(files, [](const PlanFile& f) { return blank(f.path); });
    if (files.empty()) return single_file_fallback();
    return std::move(plan.value());
}

Result<std::string> generate_file(std::string_view request, const ProjectPlan& plan, const PlanFile& file,
                                  std::string_view file_list, std::string_view skills) {
    // The system prompt depends on the file being written: a page gets the long page directive, a
    // .css file the short one, and other files none.
    const std::string system =
        fmt::format(fmt::runtime(prompts::kFileSystem), lang_name(request), design_directive(file.path));
    // The model sees the paths and purposes of all planned files but not their generated content,
    // so the file list is what lets pages and assets refer to each other by matching names.
    const std::string user = fmt::format(fmt::runtime(prompts::kFileUser), request, plan.stack, skills, file_list,
                                         file.path, file.purpose);
    auto answer = ollama_raw(system, user, kFileTokens);
    if (!answer) return answer;
    return strip_code_fences(answer.value());
}

std::vector<std::string> verify_and_heal_static(std::string_view request, const fs::path& folder) {
    std::vector<std::string> pages = list_project_files(folder);
    // Sorting makes it predictable which pages use the limited number of model calls first.
    std::sort(pages.begin(), pages.end());
    std::erase_if(pages, [](const std::string& p) { return !ends_with_any(ascii_lower(p), {".html", ".htm"}); });
    std::vector<std::string> healed;
    std::size_t calls = 0;
    for (const auto& page : pages) {
        const auto html = base::read_file(folder / page);
        // A page that cannot be read or is not valid UTF-8 is passed over without failing the
        // review, as its text would have to go into a prompt.
        if (!html || !base::is_valid_utf8(html.value())) continue;
        for (const auto& ref : extract_local_refs(html.value())) {
            // The limit is shared by all pages, and reaching it still returns what has been healed
            // so far.
            if (calls >= kMaxHealedAssets) return healed;
            const auto rel = base::safe_rel_path(ref);
            // Both path checks come before the model call, so no generation is spent on a
            // reference that could not be written anyway.
            if (!rel || !project_entry_free(folder, *rel)) continue;
            const std::string ext = lower_ascii_extension(*rel);
            if (ext != "js" && ext != "css" && ext != "mjs") continue;
            // Counted before the call, so failed and blank answers use up the limit too. This
            // bounds the time of a review even when the engine keeps failing.
            ++calls;
            const auto answer =
                ollama_raw(fmt::format(fmt::runtime(prompts::kHealSystem), design_directive(ref)),
                           fmt::format(fmt::runtime(prompts::kHealUser), request, page, ref, ref,
                                       models::first_chars(html.value(), 3000)),
                           kHealTokens);
            if (!answer) continue;
            const std::string content = strip_code_fences(answer.value());
            if (blank(content)) continue;
            // Records the reference as the page spells it, not the checked path, and only after
            // the write has succeeded.
            if (write_project_file(folder, *rel, content)) healed.push_back(ref);
        }
    }
    return healed;
}

Result<std::string> build_project_iterative(std::string_view request) {
    using R = Result<std::string>;
    // The owner returned here goes with each later pipeline update, tying it to the record this
    // build opened.
    const PipeOwner owner = replace_pipeline(opening_record(request));
    const std::string skills = relevant_skills_context(request);

    ProjectPlan plan = plan_project(request, skills);
    // Cut before the paths are published and n is taken, so the record, the counters and the file
    // list in the prompts all agree: a plan of 14 files is shown and built as 10.
    if (plan.files.size() > kMaxPlanFiles) plan.files.resize(kMaxPlanFiles);
    const std::size_t n = plan.files.size();
    SetFiles set_files;
    for (const auto& f : plan.files) set_files.paths.push_back(f.path);
    set_pipe(set_files, owner);
    const std::string label = plan.project_type == "backend" ? "a backend app" : "a static site";
    pipe_stage("planner", "done", fmt::format("Decided on {} ({} file{})", label, n, plural(n)), owner);

    pipe_stage("coder", "running", "Generating files…", owner);
    // Completed before the first generation, so that even the first file is written with knowledge
    // of all the others.
    std::string file_list;
    for (const auto& f : plan.files) {
        if (!file_list.empty()) file_list += '\n';
        file_list += fmt::format(fmt::runtime(prompts::kFileListLine), f.path, f.purpose);
    }
    // Content stays in memory until every file has succeeded; a failure at file 3 of 5 therefore
    // returns before anything from this build is written.
    std::vector<GeneratedFile> generated;
    for (std::size_t i = 0; i < n; ++i) {
        const PlanFile& file = plan.files[i];
        set_pipe(FileRunning{file.path}, owner);
        pipe_stage("coder", "running", fmt::format("Writing {} ({}/{})", file.path, i + 1, n), owner);
        auto content = generate_file(request, plan, file, file_list, skills);
        // A blank answer counts as a failure just like a failed call, since either would leave a
        // hole in the planned project.
        std::string error;
        if (!content)
            error = fmt::format("'{}' üretilemedi: {}", file.path, content.error());
        else if (blank(content.value()))
            error = fmt::format("'{}' boş döndü", file.path);
        if (!error.empty()) {
            fail_pipe("coder", error, owner);
            return R::fail(error);
        }
        set_pipe(FileDone{file.path}, owner);
        generated.push_back({file.path, std::move(content.value())});
    }
    pipe_stage("coder", "done", fmt::format("Generated {} file{}", n, plural(n)), owner);

    pipe_stage("deployer", "running", "Writing files and serving the project…", owner);
    // A plan may omit its type, in which case the project is deployed as static.
    const PlanSummary summary{plan.project_type.empty() ? "static" : plan.project_type, plan.run, plan.note};
    auto deployed = write_and_serve_project(request, generated, summary);
    if (!deployed) {
        fail_pipe("deployer", deployed.error(), owner);
        return R::fail(deployed.error());
    }
    // Moves the text member alone; the folder in the same result is still needed for the review
    // below.
    std::string outcome = std::move(deployed.value().text);

    // Review the folder this build wrote (not whatever is "last" by now).
    pipe_stage("reviewer", "running", "Checking the result for missing/broken assets…", owner);
    // Runs after deployment because it inspects files on disk. Its failures are not reported as
    // errors: an asset that could not be made is simply missing from the returned list.
    const auto healed = verify_and_heal_static(request, deployed.value().folder);
    if (!healed.empty()) {
        std::string joined;
        for (const auto& h : healed) joined += (joined.empty() ? "" : ", ") + h;
        // Served and opened again, a backend project too: its pages now load.
        serve_site(deployed.value().folder);
        outcome += "\n🔧 Kendi kontrolümde eksik kaynak buldum ve tamamladım: " + joined;
        pipe_stage("reviewer", "done", "Fixed missing assets: " + joined, owner);
    } else {
        pipe_stage("reviewer", "done", "Everything checks out.", owner);
    }
    // The deployer has been running since before the review and is marked done only now, when the
    // healed assets have been served as well.
    pipe_stage("deployer", "done", "Project is live.", owner);
    set_pipe(Finish{}, owner);
    return outcome;
}

}  // namespace zevo::builder
