# The rewrite tones and their registry over the real settings file.
murmela_test(test_rewrite_tone profiles/test_rewrite_tone.cpp LIBS murmela_profiles)
murmela_test(test_tones_registry profiles/test_tones_registry.cpp LIBS murmela_profiles)
