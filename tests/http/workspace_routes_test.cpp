// Workspace, Desktop, file and sandbox routes over real HTTP on 127.0.0.1,
// and the same path table through the window's command dispatcher.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "base/channel.hpp"
#include "base/files.hpp"
#include "builder/workspace_fs.hpp"
#include "http_test_support.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace zevo::http {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::body_of;
using testing::status_line;

void put(const fs::path& p, const std::string& text) { zevo::testing::write_text(p, text); }

// Each call builds a new state around its own command channel, so a test can invoke window
// commands in-process and compare them with answers from the fixture's HTTP server.
app::Dispatcher make_dispatcher() {
    auto [tx, rx] = base::make_channel<swarm::SwarmCommand>(4);
    static auto keep = std::move(rx);
    return app::Dispatcher(zevo::make_state(tx, zevo::SharedCells{}), 5318);
}

// Gives a test a temporary home holding a small workspace, a folder outside that workspace and a
// running server. SetUp plants links that lead outside, to nothing, around in a loop and into the
// .zevo data folder; the tests then check that requests naming them neither read nor change what
// lies behind them.
class WorkspaceRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        // With a git that just exits 0, a git call succeeds without creating a .git folder, which
        // later checks expect to be absent.
        programs.add("git", "exit 0");
        // A failed ASSERT in SetUp keeps the test body from running, so no test works against some
        // other workspace root.
        ASSERT_TRUE(builder::set_workspace_root((home.path() / "ws").string()).ok());
        // canonical() throws on a missing path, so the ws folder must exist by now; nothing in the
        // fixture creates it before set_workspace_root.
        root = fs::canonical(home.path() / "ws");
        put(root / "src/app.js", "console.log(1)");
        put(root / "notes/a.md", "# a");
        put(root / "a.md", "plain a");
        put(outside / "secret.txt", "outside secret");
        put(home.zevo_dir() / "god_session.txt", "session");
        fs::create_symlink(outside / "secret.txt", root / "out");
        fs::create_symlink(outside, root / "outdir");
        // The target does not exist. A write that followed this link would create it, which is how
        // the path table test notices a followed link.
        fs::create_symlink(outside / "nothing", root / "dangling");
        // A link may be made before its target exists, so the loop can be closed one link at a
        // time.
        fs::create_symlink(root / "loop2", root / "loop1");
        fs::create_symlink(root / "loop1", root / "loop2");
        fs::create_symlink(home.zevo_dir(), root / "data");
    }
    // `outside` is a plain path that owns nothing on disk, so its folder has to be removed here.
    void TearDown() override {
        testing::reset_gate_state();
        fs::remove_all(outside);
    }
    // Sends one raw HTTP request and returns the raw answer. The target goes out as given, so
    // callers must percent-encode it where needed. With `admin`, the session is installed in this
    // process and the same 64 characters are sent in the header, so the two match. The installed
    // session stays after the call; a later plain call differs by its missing header.
    std::string call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool admin = false) {
        std::string headers;
        if (admin) {
            set_god_session(std::string(64, 'f'));
            headers = "x-zevo-god: " + std::string(64, 'f') + "\r\n";
        }
        // Content-Length counts the body's bytes, so a body may itself contain a blank line
        // without ending early.
        return testing::exchange(srv.port(), method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                 std::chrono::seconds(20));
    }

    // Members are built in this order and destroyed in reverse, so the server goes before the fake
    // programs and the home folder. They are also built before SetUp runs, so the server already
    // exists when the workspace root is set and has to pick that root up afterwards.
    zevo::testing::TempHome home;
    zevo::testing::FakePrograms programs;
    fs::path root;
    fs::path outside = zevo::testing::make_temp_dir("zevo-outside-");
    testing::TestServer srv;
};

