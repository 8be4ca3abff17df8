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
# The same dictations in the two named locales the program is used in: the
# automatic language and the interface follow the desktop's locale (C names
# none and stands for English). Each run is suffixed with its locale.
foreach(locale en_US.UTF-8 fr_FR.UTF-8)
  string(MAKE_C_IDENTIFIER "test_dictation_end_to_end_${locale}_TESTS" cases)
  gtest_discover_tests(test_dictation_end_to_end DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_SUFFIX ".${locale}"
    TEST_LIST ${cases}
    PROPERTIES TIMEOUT 120 LABELS test_dictation_end_to_end ENVIRONMENT MURMELA_TEST_NEEDS_DISPLAY=1
      ENVIRONMENT_MODIFICATION MURMELA_TEST_LOCALE=set:${locale} RESOURCE_LOCK x11display RUN_SERIAL TRUE)
  murmela_label_desktop(${cases} test_dictation_end_to_end)
endforeach()
# The settings window's engine page on the same desktop: models downloaded
# and deleted from their cards (XTest clicks, Return in the confirmations),
# then dictations with the engine the selection moved to.
murmela_test(test_engine_page_end_to_end controller/test_engine_page_end_to_end.cpp DISPLAY SERIAL
  LIBS murmela_shell X11::X11 X11::Xtst)
target_compile_definitions(test_engine_page_end_to_end PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>")
add_dependencies(test_engine_page_end_to_end e2e_text_field)
# The General page on the same desktop: the recording mode and the dictation
# key chosen on the page (XTest clicks and keys), and the next dictation with
# the platform engine follows them without a restart.
murmela_test(test_general_page_end_to_end controller/test_general_page_end_to_end.cpp DISPLAY SERIAL
  LIBS murmela_ui X11::X11 X11::Xtst)
target_compile_definitions(test_general_page_end_to_end PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>")
add_dependencies(test_general_page_end_to_end e2e_text_field)
# An advanced shortcut recorded on the General page (XTest keys) dictates with
# its override, over the controller's real pipeline and doubles for its services.
murmela_test(test_advanced_shortcuts_desktop controller/test_advanced_shortcuts_desktop.cpp DISPLAY
  LIBS murmela_ui X11::X11 X11::Xtst)
# The first run on the same desktop, as a new user meets it: the delegate
# shows the first-run panel, the six pages are gone through with XTest
# clicks (Parakeet downloaded from its card, the demo heard and pasted into
# the verification field), the flow ends with the program ready and set to
# start at login, and the next start skips it and dictates with the chosen key.
murmela_test(test_onboarding_end_to_end controller/test_onboarding_end_to_end.cpp DISPLAY SERIAL
  LIBS murmela_shell X11::X11 X11::Xtst)
target_compile_definitions(test_onboarding_end_to_end PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>")
add_dependencies(test_onboarding_end_to_end e2e_text_field)
# A French desktop's first run cut short with the defaults, in the locale it
# is about: not ready for French, then "Dictate in English" from the tray.
gtest_discover_tests(test_onboarding_end_to_end DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_SUFFIX ".fr_FR.UTF-8"
  TEST_FILTER "*French*" TEST_LIST test_onboarding_end_to_end_fr_TESTS
  PROPERTIES TIMEOUT 120 LABELS test_onboarding_end_to_end ENVIRONMENT MURMELA_TEST_NEEDS_DISPLAY=1
    ENVIRONMENT_MODIFICATION MURMELA_TEST_LOCALE=set:fr_FR.UTF-8 RESOURCE_LOCK x11display RUN_SERIAL TRUE)
murmela_label_desktop(test_onboarding_end_to_end_fr_TESTS test_onboarding_end_to_end)
# The tray panel on the same desktop with a tray host (trayer): a click on the
# icon opens it under the icon, its rows start, stop and cancel a dictation
# into the window in front, and it follows a model download while open.
murmela_test(test_tray_panel_desktop shell/test_tray_panel_desktop.cpp DISPLAY
  LIBS murmela_shell X11::X11 X11::Xtst)
target_compile_definitions(test_tray_panel_desktop PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>")
add_dependencies(test_tray_panel_desktop e2e_text_field)
