quorvel_test(NAME tst_deltahash LABEL unit
             LIBS quorvel_delta quorvel_common quorvel_platform)
quorvel_test(NAME tst_deltapatcher LABEL swarm
             LIBS quorvel_delta quorvel_common quorvel_platform)
quorvel_test(NAME tst_deltamanager LABEL swarm
             LIBS quorvel_delta quorvel_common quorvel_platform)
quorvel_test(NAME tst_delta_engine LABEL swarm TIMEOUT 600 LIBS quorvel_model)
