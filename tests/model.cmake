quorvel_test(NAME tst_syncitem LABEL unit LIBS quorvel_model)
quorvel_test(NAME tst_mod LABEL unit LIBS quorvel_model)
quorvel_test(NAME tst_repositoriesfile LABEL unit LIBS quorvel_model)
# Both see or run processes the game check counts (a stand-in game, a
# stand-in launcher named "arma3launcher.exe"): they share the lock with the
# other tests that do.
quorvel_test(NAME tst_repository LABEL unit LIBS quorvel_model RESOURCE_LOCK quorvel_image)
quorvel_test(NAME tst_treemodel LABEL unit LIBS quorvel_model RESOURCE_LOCK quorvel_image)
quorvel_test(NAME tst_model_swarm LABEL swarm TIMEOUT 600 LIBS quorvel_model)
