# Text clean-up and voice commands, and the language identifier they rest on.
murmela_test(test_text_language_identifier text/test_language_identifier.cpp LIBS murmela_text)
murmela_test(test_text_typography text/test_typography_fix.cpp LIBS murmela_text)
murmela_test(test_text_stripper_rules text/test_stripper_rule.cpp LIBS murmela_text)
murmela_test(test_text_punctuation_guard text/test_proofread_punctuation_guard.cpp LIBS murmela_text)
murmela_test(test_text_fillers_duplicates text/test_fillers_duplicates.cpp LIBS murmela_text)
murmela_test(test_text_vocabulary text/test_vocabulary_corrector.cpp LIBS murmela_text)