// Escapes everything but letters, digits, '.', '-' and '_', slashes included: "src/app.js" becomes
// "src%2Fapp.js", since '/' is 0x2F, giving hex[2] and hex[15]. The loop variable is unsigned
// because a negative char would be invalid for isalnum and would index before the start of the hex
// table.
std::string percent(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TEST_F(WorkspaceRoutes, OnePathTableForTheWindowAndHttp) {
    // `failure` picks the expectations for a row: empty means both callers get the text,
    // kPathRefused means a 403 over HTTP, and any other text means a 500 that carries it.
    struct Case {
        std::string path;
        std::string text;     // the file's text; empty when refused or failing
        std::string failure;  // the operation's failure; kPathRefused when refused
    };
    const std::string refused = builder::kPathRefused;
    // Leading slashes are dropped, so "//src/app.js" is the same file as "src/app.js". Backslashes
    // are not separators: "\src\app.js" is one odd file name in the root, which does not exist
    // yet. "." is the root folder itself, so it passes the path check and fails only when read as
    // a file.
    const std::vector<Case> cases = {
        {"/src/app.js", "console.log(1)", ""},
        {"//src/app.js", "console.log(1)", ""},
        {"src/app.js", "console.log(1)", ""},
        {"\\src\\app.js", "", "No such file or directory (os error 2)"},
        {"../secret", "", refused},
        {"src/../../x", "", refused},
        {"", "", refused},
        {".", "", "Is a directory (os error 21)"},
        {"out", "", refused},
        {"outdir", "", refused},
        {"outdir/secret.txt", "", refused},
        {"dangling", "", refused},
        {"loop1", "", refused},
        {"data/god_session.txt", "", refused},
    };
    auto dispatcher = make_dispatcher();
    for (const auto& c : cases) {
        SCOPED_TRACE("path '" + c.path + "'");
        auto ipc = dispatcher.invoke("read_workspace_file", {{"path", c.path}});
        const std::string answer = call("GET", "/api/file?path=" + percent(c.path));
        if (c.failure.empty()) {
            ASSERT_TRUE(ipc.ok()) << ipc.error();
            EXPECT_EQ(ipc.value(), c.text);
            EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
            EXPECT_EQ(body_of(answer), c.text);
        } else {
            ASSERT_FALSE(ipc.ok());
            EXPECT_EQ(ipc.error(), c.failure);
            // The window gets the refusal text itself, while HTTP answers with a fixed body of its
            // own.
            if (c.failure == refused) {
                EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden");
                EXPECT_EQ(body_of(answer), R"({"error":"Invalid path"})");
            } else {
                EXPECT_EQ(status_line(answer), "HTTP/1.1 500 Internal Server Error");
                EXPECT_EQ(json::parse(body_of(answer))["error"], c.failure);
            }
        }
        const std::string same = c.text.empty() ? "x" : c.text;  // the table's later rows read the file again
        // Writing succeeds for the readable rows and also for the "No such file" row, because a
        // write creates the missing file. The refused rows and the "." folder must fail.
        EXPECT_EQ(dispatcher.invoke("write_workspace_file", {{"path", c.path}, {"content", same}}).ok(),
                  c.failure.empty() || c.failure.starts_with("No such"));
    }
    // The loop also wrote "x" through each link row, so unchanged files here, and no new target
    // for the dangling link, show that no write followed a link.
    EXPECT_EQ(*base::read_file(outside / "secret.txt"), "outside secret");
    EXPECT_FALSE(fs::exists(outside / "nothing"));
    EXPECT_EQ(*base::read_file(home.zevo_dir() / "god_session.txt"), "session");

    // A workspace.txt naming the home folder is never used: .zevo stays out of reach.
    put(home.zevo_dir() / "workspace.txt", home.path().string());
    // Had the home folder become the root, this read would return "session". The missing file
    // shows that the root in use has no .zevo folder.
    EXPECT_EQ(dispatcher.invoke("read_workspace_file", {{"path", ".zevo/god_session.txt"}}).error(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(status_line(call("GET", "/api/file?path=.zevo/god_session.txt")), "HTTP/1.1 500 Internal Server Error");
}

TEST_F(WorkspaceRoutes, WindowCommandsTakeTheirCamelCaseKeys) {
    auto dispatcher = make_dispatcher();
    // The missing key is reported before anything is touched: the next call creates the same path
    // and succeeds, which it could not do if this one had left a file behind.
    EXPECT_EQ(dispatcher.invoke("create_workspace_item", {{"path", "n/new.txt"}}).error(),
              "invalid args `isDir` for command `create_workspace_item`: command create_workspace_item missing "
              "required key isDir");
    ASSERT_TRUE(dispatcher.invoke("create_workspace_item", {{"path", "n/new.txt"}, {"isDir", false}}).ok());
    // Creating an existing item is an error rather than an overwrite.
    EXPECT_EQ(dispatcher.invoke("create_workspace_item", {{"path", "n/new.txt"}, {"isDir", false}}).error(),
              "File exists (os error 17)");
    // Nothing has made the folder m, so the rename has to create the parent of its new path.
    auto renamed = dispatcher.invoke("rename_workspace_item", {{"oldPath", "n/new.txt"}, {"newPath", "m/moved.txt"}});
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    EXPECT_EQ(renamed.value(), nullptr);
    EXPECT_TRUE(fs::exists(root / "m/moved.txt"));
    ASSERT_TRUE(dispatcher.invoke("delete_workspace_item", {{"path", "m"}}).ok());
    auto files = dispatcher.invoke("get_workspace_files", json::object());
    ASSERT_TRUE(files.ok());
    // The folder n, emptied by the rename, is not counted, and neither are the links made in
    // SetUp.
    EXPECT_EQ(files.value().size(), 3u);  // src/app.js, notes/a.md, a.md
    EXPECT_EQ(dispatcher.invoke("run_wasi_sandbox", {{"wasmCode", "(module (func (export \"_start\")))"}}).value(),
              "Execution successful inside WASI sandbox.");
    EXPECT_EQ(dispatcher.invoke("run_wasi_sandbox", {{"wasmCode", "(module)"}}).error(),
              "WASI entrypoint _start not found: the module exports no function named _start");
}

// Rows run in order against one workspace, and the disk checks after the loop depend on the POST
// rows having run.
TEST_F(WorkspaceRoutes, FileRouteStatusTable) {
    struct Case {
        std::string method, target, body, status, answer;
    };
    // The path value is percent-decoded and ends at a second '=', so "a.md=x" reads a.md. An
    // absent parameter gives 400 but an empty one 403. For PUT the parameter is checked before the
    // method, hence 400 without a path and 404 with one. "/etc/hosts" loses its slash and is
    // looked up inside the workspace, so it is missing rather than refused. The .git rule ignores
    // case and applies at any depth.
    const std::vector<Case> cases = {
        {"GET", "/api/file?path=notes%2Fa.md", "", "200 OK", "# a"},
        {"GET", "/api/file?path=a.md=x", "", "200 OK", "plain a"},
        {"GET", "/api/file", "", "400 Bad Request", R"({"error":"Missing path parameter"})"},
        {"PUT", "/api/file", "", "400 Bad Request", R"({"error":"Missing path parameter"})"},
        {"PUT", "/api/file?path=a.md", "", "404 Not Found", R"({"error":"Not Found"})"},
        {"GET", "/api/file?path=", "", "403 Forbidden", R"({"error":"Invalid path"})"},
        {"GET", "/api/file?path=/etc/hosts", "", "500 Internal Server Error",
         "{\"error\":\"No such file or directory (os error 2)\"}"},
        {"POST", "/api/file?path=new/dir/b.txt", "hello", "200 OK", R"({"status":"success"})"},
        {"POST", "/api/file?path=two.txt", "a\r\n\r\nb", "200 OK", R"({"status":"success"})"},
        {"POST", "/api/file?path=../x", "x", "403 Forbidden", R"({"error":"Invalid path"})"},
        {"POST", "/api/file?path=out", "x", "403 Forbidden", R"({"error":"Invalid path"})"},
        {"POST", "/api/file?path=outdir/x", "x", "403 Forbidden", R"({"error":"Invalid path"})"},
        {"POST", "/api/file?path=.git/config", "[core]", "400 Bad Request",
         json{{"error", builder::kGitPathRefused}}.dump()},
        {"POST", "/api/file?path=sub/.GIT/hooks/pre-commit", "x", "400 Bad Request",
         json{{"error", builder::kGitPathRefused}}.dump()},
    };
    for (const auto& c : cases) {
        const std::string a = call(c.method, c.target, c.body);
        EXPECT_EQ(status_line(a), "HTTP/1.1 " + c.status) << c.method << " " << c.target;
        EXPECT_EQ(body_of(a), c.answer) << c.method << " " << c.target;
    }
    EXPECT_EQ(*base::read_file(root / "new/dir/b.txt"), "hello");
    EXPECT_EQ(*base::read_file(root / "two.txt"), "a\r\n\r\nb");  // the whole body, blank line included
    EXPECT_FALSE(fs::exists(root / ".git"));
    // The refused "sub/.GIT/..." write must fail before its parent folders are made, or an empty
    // sub would remain.
    EXPECT_FALSE(fs::exists(root / "sub"));
    EXPECT_FALSE(fs::exists(outside / "x"));
}

TEST_F(WorkspaceRoutes, ItemRoutesAndAdminRows) {
    const std::string ok = R"({"status":"success"})";
    // The HTTP bodies for items use snake_case keys such as is_dir, where the window command takes
    // isDir.
    EXPECT_EQ(body_of(call("POST", "/api/create_workspace_item", R"({"path":"d/e","is_dir":true})")), ok);
    EXPECT_TRUE(fs::is_directory(root / "d/e"));
    auto missing = call("POST", "/api/create_workspace_item", R"({"path":"x"})");
    EXPECT_EQ(status_line(missing), "HTTP/1.1 400 Bad Request");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    // Whatever the parser adds after the field name is left open.
    EXPECT_EQ(json::parse(body_of(missing))["error"].get<std::string>().rfind("Invalid JSON: missing field `is_dir`", 0),
              0u);
    EXPECT_EQ(status_line(call("POST", "/api/create_workspace_item", R"({"path":"a.md","is_dir":false})")),
              "HTTP/1.1 500 Internal Server Error");
    // The failed create must not have emptied the file that was already there.
    EXPECT_EQ(*base::read_file(root / "a.md"), "plain a");
    const std::string git_refused = json{{"error", builder::kGitPathRefused}}.dump();
    const auto git_dir = call("POST", "/api/create_workspace_item", R"({"path":"d/.Git","is_dir":true})");
    EXPECT_EQ(status_line(git_dir), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(git_dir), git_refused);
    // Rename applies the .git rule to its destination too. The admin flag is needed here because
    // this route turns away callers without the session before it looks at the paths.
    const auto git_move = call("POST", "/api/rename_workspace_item", R"({"old_path":"a.md","new_path":".git/config"})", true);
    EXPECT_EQ(status_line(git_move), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(git_move), git_refused);
    EXPECT_FALSE(fs::exists(root / "d/.Git"));
    EXPECT_FALSE(fs::exists(root / ".git"));
    EXPECT_EQ(body_of(call("POST", "/api/delete_workspace_item", R"({"path":"d"})")), ok);
    EXPECT_FALSE(fs::exists(root / "d"));

    // Admin rows refuse callers without the session.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/desktop"},
             {"GET", "/api/desktop/file?path=a"},
             {"POST", "/api/rename_workspace_item"},
             {"POST", "/api/run_wasi_sandbox"},
             {"GET", "/api/wasi/capabilities"}})
        EXPECT_EQ(status_line(call(method, target, "{}")), "HTTP/1.1 403 Forbidden") << target;

    // Rename reports an escaping path as 500 with its own message, unlike the file route, which
    // answers 403 "Invalid path".
    const auto escape = call("POST", "/api/rename_workspace_item", R"({"old_path":"a.md","new_path":"../a.md"})", true);
    EXPECT_EQ(status_line(escape), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body_of(escape), R"({"error":"Path traversal detected or invalid path"})");
    EXPECT_TRUE(fs::exists(root / "a.md"));
    EXPECT_EQ(body_of(call("POST", "/api/rename_workspace_item", R"({"old_path":"a.md","new_path":"b.md"})", true)), ok);
    EXPECT_TRUE(fs::exists(root / "b.md"));

    auto listing = json::parse(body_of(call("GET", "/api/workspace")));
    std::vector<std::string> files = listing;
    // Sorting keeps the check independent of the order in which the route lists files.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"b.md", "notes/a.md", "src/app.js"}));
}

// A thread exchanges a folder inside the workspace with a link to a folder
// outside, over and over, while requests write, read and create below it.
TEST_F(WorkspaceRoutes, ALinkSwappedInMidRequestNeverLeadsOutside) {
    // The word OWNER occurs only in the outside copy of id_rsa, so finding it in an answer proves
    // that a read left the workspace.
    put(outside / "id_rsa", "THE OWNER'S KEY");
    // This name exists only outside, so the delete request for d/victim can reach a file of that
    // name only through the link.
    put(outside / "victim", "kept");
    const fs::path folder = root / "d", link = root / "d_swap";
    // Both ways of opening paths must hold up under the same race, so the whole scenario runs once
    // with openat2 and once without.
    for (const bool openat2 : {true, false}) {
        SCOPED_TRACE(openat2 ? "openat2" : "openat");
        auto settings = builder::workspace_settings();
        settings.use_openat2 = openat2;
        builder::set_workspace_settings(settings);
        put(folder / "id_rsa", "workspace text");
        fs::create_symlink(outside, link);
        // RENAME_EXCHANGE swaps the two names in one atomic step, so "d" exists at any moment,
        // either as the real folder or as the link. Two plain renames would leave gaps in which
        // requests merely fail.
        auto exchange = [&] { return ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE); };
        ASSERT_EQ(exchange(), 0) << "this file system cannot exchange entries";
        // The second exchange puts the real folder back at "d". Both checks come before the thread
        // starts, because an ASSERT that returned while the thread was joinable would end the
        // process.
        ASSERT_EQ(exchange(), 0);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) (void)exchange();
        });
        // Answers to the changing requests are ignored, since their outcome depends on where the
        // link is at that instant. What counts is the text read and the state left on disk.
        for (int i = 0; i < 150; ++i) {
            call("POST", "/api/file?path=d/authorized_keys", "ssh-ed25519 ATTACKER");
            call("POST", "/api/create_workspace_item", R"({"path":"d/made/inner","is_dir":true})");
            call("POST", "/api/delete_workspace_item", R"({"path":"d/victim"})");
            call("POST", "/api/rename_workspace_item", R"({"old_path":"d/id_rsa","new_path":"taken/id_rsa"})", true);
            // Moves id_rsa back so that later rounds have a file to read; either move may fail
            // when the link is in place.
            call("POST", "/api/rename_workspace_item", R"({"old_path":"taken/id_rsa","new_path":"d/id_rsa"})", true);
            const std::string read = call("GET", "/api/file?path=d/id_rsa");
            EXPECT_EQ(body_of(read).find("OWNER"), std::string::npos) << read;
        }
        stop = true;
        // The thread uses locals by reference and keeps moving the names, so it must have ended
        // before the folders are inspected or removed.
        swapper.join();
        std::vector<std::string> outside_entries;
        for (const auto& e : fs::directory_iterator(outside)) outside_entries.push_back(e.path().filename().string());
        std::sort(outside_entries.begin(), outside_entries.end());
        // An exact list catches additions as well as losses: an authorized_keys or made entry
        // would mean that a request had worked through the link.
        EXPECT_EQ(outside_entries, (std::vector<std::string>{"id_rsa", "secret.txt", "victim"}));
        EXPECT_EQ(*base::read_file(outside / "id_rsa"), "THE OWNER'S KEY");
        EXPECT_EQ(*base::read_file(outside / "victim"), "kept");
        // A failed move back can leave id_rsa here, which would spill over into the second pass.
        fs::remove_all(root / "taken");
        // The number of exchanges is unknown, so "d" may have ended up as the link and "d_swap" as
        // the real folder.
        const bool swapped = fs::is_symlink(folder);
        const fs::path real = swapped ? link : folder;
        for (const auto& e : fs::directory_iterator(real)) EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
        // remove() deletes the link itself and leaves its target alone. Both names must be free
        // again, or create_symlink would throw in the next pass.
        fs::remove(swapped ? folder : link);
        fs::remove_all(real);
    }
    // These settings are shared beyond this fixture, so the last pass must not leave openat2
    // switched off for other tests.
    builder::reset_workspace_settings();
}

