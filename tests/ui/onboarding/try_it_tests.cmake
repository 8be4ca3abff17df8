# The first run's try-it page offscreen: its states, the engine setup's first
# choice, downloads from a model hub on 127.0.0.1, nudges and the demo over the
# dictation's doubles.
murmela_test(test_try_it_step ui/onboarding/test_try_it_step.cpp LIBS murmela_ui)
# One download record for the engine page, the try-it page and the controller:
# each model started in each place shows in the others and stops from any.
murmela_test(test_shared_engine_downloads ui/onboarding/test_shared_engine_downloads.cpp LIBS murmela_ui)
# The same page on a real desktop: X server with a window manager, PulseAudio
# with a virtual microphone, the platform engine, and the Parakeet export
# downloaded from a model hub on 127.0.0.1 (XTest keys and clicks).
murmela_test(test_try_it_desktop ui/onboarding/test_try_it_desktop.cpp DISPLAY SERIAL LIBS murmela_ui X11::X11 X11::Xtst)
# (desktop_dictation.h's text field program is not used here.)
target_compile_definitions(test_try_it_desktop PRIVATE E2E_TEXT_FIELD="")
# Larger-font layout of the page: a scale of 2 and a desktop font half as large again, in English and French.
murmela_test(test_try_it_layouts ui/onboarding/test_try_it_layouts.cpp DISPLAY LIBS murmela_ui)
# Writes its screenshots into docs/screens/: render_try_it_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_try_it_screens ui/onboarding/render_try_it_screens.cpp)
target_include_directories(render_try_it_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_try_it_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_try_it_screens)
