# The worker program that compiles and runs WebAssembly modules and reads
# uploaded documents in a child process of its own (src/builder/isolated_worker.hpp).
add_executable(zevo-worker "${CMAKE_SOURCE_DIR}/src/worker_main.cpp")
target_link_libraries(zevo-worker PRIVATE zevo_core)
