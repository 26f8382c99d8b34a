quorvel_test(NAME tst_fileutils LABEL unit LIBS quorvel_common quorvel_platform)
quorvel_test(NAME tst_settingsmodel LABEL unit LIBS quorvel_common quorvel_platform)
quorvel_test(NAME tst_installer LABEL unit LIBS quorvel_common quorvel_platform)
# Runs a process named "arma3_x64.exe", which a windowed start counts as the
# running game: it shares the lock with the tests that start the program.
quorvel_test(NAME tst_platform LABEL unit LIBS quorvel_common quorvel_platform
             RESOURCE_LOCK quorvel_image)
