#include "commands/commander_cmd.hpp"

#include "commander/corrections.hpp"
#include "commander/skills_table.hpp"
#include "commander/strategy.hpp"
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

InvokeResult h_find_skill(Ctx& c) {
    ARG(query, c.args.str("query"));
    return Value(commander::find_skill(query));
}

InvokeResult h_list_skills(Ctx&) { return Value(commander::list_skills()); }

InvokeResult h_extract_confidence(Ctx& c) {
    ARG(response, c.args.str("response"));
    return Value(commander::extract_confidence_from_response(response));
}

}  // namespace

const std::vector<Row>& commander_rows() {
    static const std::vector<Row> rows = {
        {"ask_zevo_commander", Mode::Async, UNBUILT},
        {"extract_confidence_from_response", Mode::Sync, h_extract_confidence},
        {"find_skill", Mode::Sync, h_find_skill},
        {"get_user_corrections", Mode::Sync, h_get_user_corrections},
        {"list_skills", Mode::Sync, h_list_skills},
        {"store_user_correction", Mode::Sync, h_store_user_correction},
    };
    return rows;
}

}  // namespace zevo::commands
