#pragma once
// Hands the commander the operations of the subsystems above it (builder,
// automation, media) that are built on this node, and the builder the HTTP
// server's /site/ hand-off.

namespace zevo::app {

void install_commander_seams();

}  // namespace zevo::app
