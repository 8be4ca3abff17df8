# The first-run flow over a real controller and settings file (offscreen):
# its steps, gates, apply-defaults dialog and summary, its end, the keyboard,
# the welcome and all-set pages.
murmela_test(test_onboarding_flow ui/onboarding/test_onboarding_flow.cpp LIBS murmela_ui)
# The onboarding panel under Xvfb with openbox at a scale of 2 with a larger
# desktop font: texts whole on every page and in the dialog, the window
# manager's close refused, the active look kept behind another window.
murmela_test(test_onboarding_panel_desktop ui/onboarding/test_onboarding_panel_desktop.cpp DISPLAY LIBS murmela_ui X11::X11)
# Writes the welcome, all-set and apply-defaults screenshots into docs/screens:
# render_onboarding_screens <folder> [--scale 2] [--font-scale 1.5]. Not a test: run it by hand.
add_executable(render_onboarding_screens ui/onboarding/render_onboarding_screens.cpp)
target_include_directories(render_onboarding_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_onboarding_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_onboarding_screens)
