# The Windows build's tests, run under Wine by scripts/test-windows
# (CMAKE_CROSSCOMPILING_EMULATOR, a Wine prefix of the run's own).
#
# Of the suite, the tests that need nothing only Linux has. Left out: those
# that mount (tmpfs, read-only binds: tst_settingsmodel, tst_fileutils,
# tst_mainwindow) or
# fork, send POSIX signals, run shell
# scripts as stand-in programs, look into /proc, talk D-Bus, draw on X, or
# need the Linux tracker, aria2c or the Linux 7za and xdelta3 inside the
# test (the cross-system swarm below covers the transfers), or expect
# Linux's own folders (tst_installer: the TeamSpeak 3 user folder
# ~/.ts3client). tst_enginelimits runs the Linux tracker too. The widget tests (tst_settingsview, tst_treewidget) are
# left out too: under Wine 8, Qt's offscreen platform is not created ("no Qt
# platform plugin could be initialized").
set(QUORVEL_WINDOWS_TESTS
    tst_logging tst_deltahash tst_syncitem tst_mod
    tst_repositoriesfile tst_torrentcreator tst_platform_win)

# The DLLs of the dependency prefix and the cross compiler's runtime, in one
# folder that Wine's PATH names (copies of Quorvel.exe in the tests' own
# program folders find them there too); the Qt plugins of the prefix
# (offscreen among them).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
                OUTPUT_VARIABLE _libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_gcc_dir "${_libgcc}" DIRECTORY)
file(GLOB _runtime_dlls ${QUORVEL_WINDOWS_PREFIX}/bin/*.dll ${_gcc_dir}/*.dll
     /usr/x86_64-w64-mingw32/lib/*.dll)
set(_dll_dir ${CMAKE_BINARY_DIR}/windows-dlls)
file(COPY ${_runtime_dlls} DESTINATION ${_dll_dir})
string(REPLACE "/" "\\" _wine_path "Z:${_dll_dir}")
# QT_FORCE_STDERR_LOGGING: Qt Test writes its results to standard output
# rather than to the debugger when no console is attached.
set(QUORVEL_WINDOWS_TEST_ENVIRONMENT
    "WINEPATH=${_wine_path}" "QT_FORCE_STDERR_LOGGING=1" "QT_PLUGIN_PATH=Z:${QUORVEL_WINDOWS_PREFIX}/plugins" "WINEDEBUG=-all")

# The stand-in for Steam.exe, the game and a second Quorvel.exe.
add_executable(quorvel-standin ${CMAKE_CURRENT_SOURCE_DIR}/windows/standin.cpp)
target_link_libraries(quorvel-standin PRIVATE quorvel_platform)

quorvel_test(NAME tst_platform_win LABEL unit TIMEOUT 600 RESOURCE_LOCK quorvel_image
             LIBS quorvel_model quorvel_delta quorvel_common quorvel_platform)
add_dependencies(tst_platform_win quorvel-standin)
target_compile_definitions(tst_platform_win PRIVATE
    QUORVEL_STANDIN="Z:$<TARGET_FILE:quorvel-standin>"
    QUORVEL_WINDOWS_TOOLS="Z:${QUORVEL_WINDOWS_PREFIX}/tools"
    QUORVEL_WINDOWS_PLUGINS="Z:${QUORVEL_WINDOWS_PREFIX}/plugins")
set_tests_properties(tst_platform_win PROPERTIES RUN_SERIAL ON)

# What scripts/windows lays out: Quorvel.exe of the portable folder under
# Wine and Linux peers in one swarm; the installer.
if(QUORVEL_WINDOWS_PORTABLE_DIR)
  add_test(NAME swarm_across_systems
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/swarm-across-systems.sh
                   ${QUORVEL_WINDOWS_PORTABLE_DIR})
  set_tests_properties(swarm_across_systems PROPERTIES LABELS swarm TIMEOUT 1500)
  add_test(NAME windows_installer
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/installer.sh
                   ${QUORVEL_WINDOWS_PORTABLE_DIR}/../Quorvel-${PROJECT_VERSION}-setup.exe)
  set_tests_properties(windows_installer PROPERTIES LABELS unit TIMEOUT 600)
endif()
