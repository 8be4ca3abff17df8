# The first run's accessibility, verification and hotkey pages on a real X server (XTest):
# their states, the accessibility bus's switch over a private session bus (a real bus
# launcher and made-up services), the paste self-test through scripted and real pastes,
# the stored hotkey settings, the keyboard.
murmela_test(test_onboarding_steps ui/onboarding/test_onboarding_steps.cpp DISPLAY LIBS murmela_ui Qt6::DBus X11::X11 X11::Xtst)
# The same pages at a scale of 2 with a desktop font half as large again, in English and French.
murmela_test(test_onboarding_steps_layouts ui/onboarding/test_onboarding_steps_layouts.cpp DISPLAY LIBS murmela_ui)
# Writes their screenshots into docs/screens/: render_onboarding_step_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_onboarding_step_screens ui/onboarding/render_onboarding_step_screens.cpp)
target_include_directories(render_onboarding_step_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_onboarding_step_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_onboarding_step_screens)