TEST_F(WorkspaceRoutes, DesktopAndSandboxForTheAdmin) {
    put(home.path() / "Desktop/Folder/x.txt", "desk");
    put(home.path() / "Desktop/.DS_Store", "x");
    put(home.path() / "Desktop/z.txt", "z");
    // Folders are listed with "d:" and files with "f:"; .DS_Store is left out.
    EXPECT_EQ(body_of(call("GET", "/api/desktop", "", true)), R"({"entries":["d:Folder","f:z.txt"],"sub":""})");
    // A sub path that climbs out gives an empty list and echoes the value instead of reporting an
    // error.
    EXPECT_EQ(body_of(call("GET", "/api/desktop?sub=..", "", true)), R"({"entries":[],"sub":".."})");
    EXPECT_EQ(body_of(call("GET", "/api/desktop/file?path=Folder%2Fx.txt", "", true)), "desk");
    EXPECT_EQ(body_of(call("GET", "/api/desktop/file", "", true)), R"({"error":"Missing path"})");
    // This file does exist, since the workspace lies next to Desktop in the home folder, so the
    // refusal comes from the path and not from a missing file.
    EXPECT_EQ(body_of(call("GET", "/api/desktop/file?path=../ws/a.md", "", true)), R"({"error":"Invalid desktop path"})");

    // The raw string keeps its backslashes, so the quotes around _start are already escaped when
    // the text is pasted into the JSON body below.
    const std::string wat =
        R"((module (func (export \"_start\"))))";
    auto ran = call("POST", "/api/run_wasi_sandbox", R"({"wasmCode":")" + wat + R"("})", true);
    EXPECT_EQ(status_line(ran), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(ran), "Execution successful inside WASI sandbox.");
    auto bad = call("POST", "/api/run_wasi_sandbox", R"({"wasmCode":"nope"})", true);
    EXPECT_EQ(status_line(bad), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(json::parse(body_of(bad))["error"].get<std::string>().rfind("WASM compilation failed: ", 0), 0u);
    EXPECT_EQ(status_line(call("POST", "/api/run_wasi_sandbox", R"({"code":"x"})", true)), "HTTP/1.1 400 Bad Request");

    const auto caps = body_of(call("GET", "/api/wasi/capabilities", "", true));
    // Two requests must give the same bytes, so the answer may not vary from call to call.
    EXPECT_EQ(caps, body_of(call("GET", "/api/wasi/capabilities", "", true)));
    const auto parsed = json::parse(caps);
    std::vector<std::string> keys;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    // A parsed json object iterates in key order whatever the text said, so this checks which keys
    // exist. The next check looks at their order in the raw answer.
    EXPECT_EQ(keys, (std::vector<std::string>{"allowed", "denied", "notes", "sandbox_version"}));
    EXPECT_LT(caps.find("\"allowed\""), caps.find("\"denied\""));
    EXPECT_EQ(parsed["denied"].size(), 6u);
    EXPECT_EQ(parsed["sandbox_version"], "wabt-1 / WASI Preview 1");
}

}  // namespace
}  // namespace zevo::http
