/*
 * Scripts are written into a bin folder inside a fresh temporary folder, and PATH is changed for
 * the whole process so that they are found by name. The simple and recording builders only compose
 * a script body and hand it to add, which writes the file and marks it executable. A recording
 * script logs to a file next to bin, and calls reads that same path back. The constructor keeps
 * the old PATH so that the destructor can restore or unset it.
 */
#include "support/fake_programs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_home.hpp"

namespace zevo::testing {

std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote can't be escaped inside single quotes, so it closes the string, adds an
        // escaped quote and reopens it: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

FakePrograms::FakePrograms() : root_(make_temp_dir("zevo-bin-")), bin_(root_ / "bin") {
    std::filesystem::create_directories(bin_);
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    std::string path = bin_.string();
    // An empty old PATH is not appended, because a trailing colon would add the current folder to
    // the search.
    if (old_path_ && !old_path_->empty()) path += ":" + *old_path_;
    setenv("PATH", path.c_str(), 1);
}

FakePrograms::~FakePrograms() {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
    else unsetenv("PATH");
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::filesystem::path FakePrograms::add(const std::string& name, const std::string& script) {
    auto path = bin_ / name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (script.rfind("#!", 0) != 0) out << "#!/bin/sh\n";
        out << script;
        if (!script.empty() && script.back() != '\n') out << '\n';
        if (!out) throw std::runtime_error("cannot write fake program " + path.string());
    }
    ::chmod(path.c_str(), 0755);
    return path;
}

std::filesystem::path FakePrograms::add_simple(const std::string& name, const std::string& out, int code,
                                               const std::string& err) {
    std::ostringstream s;
    s << "printf '%s' " << sh_quote(out) << "\n";
    if (!err.empty()) s << "printf '%s' " << sh_quote(err) << " >&2\n";
    s << "exit " << code << "\n";
    return add(name, s.str());
}

std::filesystem::path FakePrograms::add_recording(const std::string& name, const std::string& out, int code) {
    auto log = root_ / (name + ".calls");
    std::ostringstream s;
    s << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " << sh_quote(log.string()) << "; done\n";
    // Ends the record of one call: arguments a and b are logged as a, b and -- on separate lines.
    // The -- before the format is needed because the format itself starts with a dash.
    s << "printf -- '--\\n' >> " << sh_quote(log.string()) << "\n";
    s << "printf '%s' " << sh_quote(out) << "\n";
    s << "exit " << code << "\n";
    return add(name, s.str());
}

std::string FakePrograms::calls(const std::string& name) const {
    std::ifstream in(root_ / (name + ".calls"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void FakePrograms::remove(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(bin_ / name, ec);
}

void FakePrograms::isolate(bool keep_system) {
    std::string path = bin_.string();
    if (keep_system) path += ":/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
}

}  // namespace zevo::testing
