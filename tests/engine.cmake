quorvel_test(NAME tst_engine_swarm LABEL swarm TIMEOUT 600
    LIBS quorvel_engine quorvel_common quorvel_platform)
quorvel_test(NAME tst_engine_storedfiles LABEL swarm TIMEOUT 600
    LIBS quorvel_engine quorvel_common quorvel_platform)
quorvel_test(NAME tst_engine_scale LABEL swarm TIMEOUT 900
    LIBS quorvel_engine quorvel_common quorvel_platform)
quorvel_test(NAME tst_enginelimits LABEL unit
    LIBS quorvel_engine quorvel_common quorvel_platform)
quorvel_test(NAME tst_torrentcreator LABEL unit LIBS quorvel_engine quorvel_common quorvel_platform)
# Hostile web servers and a swarm that goes bad: trackers and seeders that
# vanish, loss and delay between hosts in network namespaces of their own.
quorvel_test(NAME tst_netfaults LABEL swarm TIMEOUT 600
    LIBS quorvel_model quorvel_engine quorvel_common quorvel_platform)
# Two thousand mods take longer than Qt Test's five minutes per test function
# allow on a loaded machine.
if(TEST tst_engine_scale)
  set_property(TEST tst_engine_scale APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=840000")
endif()
