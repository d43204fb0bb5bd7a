// Greedy tokens and next-token probabilities of our libllama binding against
// node-llama-cpp on the same tiny generated GGUF.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/strict.hpp"
#include "base/process.hpp"
#include "models/local_model/llama_runner.hpp"
#include "models/local_model/sampler.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace zevo::models::local_model;

namespace {

// Returns false both when python can't be started and when the script exits with an error. The
// test expects the model under the name tiny-qwen2.gguf in dir.
bool make_tiny_model(const fs::path& dir) {
    zevo::base::ProcessSpec spec;
    spec.argv = {ZEVO_PYTHON3, std::string(ZEVO_SOURCE_DIR) + "/tests/models/tools/make_tiny_qwen2.py", dir.string()};
    spec.timeout = std::chrono::seconds(60);
    auto out = zevo::base::run_process(spec);
    return out && out->success();
}

}  // namespace

TEST(LlamaInterop, GreedyTokensAndProbabilitiesMatchNodeLlamaCpp) {
    if (auto ready = llama_library_ready(); !ready) ZEVO_SKIP_MISSING() << ready.error();
    if (!fs::exists(fs::path(ZEVO_LLAMA_NODE_MODULES) / "node-llama-cpp")) ZEVO_SKIP_MISSING() << "node-llama-cpp not installed";
    fs::path dir = zevo::testing::make_temp_dir("zevo-llama-interop-");
    ASSERT_TRUE(make_tiny_model(dir)) << "python3 with numpy is needed";
    fs::path gguf = dir / "tiny-qwen2.gguf";
    // The prompt is given as token ids, so no tokenizer can cause a difference.
    const std::vector<std::uint32_t> prompt = {269, 259, 72, 101, 108, 108, 111, 32, 119, 111, 114, 108, 100};
    const int steps = 12;

    // The variable has to be set before the load and is removed right after it, so other tests in
    // this process do not inherit it.
    setenv("ZEVO_LOCAL_THREADS", "1", 1);
    auto model = LlamaModel::load(gguf, 256);
    unsetenv("ZEVO_LOCAL_THREADS");
    ASSERT_TRUE(model) << model.error();
    auto first = (*model)->eval(prompt, 0);
    ASSERT_TRUE(first) << first.error();
    std::vector<double> probs(first->size());
    // Subtracting the largest logit makes the largest exponential exp(0) = 1, so none can
    // overflow; dividing by the sum then gives the softmax.
    double max_logit = *std::max_element(first->begin(), first->end()), sum = 0;
    for (std::size_t i = 0; i < probs.size(); ++i) sum += probs[i] = std::exp((*first)[i] - max_logit);
    for (auto& p : probs) p /= sum;
    std::vector<std::uint32_t> ours = {argmax(*first)};
    // The prompt fills positions 0 to 12, so the first generated token is evaluated at 13.
    std::uint32_t pos = static_cast<std::uint32_t>(prompt.size());
    // Each round feeds only the newest token at the next position and relies on the model keeping
    // the earlier ones. The first token came from the prompt's logits, so 11 rounds make 12
    // tokens.
    while (ours.size() < steps) {
        auto logits = (*model)->eval({ours.back()}, pos++);
        ASSERT_TRUE(logits) << logits.error();
        ours.push_back(argmax(*logits));
    }

    zevo::base::ProcessSpec spec;
    spec.argv = {ZEVO_NODE_PROGRAM, std::string(ZEVO_MODELS_INTEROP_DIR) + "/js/llama_greedy.mjs"};
    spec.env_set = {{"ZEVO_LLAMA_NODE_MODULES", ZEVO_LLAMA_NODE_MODULES}};
    spec.stdin_data = nlohmann::json{{"model", gguf.string()}, {"prompt", prompt}, {"steps", steps}}.dump();
    spec.timeout = std::chrono::seconds(180);
    auto out = zevo::base::run_process(spec);
    ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error());
    auto js = nlohmann::json::parse(out->out);

    EXPECT_EQ(nlohmann::json(ours), js["greedy"]);
    ASSERT_EQ(js["probabilities"].size(), probs.size());
    double worst = 0;
    // The script's probabilities are keyed by token id as text, so the key is turned back into an
    // index; at() throws on an id outside our vocabulary. The equal sizes checked above mean no
    // token is left out.
    for (auto it = js["probabilities"].begin(); it != js["probabilities"].end(); ++it)
        worst = std::max(worst, std::abs(it.value().get<double>() - probs.at(std::stoul(it.key()))));
    EXPECT_LT(worst, 1e-4);
    fs::remove_all(dir);
}
