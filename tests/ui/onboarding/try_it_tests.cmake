# The first run's try-it page offscreen: its states, the engine setup's first
# choice, downloads from a model hub on 127.0.0.1, nudges and the demo over the
# dictation's doubles.
murmela_test(test_try_it_step ui/onboarding/test_try_it_step.cpp LIBS murmela_ui)
# The same page on a real desktop: X server with a window manager, PulseAudio
# with a virtual microphone, the platform engine, and the Parakeet export
# downloaded from a model hub on 127.0.0.1 (XTest keys and clicks).
murmela_test(test_try_it_desktop ui/onboarding/test_try_it_desktop.cpp DISPLAY SERIAL LIBS murmela_ui X11::X11 X11::Xtst)
# (desktop_dictation.h's text field program is not used here.)
target_compile_definitions(test_try_it_desktop PRIVATE E2E_TEXT_FIELD="")
