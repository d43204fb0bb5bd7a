# Reads the build graph: every command that building the node's own target
# (zevo-commander, what scripts/run.sh builds) runs must include linking the
# worker program into the same folder, where the node looks for it.
# Arguments: -DNINJA=<ninja program> -DBUILD_DIR=<build folder>.
execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -t commands zevo-commander
                OUTPUT_VARIABLE commands ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ninja -t commands zevo-commander failed (${status}): ${errors}")
endif()
foreach(program zevo-commander zevo-worker)
  if(NOT commands MATCHES "-o ${program}( |\n|$)")
    message(FATAL_ERROR "building zevo-commander does not link ${program} into ${BUILD_DIR}")
  endif()
endforeach()
message(STATUS "building zevo-commander links zevo-worker beside it")
