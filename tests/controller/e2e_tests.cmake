# The whole dictation road on a real desktop: X server with a window manager,
# session and accessibility buses, PulseAudio with a virtual microphone, the
# platform speech engine and the Parakeet engine (its generated model from a
# model hub on 127.0.0.1), and a text field in a program of its own.
add_executable(e2e_text_field controller/e2e_text_field.cpp)
target_link_libraries(e2e_text_field PRIVATE Qt6::Widgets)
murmela_test(test_dictation_end_to_end controller/test_dictation_end_to_end.cpp DISPLAY SERIAL
  LIBS murmela_controller X11::X11 X11::Xtst)
target_compile_definitions(test_dictation_end_to_end PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>")
add_dependencies(test_dictation_end_to_end e2e_text_field)
