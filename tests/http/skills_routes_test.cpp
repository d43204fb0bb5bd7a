// The skill routes over real HTTP on 127.0.0.1: admin session required.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commander/skills_table.hpp"
#include "http_test_support.hpp"

namespace zevo::http {
namespace {

using nlohmann::json;
using testing::body_of;
using testing::status_line;

class SkillRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_gate_state();
        // The same 64-character value that `get` sends in its header. The two must stay equal or
        // each admin request here is refused.
        set_god_session(std::string(64, 'e'));
    }
    void TearDown() override { testing::reset_gate_state(); }
    // Without `admin` the header is left out altogether, which is the case of a caller with no
    // session, not of one with a wrong value.
    std::string get(const std::string& target, bool admin = true) {
        const std::string who = admin ? "x-zevo-god: " + std::string(64, 'e') + "\r\n" : "";
        return testing::exchange(srv.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + who + "\r\n");
    }
    // Keeps the order of the answer, so the comparisons below also fix the order in which skills
    // are returned.
    static std::vector<std::string> names(const std::string& answer) {
        std::vector<std::string> out;
        for (const auto& row : json::parse(body_of(answer))) out.push_back(row["name"]);
        return out;
    }
    // Being a member, the server is already listening when SetUp sets the session, so the session
    // has to be looked up while it runs.
    testing::TestServer srv;
};

TEST_F(SkillRoutes, ListAndFind) {
    const std::string all = get("/api/skills");
    EXPECT_EQ(status_line(all), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(all), commander::list_skills().dump());
    // A prefix test on the raw text: it fixes the key order and that Turkish letters are sent
    // unescaped.
    EXPECT_EQ(body_of(all).rfind(R"([{"description":"Belirtilen isimde klasör veya dizin oluşturur","intent":"CreateFolder",)", 0), 0u);

    using Names = std::vector<std::string>;
    struct Case { std::string target; Names found; };
    // A `+` is read as a space and finds `build_site`, while `%20` finds nothing. A missing or
    // empty `q` lists everything, and upper case matches too.
    for (const auto& c : {Case{"/api/skills/find?q=site+yap", {"build_site"}}, Case{"/api/skills/find?q=site%20yap", {}},
                          Case{"/api/skills/find", names(all)}, Case{"/api/skills/find?q=", names(all)},
                          Case{"/api/skills/find?x=1&q=LOGO", {"generate_graphic"}},
                          Case{"/api/skills/find?q=dosya=oku", {"create_file", "read_file"}}})  // cut at the next "="
        EXPECT_EQ(names(get(c.target)), c.found) << c.target;
}

TEST_F(SkillRoutes, NeedTheAdminSession) {
    for (const char* target : {"/api/skills", "/api/skills/find?q=logo"})
        EXPECT_EQ(status_line(get(target, false)), "HTTP/1.1 403 Forbidden") << target;
}

}  // namespace
}  // namespace zevo::http
