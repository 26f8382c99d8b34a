quorvel_test(NAME tst_syncitem LABEL unit LIBS quorvel_model)
