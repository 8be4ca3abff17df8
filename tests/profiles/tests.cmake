# Profiles, their rules engine and the browsers' page addresses.
murmela_test(test_profile_values profiles/test_profile_values.cpp LIBS murmela_profiles murmela_hotkeys)
murmela_test(test_app_rules_engine profiles/test_app_rules_engine.cpp LIBS murmela_profiles)
