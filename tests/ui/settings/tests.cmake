# The settings pages built so far: the personalisation page.
murmela_test(test_personalization_page ui/settings/test_personalization_page.cpp LIBS murmela_ui)
