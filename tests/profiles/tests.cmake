# The rewrite tones and their registry over the real settings file.
murmela_test(test_rewrite_tone profiles/test_rewrite_tone.cpp LIBS murmela_profiles)
murmela_test(test_tones_registry profiles/test_tones_registry.cpp LIBS murmela_profiles)
# Profiles, their rules engine and the browsers' page addresses.
murmela_test(test_profile_values profiles/test_profile_values.cpp LIBS murmela_profiles murmela_hotkeys)
murmela_test(test_app_rules_engine profiles/test_app_rules_engine.cpp LIBS murmela_profiles)
# A stand-in browser: a window of a given WM_CLASS class with an address bar
# on the accessibility bus (support/browser_target.h).
add_executable(browser_target profiles/browser_target.cpp)
target_link_libraries(browser_target PRIVATE Qt6::Widgets)
murmela_test(test_profiles_desktop profiles/test_profiles_desktop.cpp DISPLAY LIBS murmela_profiles)
target_compile_definitions(test_profiles_desktop PRIVATE BROWSER_TARGET="$<TARGET_FILE:browser_target>")
add_dependencies(test_profiles_desktop browser_target)
