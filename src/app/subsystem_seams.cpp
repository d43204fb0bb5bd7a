/*
 * Fills three tables of callables, one each for building, automation and media, and moves each
 * into the commander through its install call. The builder gets one pointer in return, the
 * function that serves its sites. connect_services runs this once during start-up, before the
 * event loop runs the setup hook that starts the HTTP server, so the tables are in place by then.
 */
#include "app/subsystem_seams.hpp"

#include <string_view>
#include <utility>

#include "automation/dispatch.hpp"
#include "automation/universal_engine.hpp"
#include "builder/build.hpp"
#include "builder/corporate_page.hpp"
#include "builder/fix.hpp"
#include "builder/site_writer.hpp"
#include "builder/worker.hpp"
#include "commander/seams.hpp"
#include "http/static_files.hpp"
#include "media/generators.hpp"

namespace zevo::app {

void install_commander_seams() {
    commander::BuilderOps build_ops;
    build_ops.build_project_intent = [](std::string_view m) { return builder::build_project_intent(m); };
    build_ops.fix_project_intent = [](std::string_view m) { return builder::fix_project_intent(m); };
    build_ops.last_project_dir = [] { return builder::last_project_dir(); };
    build_ops.spawn_build = [](std::string request) { builder::spawn_build(std::move(request)); };
    build_ops.spawn_fix = [](std::string request) { builder::spawn_fix(std::move(request)); };
    build_ops.extend_corporate_website_content = [](const std::string& lower) {
        return builder::extend_corporate_website_content(lower);
    };
    // The table is moved away here, so every field has to be set above this line.
    commander::install_builder_ops(std::move(build_ops));
    // Built sites are served under /site/ of the HTTP API.
    builder::set_site_server(&http::spawn_static_server);

    // These fields take the functions directly, without a lambda between, so a changed signature
    // in the automation layer shows up here at compile time.
    commander::AutomationOps automation_ops;
    automation_ops.j_read_local_file = automation::j_read_local_file;
    automation_ops.j_dispatch_autonomous_email = automation::j_dispatch_autonomous_email;
    automation_ops.append_kavu_execution_log = automation::append_kavu_execution_log;
    commander::install_automation_ops(std::move(automation_ops));

    commander::MediaOps media_ops;
    media_ops.image = media::image::generate_blocking;
    media_ops.video = media::video::generate_blocking;
    commander::install_media_ops(std::move(media_ops));
}

}  // namespace zevo::app
