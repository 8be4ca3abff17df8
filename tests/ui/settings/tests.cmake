# The profiles page, its form and its sheets, rendered offscreen.
murmela_test(test_profile_form ui/settings/test_profile_form.cpp LIBS murmela_ui)
murmela_test(test_profiles_pages ui/settings/test_profiles_pages.cpp LIBS murmela_ui)
murmela_test(test_profile_sheets ui/settings/test_profile_sheets.cpp LIBS murmela_ui)
