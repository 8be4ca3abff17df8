# The application information (machine facts over fixture folders, the
# settings summary, the bug-report mail and its opening through made-up
# xdg-open programs) and the update driver's state and commands.
murmela_test(test_app_info ui/about/test_app_info.cpp LIBS murmela_ui)
murmela_test(test_updater_manager ui/about/test_updater_manager.cpp LIBS murmela_ui)
