#pragma once
// Hands the commander the operations of the subsystems above it (builder,
// automation, media) that are built on this node.

namespace zevo::app {

void install_commander_seams();

}  // namespace zevo::app
