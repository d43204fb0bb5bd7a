# The worker program that compiles and runs WebAssembly modules and reads
# uploaded documents in a child process of its own (src/builder/isolated_worker.hpp).
# It is started for every job, so it links the reader library alone and only
# the shared libraries it calls: each one loaded adds to every job's start.
add_executable(zevo-worker "${CMAKE_SOURCE_DIR}/src/worker_main.cpp")
target_link_libraries(zevo-worker PRIVATE zevo_reader)
target_link_options(zevo-worker PRIVATE "LINKER:--as-needed")
