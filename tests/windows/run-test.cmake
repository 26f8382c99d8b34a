# Runs one Qt Test program under Wine and prints its results. Under Wine, the
# results that Qt Test writes to standard output do not reach a pipe, so they
# go to a file that is printed afterwards. The program's own output goes to
# files too: Wine's helper processes (the desktop, the services) that a test
# starts inherit its handles and live on, and a pipe would never close.
#   cmake -DEMULATOR=wine64 -DPROGRAM=tst_x.exe -DOUTPUT=/path/tst_x.txt -P run-test.cmake
# The results' folder is made here: in a fresh build folder nothing else has
# made it yet, and a file in a missing folder cannot be opened, so the program
# would not even start.
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
file(REMOVE ${OUTPUT} ${OUTPUT}.log)
execute_process(COMMAND ${EMULATOR} ${PROGRAM} -o "Z:${OUTPUT},txt"
                OUTPUT_FILE ${OUTPUT}.log ERROR_FILE ${OUTPUT}.log RESULT_VARIABLE result)
# A program that could not be started (or whose output files could not be
# opened) has no exit code; the result is the reason.
if(NOT result MATCHES "^-?[0-9]+$")
  message(FATAL_ERROR "${EMULATOR} ${PROGRAM} could not be started: ${result}")
endif()
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} results)
  message("${results}")
else()
  # Qt Test always writes its results: without them nothing was tested.
  message("${PROGRAM} wrote no results")
  set(result "${result}, and no results")
endif()
if(NOT result EQUAL 0)
  if(EXISTS ${OUTPUT}.log)
    file(READ ${OUTPUT}.log log)
    string(LENGTH "${log}" length)
    if(length GREATER 20000)
      math(EXPR start "${length} - 20000")
      string(SUBSTRING "${log}" ${start} 20000 log)
    endif()
    message("--- the end of its output\n${log}")
  endif()
  message(FATAL_ERROR "${PROGRAM} exited with ${result}")
endif()
