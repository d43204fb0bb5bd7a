#include "commands/commander_cmd.hpp"

#include "commander/corrections.hpp"
#include "memory/notes.hpp"

namespace zevo::commands {

namespace {

// The first five stored corrections' texts; a store error answers [] (never fails).
InvokeResult h_get_user_corrections(Ctx&) {
    Value out = Value::array();
    auto notes = memory::memory_list_local(std::string("correction"));
    if (!notes) return out;
    for (const auto& n : notes.value()) {
        if (out.size() == 5) break;
        out.push_back(n.value);
    }
    return out;
}

InvokeResult h_store_user_correction(Ctx& c) {
    ARG(wrong, c.args.str("wrongAnswer"));
    ARG(correction, c.args.str("correction"));
    return from_status(commander::store_user_correction(wrong, correction));
}

}  // namespace

const std::vector<Row>& commander_rows() {
    static const std::vector<Row> rows = {
        {"ask_zevo_commander", Mode::Async, UNBUILT},
        {"extract_confidence_from_response", Mode::Sync, UNBUILT},
        {"find_skill", Mode::Sync, UNBUILT},
        {"get_user_corrections", Mode::Sync, h_get_user_corrections},
        {"list_skills", Mode::Sync, UNBUILT},
        {"store_user_correction", Mode::Sync, h_store_user_correction},
    };
    return rows;
}

}  // namespace zevo::commands
