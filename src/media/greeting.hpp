#pragma once
// The spoken greeting: when the user wakes the voice interface, the machine
// answers aloud through its own audio output.
namespace zevo::media {

inline constexpr const char* kGreeting = "Buyurun efendim, sizi dinliyorum.";

// Starts the greeting and returns without waiting. One greeting at a time;
// one that still runs after 30 s is stopped.
void play_formal_greeting();

// True while a greeting of ours is being spoken.
bool is_speaking();

}  // namespace zevo::media
