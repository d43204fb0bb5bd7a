#pragma once
// Process-wide settings of the C allocator.

namespace zevo::base {

// By default the allocator raises its mmap and trim thresholds after the
// first large block is freed (up to 32 and 64 MiB); blocks of many MB then
// stay in per-thread arenas whose free tops are never given back, and the
// resident set climbs with each thread that handled one. Fixed thresholds
// keep large blocks mapped per allocation. The trim threshold and top pad are
// small because a thread's arena gives back its free top only when a free
// leaves more than the threshold there: with dozens of route threads, a
// larger threshold kept megabytes per arena resident after every burst.
// Arenas are at most one per core (2 to 8): by default the allocator makes
// up to eight per core, one for each thread that first allocates under
// load, and each keeps its own free memory and part-used pages; a burst that
// woke dozens of pool threads left dozens of arenas resident.
// Services that move such blocks (request bodies, shard answers) call this at
// start; calls after the first do nothing.
void fix_allocator_thresholds();

}  // namespace zevo::base
