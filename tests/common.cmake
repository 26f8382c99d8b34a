quorvel_test(NAME tst_fileutils LABEL unit LIBS quorvel_common quorvel_platform)
quorvel_test(NAME tst_settingsmodel LABEL unit LIBS quorvel_common quorvel_platform)
quorvel_test(NAME tst_installer LABEL unit LIBS quorvel_common quorvel_platform)
quorvel_test(NAME tst_platform LABEL unit LIBS quorvel_common quorvel_platform)
