# The application information (machine facts over fixture folders, the
# settings summary, the bug-report mail and its opening through made-up
# xdg-open programs) and the update driver's state and commands.
murmela_test(test_app_info ui/about/test_app_info.cpp LIBS murmela_ui)
murmela_test(test_updater_manager ui/about/test_updater_manager.cpp LIBS murmela_ui)
# The what's-new panel: when it is due, what showing it records, its answers.
murmela_test(test_whats_new ui/about/test_whats_new.cpp DISPLAY LIBS murmela_ui)
# Writes its screenshots into docs/screens/: render_prompt_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_prompt_screens ui/about/render_prompt_screens.cpp)
target_include_directories(render_prompt_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_prompt_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_prompt_screens)
# The review prompt: when it is due, the card's three answers.
murmela_test(test_review_prompt ui/about/test_review_prompt.cpp DISPLAY LIBS murmela_ui)
