// The worker program: one job on untrusted input per run, in its own process.
#include "builder/isolated_worker.hpp"

int main(int argc, char** argv) { return zevo::builder::worker_main(argc, argv); }
