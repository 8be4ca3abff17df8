# The floating recording-indicator panel: the integrated bar with its tone
# selector and profiles toggle, the permissions card, the panel over a real
# controller (offscreen, on a manual clock), and the panel on a real X11
# desktop with a window manager.
murmela_test(test_indicator_bar ui/panels/test_indicator_bar.cpp LIBS murmela_ui)
murmela_test(test_permissions_card ui/panels/test_permissions_card.cpp LIBS murmela_ui)
murmela_test(test_recording_indicator_panel ui/panels/test_recording_indicator_panel.cpp LIBS murmela_ui)
murmela_test(test_indicator_panel_desktop ui/panels/test_indicator_panel_desktop.cpp DISPLAY
  LIBS murmela_ui X11::X11 X11::Xtst)
target_compile_definitions(test_indicator_panel_desktop PRIVATE CARET_TARGET="$<TARGET_FILE:caret_target>")
add_dependencies(test_indicator_panel_desktop caret_target)

# The same panel on a desktop scaled to 2x, once by the global factor and
# once by the screen's: its shapes, pixels and clicks in the X server's
# pixels. Qt reads the factors when the application is made, so each run
# gets its own from CTest.
add_executable(test_indicator_panel_scaled ui/panels/test_indicator_panel_scaled.cpp)
target_link_libraries(test_indicator_panel_scaled PRIVATE murmela_test_support murmela_ui X11::X11 X11::Xext X11::Xtst)
murmela_link_platform(test_indicator_panel_scaled)
foreach(scale QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS)
  gtest_discover_tests(test_indicator_panel_scaled DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_SUFFIX ".${scale}"
    TEST_LIST test_indicator_panel_scaled_${scale}_TESTS
    PROPERTIES TIMEOUT 120 LABELS test_indicator_panel_scaled ENVIRONMENT MURMELA_TEST_NEEDS_DISPLAY=1
      ENVIRONMENT_MODIFICATION ${scale}=set:2 RESOURCE_LOCK x11display)
  murmela_label_desktop(test_indicator_panel_scaled_${scale}_TESTS test_indicator_panel_scaled)
endforeach()

# The panel's sheets in docs/indicators: `indicator_panel_sheets docs/indicators`.
add_executable(indicator_panel_sheets ui/panels/indicator_panel_sheets.cpp)
target_include_directories(indicator_panel_sheets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(indicator_panel_sheets PRIVATE murmela_ui murmela_resources Qt6::Widgets)
murmela_link_platform(indicator_panel_sheets)
murmela_test(test_panel_backdrop ui/panels/test_panel_backdrop.cpp LIBS murmela_ui)

# The preview's translation over the generated Marian models of
# platform/fixtures/make_marian_model.py, their download from a loopback hub;
# and the preview window's actions over a real controller (offscreen).
murmela_test(test_preview_translation ui/panels/test_preview_translation.cpp LIBS murmela_ui)
target_compile_definitions(test_preview_translation PRIVATE MURMELA_MARIAN_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/platform/fixtures")
murmela_test(test_preview_window ui/panels/test_preview_window.cpp LIBS murmela_ui)
target_compile_definitions(test_preview_window PRIVATE MURMELA_MARIAN_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/platform/fixtures")
# The preview panel's controller: kinds, placement, reuse, focus, fades.
murmela_test(test_preview_window_controller ui/panels/test_preview_window_controller.cpp LIBS murmela_ui)
# The preview on a real X11 desktop with a window manager: the keyboard taken
# and handed back, Return, Escape, a target gone, the pulse preview's place.
murmela_test(test_preview_desktop ui/panels/test_preview_desktop.cpp DISPLAY LIBS murmela_ui X11::X11 X11::Xext X11::Xtst)
# A window manager that prevents focus stealing, for the preview's keyboard.
add_executable(strict_focus_wm support/strict_focus_wm.cpp)
target_link_libraries(strict_focus_wm PRIVATE X11::X11)
target_compile_definitions(test_preview_desktop PRIVATE CARET_TARGET="$<TARGET_FILE:caret_target>"
                                                        STRICT_FOCUS_WM="$<TARGET_FILE:strict_focus_wm>")
add_dependencies(test_preview_desktop caret_target strict_focus_wm)
# Both preview kinds, banner or not, at 2x with a larger font, on X11.
murmela_test(test_preview_layout ui/panels/test_preview_layout.cpp DISPLAY LIBS murmela_ui)

# The notice card of a failed or refused dictation, grabbed from a real
# controller's panel into docs/screens: `notice_card_screens docs/screens`,
# once more with QT_SCALE_FACTOR=2. Not a test: run it by hand.
add_executable(notice_card_screens ui/panels/notice_card_screens.cpp)
target_include_directories(notice_card_screens PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(notice_card_screens PRIVATE murmela_ui murmela_resources Qt6::Widgets QCoro6::Core)
murmela_link_platform(notice_card_screens)

# The recording bar taken off a real X11 screen (its shapes applied) into
# docs/screens: `DISPLAY=... recording_bar_screens docs/screens [1.5]`, once
# more with QT_SCALE_FACTOR=2. Not a test: run it by hand.
add_executable(recording_bar_screens ui/panels/recording_bar_screens.cpp)
target_include_directories(recording_bar_screens PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(recording_bar_screens PRIVATE murmela_ui murmela_resources Qt6::Widgets QCoro6::Core X11::X11)
murmela_link_platform(recording_bar_screens)

# The preview panel, both kinds, with and without the banner of a failed
# paste, into docs/screens: `preview_screens docs/screens [--scale 2]`. Not a
# test: run it by hand.
add_executable(preview_screens ui/panels/preview_screens.cpp)
target_include_directories(preview_screens PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(preview_screens PRIVATE murmela_ui murmela_resources Qt6::Widgets QCoro6::Core)
murmela_link_platform(preview_screens)
