#pragma once
// Operations of the subsystems above the commander (project builder,
// automation, media) that the commander and the answer turns call. The
// commander cannot include those subsystems: src/app/ installs each operation
// at start-up, and tests replace them with recorders.
//
// An operation nobody installed does nothing and fails with a "… bu düğümde
// henüz yok." text, except:
// - the two intent tests, which fall back to the chat turn's phrase lists;
// - last_project_dir, which answers "no project";
// - append_kavu_execution_log, which never fails and so writes nothing.
//
// Installing and calling may happen from any thread: a call runs on a copy of
// the installed function, taken under a lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zevo::commander {

// Unfilled answers.
inline constexpr std::string_view kNoBuilder = "Proje oluşturucu bu düğümde henüz yok.";
inline constexpr std::string_view kNoAutomation = "Otomasyon bu düğümde henüz yok.";
inline constexpr std::string_view kNoImageEngine = "Görsel motoru bu düğümde henüz yok.";
inline constexpr std::string_view kNoVideoEngine = "Video motoru bu düğümde henüz yok.";

struct BuilderOps {
    // Adds a section to ~/Desktop/kurumsal_site/index.html for the lower-cased
    // request; the user's reply text, or the builder's error text.
    std::function<Result<std::string>(const std::string& lower)> extend_corporate_website_content;
    // Whether a message asks for a build / a change of the last project.
    std::function<bool(std::string_view message)> build_project_intent;
    std::function<bool(std::string_view message)> fix_project_intent;
    // The last built project's folder while it exists.
    std::function<std::optional<std::filesystem::path>()> last_project_dir;
    // Start a build / a fix on a thread of their own and return at once; the
    // outcome is saved later as a "kavu-main" conversation message.
    std::function<void(std::string request)> spawn_build;
    std::function<void(std::string request)> spawn_fix;
};

struct AutomationOps {
    // A workspace file's text.
    std::function<Result<std::string>(const std::string& file_name)> j_read_local_file;
    // Blocking: a plain-text mail through the stored SMTP settings.
    std::function<Result<std::string>(const std::string& recipient, const std::string& subject,
                                      const std::string& body)>
        j_dispatch_autonomous_email;
    // One execution-log entry; never fails.
    std::function<void(const std::string& action, const std::string& path)> append_kavu_execution_log;
};

// Blocking generation: the path of the written file.
using MediaGenerator = std::function<Result<std::filesystem::path>(std::string_view prompt, std::uint32_t steps)>;
struct MediaOps {
    MediaGenerator image;
    MediaGenerator video;
};

// Replace the whole group (an empty member is "not installed"); the getters
// return what is installed now, so a test can keep and restore it.
void install_builder_ops(BuilderOps ops);
void install_automation_ops(AutomationOps ops);
void install_media_ops(MediaOps ops);
BuilderOps builder_ops();
AutomationOps automation_ops();
MediaOps media_ops();

// Calls through the installed operations.
Result<std::string> extend_corporate_website_content(const std::string& lower);
bool build_project_intent(std::string_view message);
bool fix_project_intent(std::string_view message);
std::optional<std::filesystem::path> last_project_dir();
// Ok when the work was started; kNoBuilder (nothing started) without a builder.
Status spawn_build(std::string request);
Status spawn_fix(std::string request);

Result<std::string> j_read_local_file(const std::string& file_name);
Result<std::string> j_dispatch_autonomous_email(const std::string& recipient, const std::string& subject,
                                                const std::string& body);
void append_kavu_execution_log(const std::string& action, const std::string& path);

namespace image_engine {
Result<std::filesystem::path> generate_blocking(std::string_view prompt, std::uint32_t steps);
}
namespace video_engine {
Result<std::filesystem::path> generate_blocking(std::string_view prompt, std::uint32_t steps);
}

// The phrase lists that tell a build or a fix request: the builder answers
// with them, and they stand in when no builder is installed.
bool default_build_intent(std::string_view message);
bool default_fix_intent(std::string_view message);

}  // namespace zevo::commander
