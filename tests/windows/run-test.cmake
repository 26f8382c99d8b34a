# Runs one Qt Test program under Wine and prints its results. Under Wine, the
# results that Qt Test writes to standard output do not reach a pipe, so they
# go to a file that is printed afterwards.
#   cmake -DEMULATOR=wine64 -DPROGRAM=tst_x.exe -DOUTPUT=/path/tst_x.txt -P run-test.cmake
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${EMULATOR} ${PROGRAM} -o "Z:${OUTPUT},txt" RESULT_VARIABLE result)
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} results)
  message("${results}")
else()
  message("${PROGRAM} wrote no results")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${result}")
endif()
