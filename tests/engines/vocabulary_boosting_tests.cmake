# Custom-vocabulary boosting of the Parakeet engine over a scripted speech layer.
murmela_test(test_ctc_vocabulary_boosting engines/test_ctc_vocabulary_boosting.cpp LIBS murmela_engines)
