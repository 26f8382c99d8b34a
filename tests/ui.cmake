quorvel_test(NAME tst_settingsview LABEL gui LIBS quorvel_ui quorvel_core)
quorvel_test(NAME tst_treewidget LABEL gui LIBS quorvel_ui quorvel_core)
quorvel_test(NAME tst_mainwindow LABEL gui LIBS quorvel_ui quorvel_core)

if(NOT WIN32)
  # The screenshot test draws on a real X server.
  add_executable(tst_screenshot ${CMAKE_CURRENT_SOURCE_DIR}/tst_screenshot.cpp)
  target_link_libraries(tst_screenshot PRIVATE quorvel_testreaper quorvel_testsupport quorvel_ui quorvel_core Qt5::Test)
  add_test(NAME tst_screenshot
           COMMAND quorvel-test-pidns --fallback xvfb-run -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:tst_screenshot>)
  set_tests_properties(tst_screenshot PROPERTIES LABELS gui TIMEOUT 300
      ENVIRONMENT "QT_QPA_PLATFORM=xcb;QUORVEL_TEST_ARTIFACTS=${CMAKE_BINARY_DIR}/artifacts")
endif()
quorvel_test(NAME tst_readynotifier LABEL gui LIBS quorvel_ui quorvel_core)
quorvel_test(NAME tst_firstrundialog LABEL gui LIBS quorvel_ui quorvel_core)
