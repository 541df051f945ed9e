# Fails when a test of the build in BUILD_DIR has no CTest label, or one outside LABELS.
#
#   cmake -DCTEST=<ctest> -DBUILD_DIR=<dir> -DSCRATCH_DIR=<dir> -DLABELS=<a,b,...>
#         -P CheckTestLabels.cmake
#
# Runs as a test of that same build, so it must not touch the build's own Testing/ folder, where
# the CTest run it is part of is writing its log: it lists the tests through a folder of its own
# (SCRATCH_DIR) whose test file only points at BUILD_DIR.
cmake_minimum_required(VERSION 3.25)
foreach(variable CTEST BUILD_DIR SCRATCH_DIR LABELS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "CheckTestLabels: -D${variable}=... is required")
  endif()
endforeach()

string(REPLACE "," ";" LABELS "${LABELS}")
file(MAKE_DIRECTORY ${SCRATCH_DIR})
file(WRITE ${SCRATCH_DIR}/CTestTestfile.cmake "subdirs([==[${BUILD_DIR}]==])\n")

function(run_ctest output_var)
  execute_process(COMMAND ${CTEST} --test-dir ${SCRATCH_DIR} ${ARGN}
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "CheckTestLabels: ctest ${ARGN} failed (${result}):\n${output}${errors}")
  endif()
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

set(failures "")
# -LE . leaves out every test that has a label matching anything: what is left has none.
run_ctest(unlabelled -N -LE .)
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" tests "${unlabelled}")
foreach(test IN LISTS tests)
  string(APPEND failures "  no label: ${test}\n")
endforeach()
if(NOT unlabelled MATCHES "Total Tests: ([0-9]+)")
  message(FATAL_ERROR "CheckTestLabels: cannot read the output of ctest -N:\n${unlabelled}")
endif()

run_ctest(all -N)
if(NOT all MATCHES "Total Tests: ([1-9][0-9]*)")
  message(FATAL_ERROR "CheckTestLabels: no tests found under ${BUILD_DIR}:\n${all}")
endif()
set(total ${CMAKE_MATCH_1})

run_ctest(printed --print-labels)
string(FIND "${printed}" "All Labels:" start)
if(start LESS 0)
  message(FATAL_ERROR "CheckTestLabels: cannot read the output of ctest --print-labels:\n${printed}")
endif()
string(SUBSTRING "${printed}" ${start} -1 printed)
string(REPLACE "All Labels:" "" printed "${printed}")
string(REGEX MATCHALL "[^ \n]+" used "${printed}")
foreach(label IN LISTS used)
  if(NOT label IN_LIST LABELS)
    string(APPEND failures "  unknown label: ${label} (known: ${LABELS})\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "CheckTestLabels: of ${total} tests under ${BUILD_DIR}:\n${failures}")
endif()
message(STATUS "CheckTestLabels: all ${total} tests carry labels, all of them known: ${used}")
