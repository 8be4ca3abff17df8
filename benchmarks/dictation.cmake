# The dictation road on a real desktop it starts itself (Xvfb with openbox,
# session and accessibility buses, PulseAudio with a virtual microphone),
# through the servers and the text-field program of the test suite.
if(TARGET murmela_test_support AND TARGET e2e_text_field)
  murmela_benchmark(dictation_road_benchmark dictation_road_benchmark.cpp
    LIBS murmela_controller murmela_test_support X11::X11 X11::Xtst)
  target_compile_definitions(dictation_road_benchmark PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>")
  add_dependencies(dictation_road_benchmark e2e_text_field)
else()
  message(STATUS "dictation_road_benchmark needs the test suite (MURMELA_BUILD_TESTS): not built")
endif()
