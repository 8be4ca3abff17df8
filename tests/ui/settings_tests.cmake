# The history window with its playback, and the quick-settings panel: the
# clip player and the file manager on real servers (sound server, D-Bus), the
# history player over real recordings, the history page, its rows and
# options over a real SQLite store (offscreen), and the quick-settings panel
# under Xvfb with openbox.
murmela_test(test_audio_player platform/test_audio_player.cpp LIBS murmela_platform FACILITIES murmela_linux_pulse)
murmela_test(test_file_manager platform/test_file_manager.cpp LIBS murmela_platform Qt6::DBus FACILITIES murmela_linux_dbus)
murmela_test(test_history_audio_player history/test_history_audio_player.cpp LIBS murmela_history)
murmela_test(test_history_view ui/test_history_view.cpp LIBS murmela_ui)
murmela_test(test_quick_settings ui/test_quick_settings.cpp LIBS murmela_ui)
# Typed into caret_target, a program of its own, while the panel shows.
murmela_test(test_quick_settings_desktop ui/test_quick_settings_desktop.cpp DISPLAY LIBS murmela_ui murmela_hotkeys X11::X11 X11::Xtst)
target_compile_definitions(test_quick_settings_desktop PRIVATE CARET_TARGET="$<TARGET_FILE:caret_target>")
add_dependencies(test_quick_settings_desktop caret_target)
murmela_test(test_history_desktop ui/test_history_desktop.cpp DISPLAY LIBS murmela_ui X11::X11 X11::Xtst)
# The quick settings, Personalization, the model download window and the
# history page with a larger desktop font, under Xvfb with openbox.
murmela_test(test_layouts_larger_font ui/test_layouts_larger_font.cpp DISPLAY LIBS murmela_ui)
# Renders the history page and the quick-settings panel into PNG files for
# review (docs/screens/); not a test: run it by hand.
add_executable(make_screens ui/make_screens.cpp)
target_include_directories(make_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(make_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(make_screens)
# The tray panel: its rows per state, their actions, the engine suggestion, the update row.
murmela_test(test_menu_bar_popover ui/test_menu_bar_popover.cpp LIBS murmela_ui murmela_controller)
# Writes its screenshots into docs/screens/: render_tray_panel_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_tray_panel_screens ui/render_tray_panel_screens.cpp)
target_include_directories(render_tray_panel_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_tray_panel_screens PRIVATE murmela_shell murmela_ui murmela_controller murmela_resources)
murmela_link_platform(render_tray_panel_screens)
# What the windows say about keys and pasting in the session: X11, Wayland with and without the desktop's keys.
murmela_test(test_session_words ui/test_session_words.cpp LIBS murmela_ui)
# Every window of the program (the settings with their popovers and a
# confirmation, the tray panel, the quick settings, the first run and the
# download window) inside the screen at 1024x600, 2x on 1920x1080 and with a
# larger font (each screen a process of its own, on the offscreen platform),
# and the settings window's keys.
murmela_test(test_windows_inside_screen ui/test_windows_inside_screen.cpp LIBS murmela_shell murmela_ui)
# The UI kit: confirmations, wrapping text, popover placement, busy indicator.
murmela_test(test_ui_kit ui/test_ui_kit.cpp LIBS murmela_ui)
