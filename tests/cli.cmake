if(NOT WIN32)
  # The demo community of scripts/run: a mirror and a window of the built
  # program, each a copy with a name of its own; windowed starts count processes
  # named "Quorvel", so it shares the lock of the tests that run one.
  quorvel_test(NAME tst_demo LABEL swarm LIBS quorvel_demo Qt5::Gui TIMEOUT 900 RESOURCE_LOCK quorvel_image)
  target_compile_definitions(tst_demo PRIVATE QUORVEL_DEMO_TOOL="$<TARGET_FILE:quorvel-demo>")
  add_dependencies(tst_demo quorvel-demo)
endif()
# The command-line mode, black-box on copies of the built program.
quorvel_test(NAME tst_cli LABEL unit LIBS quorvel_delta quorvel_common quorvel_platform)
# A mirror on a local swarm, seeding to aria2c and to a windowed instance;
# the windowed start counts processes named "Quorvel", hence the lock.
quorvel_test(NAME tst_cli_mirror LABEL swarm TIMEOUT 900 RESOURCE_LOCK quorvel_image)
# The dedicated server's sync on a local swarm, black-box on copies of the
# built program.
quorvel_test(NAME tst_cli_sync LABEL swarm TIMEOUT 900)
# The community admin's --make-torrent and --publish, read and downloaded by
# aria2c and by a player's sync on a local swarm.
quorvel_test(NAME tst_cli_publish LABEL swarm LIBS quorvel_common TIMEOUT 900)
# The program killed half-way through a download and started again.
quorvel_test(NAME tst_cli_crash LABEL swarm TIMEOUT 900)
