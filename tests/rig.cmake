# The test rig itself: what a test starts ends with it, also when it is killed.
quorvel_test(NAME tst_testrig LABEL unit)
