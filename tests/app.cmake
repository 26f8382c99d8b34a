quorvel_test(NAME tst_logging LABEL unit LIBS quorvel_core)
quorvel_test(NAME tst_console LABEL unit LIBS quorvel_core)
# Runs processes named "Quorvel" and "arma3_x64.exe", which every windowed
# start of the program counts; tests that start the windowed program share
# the lock.
quorvel_test(NAME tst_startup LABEL unit LIBS quorvel_core TIMEOUT 300
             RESOURCE_LOCK quorvel_image)
