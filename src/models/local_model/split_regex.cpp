#include "models/local_model/split_regex.hpp"

#include <oniguruma.h>

#include <mutex>

namespace zevo::models::local_model {

namespace {
std::once_flag onig_once;
}

Result<std::shared_ptr<SplitRegex>> SplitRegex::compile(std::string_view pattern) {
    std::call_once(onig_once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
    std::shared_ptr<SplitRegex> out(new SplitRegex());
    regex_t* reg = nullptr;
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    int rc = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_ONIGURUMA, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        return Result<std::shared_ptr<SplitRegex>>::fail(std::string("split pattern: ") +
                                                         reinterpret_cast<const char*>(message));
    }
    out->regex_ = reg;
    return out;
}

SplitRegex::~SplitRegex() {
    if (regex_) onig_free(static_cast<regex_t*>(regex_));
}

std::vector<std::string_view> SplitRegex::split(std::string_view text) const {
    std::vector<std::string_view> out;
    auto* reg = static_cast<regex_t*>(regex_);
    const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = start + text.size();
    OnigRegion* region = onig_region_new();
    std::size_t pos = 0;
    while (pos < text.size()) {
        int r = onig_search(reg, start, end, start + pos, end, region, ONIG_OPTION_NONE);
        if (r < 0) break;
        auto mbeg = static_cast<std::size_t>(region->beg[0]);
        auto mend = static_cast<std::size_t>(region->end[0]);
        if (mbeg > pos) out.push_back(text.substr(pos, mbeg - pos));
        if (mend == mbeg) {  // an empty match: step over one character
            std::size_t step = static_cast<std::size_t>(ONIGENC_MBC_ENC_LEN(ONIG_ENCODING_UTF8, start + mbeg));
            if (step == 0) step = 1;
            out.push_back(text.substr(mbeg, std::min(step, text.size() - mbeg)));
            pos = mbeg + step;
        } else {
            out.push_back(text.substr(mbeg, mend - mbeg));
            pos = mend;
        }
        onig_region_clear(region);
    }
    if (pos < text.size()) out.push_back(text.substr(pos));
    onig_region_free(region, 1);
    return out;
}

}  // namespace zevo::models::local_model
