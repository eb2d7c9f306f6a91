# Runs the layer check on the fixture tree, whose planted includes go against the table, and
# requires each to be reported with its file and line, and nothing else to be.
#   cmake -DCHECKER=<check_layers.cmake> -DTABLE=<layers.cmake> -DFIXTURE=<tree> -P fixture_test.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -DTABLE=${TABLE} -P ${CHECKER}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with bad includes:\n${report}")
endif()

set(expected
  "sim/sky/uses_position.h:5: sim includes src/position (\"position/geodesy.h\")"
  "sim/sky/uses_position.h:6: sim includes the engine's constants (\"common/gps_constants.h\")"
  "src/acquisition/uses_peer.h:4: acquisition includes tracking (\"tracking/nav_words.h\"): tracking is not below acquisition"
  "src/dsp/uses_sim.h:5: src/dsp includes sim/ (\"sim/sky/sky.h\")"
  "src/gadgets/new_module.h:1: folder src/gadgets is not in the layer table"
  "src/position/reaches_up.h:4: position includes tracknav (\"tracknav/height_database.h\"): tracknav is not below position")
foreach(line IN LISTS expected)
  string(FIND "${report}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "not reported: ${line}\nreport:\n${report}")
  endif()
endforeach()

# Exactly these: the includes that follow the table (tracknav/follows.h, the simulator's own
# and common headers, records from position) are not reported.
string(REGEX MATCHALL "\n?[a-z/_]+\\.h:[0-9]+: " faults "${report}")
list(LENGTH faults count)
list(LENGTH expected wanted)
if(NOT count EQUAL wanted)
  message(FATAL_ERROR "${count} faults reported, ${wanted} planted:\n${report}")
endif()
message("layers fixture: ${wanted} planted faults reported with their lines")
