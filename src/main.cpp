/*
 * Runs the daemon and returns exit status 0 once it ends.
 */
#include "app/startup.hpp"

int main() {
    zevo::run_daemon();
    return 0;
}
