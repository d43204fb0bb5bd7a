#pragma once
// The builder's one worker: builds and fixes run one at a time on a single
// long-lived thread, so two writers never share a folder and two engine
// runs never overlap. Callers return at once; the outcome text of each job
// is saved as the assistant's message of the main conversation.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zevo::builder {

// Jobs that may wait behind the running one.
inline constexpr std::size_t kBuilderQueueLimit = 8;
inline constexpr std::string_view kBusyOutcome =
    "⚠️ Proje kurulamadı: şu an çok fazla iş sırada, biraz sonra tekrar dene.";

// A build or fix: returns its outcome text.
using BuilderJob = std::function<std::string()>;

inline constexpr std::string_view kFixBusyOutcome =
    "⚠️ Düzeltilemedi: şu an çok fazla iş sırada, biraz sonra tekrar dene.";
inline constexpr std::string_view kNoBuildModelOutcome =
    "⚠️ Proje kurulamadı: yerel/dorvan model henüz mevcut değil (model indirilince çalışır).";

// Queues the job; false when kBuilderQueueLimit jobs already wait, and then
// the busy outcome is saved at once instead.
bool submit_builder_job(BuilderJob job, std::string_view busy_outcome = kBusyOutcome);

// Queue a build / a fix of the request and return at once. When its turn
// comes a build checks the engine first; the outcome is saved either way.
void spawn_build(std::string request);
void spawn_fix(std::string request);

// Where outcomes go: by default saved as role "agent", agent "Kavu",
// session "kavu-main" (the result of the save is ignored).
using OutcomeSink = std::function<void(const std::string& outcome)>;
void set_outcome_sink(OutcomeSink sink);  // nullptr restores the default
void save_outcome(const std::string& outcome);

}  // namespace zevo::builder
