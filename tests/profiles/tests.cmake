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
# A stand-in browser whose shown document tells its address as a document
# attribute, on the accessibility bus through the ATK bridge.
pkg_check_modules(ATK_BRIDGE REQUIRED IMPORTED_TARGET atk-bridge-2.0 atk)
add_executable(document_browser_target profiles/document_browser_target.cpp)
target_link_libraries(document_browser_target PRIVATE PkgConfig::ATK_BRIDGE X11::X11)
target_compile_definitions(test_profiles_desktop PRIVATE DOCUMENT_BROWSER_TARGET="$<TARGET_FILE:document_browser_target>")
add_dependencies(test_profiles_desktop document_browser_target)
