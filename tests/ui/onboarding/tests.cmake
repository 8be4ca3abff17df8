# The first-run flow over a real controller and settings file (offscreen):
# its steps, gates, apply-defaults dialog and summary, its end, the keyboard,
# the welcome and all-set pages.
murmela_test(test_onboarding_flow ui/onboarding/test_onboarding_flow.cpp LIBS murmela_ui)
