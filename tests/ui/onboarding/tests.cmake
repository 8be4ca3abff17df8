# The first-run flow over a real controller and settings file (offscreen):
# its steps, gates, apply-defaults dialog and summary, its end, the keyboard,
# the welcome and all-set pages.
murmela_test(test_onboarding_flow ui/onboarding/test_onboarding_flow.cpp LIBS murmela_ui)
# The onboarding panel under Xvfb with openbox at a scale of 2 with a larger
# desktop font: texts whole on every page and in the dialog, the window
# manager's close refused, the active look kept behind another window.
murmela_test(test_onboarding_panel_desktop ui/onboarding/test_onboarding_panel_desktop.cpp DISPLAY LIBS murmela_ui X11::X11)
