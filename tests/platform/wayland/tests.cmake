# The Wayland platform under a headless sway the tests start (and weston, a
# compositor that offers none of the paste's protocols; each skipped where it
# is not installed), into the Qt text field on the wayland platform and foot.
murmela_test(test_wayland_platform platform/wayland/test_wayland_platform.cpp
  LIBS murmela_injection murmela_profiles FACILITIES murmela_linux_session murmela_linux_wayland murmela_linux_x11)
target_compile_definitions(test_wayland_platform PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>")
# Its slow clipboard owners speak data-control themselves.
target_include_directories(test_wayland_platform PRIVATE ${PROJECT_BINARY_DIR}/src/platform/wayland-protocols)
add_dependencies(test_wayland_platform e2e_text_field)
# A whole dictation through the controller on those desktops, without an X
# server, started and stopped by the built program's command line (and the
# portal's typing refused, over the test portal); alone, as the other whole
# dictations run.
murmela_test(test_wayland_dictation platform/wayland/test_wayland_dictation.cpp SERIAL
  LIBS murmela_controller murmela_shell murmela_test_portal X11::X11 X11::Xtst
  FACILITIES murmela_linux_session murmela_linux_wayland murmela_linux_dbus murmela_linux_system)
target_compile_definitions(test_wayland_dictation PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>"
                                                          MURMELA_BINARY="$<TARGET_FILE:murmela>")
add_dependencies(test_wayland_dictation e2e_text_field murmela)
# The program on a Wayland desktop: the command line that reaches the running
# instance (the built program against this test's instance, over the real
# socket), the desktop portal's global shortcuts and its remote-desktop
# keyboard over a portal service of the test's own on a private session bus.
murmela_test(test_instance_commands platform/wayland/test_instance_commands.cpp
  LIBS murmela_shell FACILITIES murmela_linux_system)
target_compile_definitions(test_instance_commands PRIVATE MURMELA_BINARY="$<TARGET_FILE:murmela>")
add_dependencies(test_instance_commands murmela)
# A desktop portal of the tests' own (support/portal_service.h): GlobalShortcuts
# and RemoteDesktop on the private session bus of a DBusSessionFixture.
add_library(murmela_test_portal STATIC support/portal_service.cpp support/portal_service.h)
target_include_directories(murmela_test_portal PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(murmela_test_portal PUBLIC Qt6::Core Qt6::DBus)
murmela_test(test_portal_global_shortcuts platform/wayland/test_portal_global_shortcuts.cpp
  LIBS murmela_shell murmela_test_portal Qt6::DBus Qt6::Test FACILITIES murmela_linux_dbus murmela_linux_system)
target_compile_definitions(test_portal_global_shortcuts PRIVATE MURMELA_BINARY="$<TARGET_FILE:murmela>")
add_dependencies(test_portal_global_shortcuts murmela)
murmela_test(test_portal_remote_desktop_keys platform/wayland/test_portal_remote_desktop_keys.cpp
  LIBS murmela_platform murmela_test_portal FACILITIES murmela_linux_dbus murmela_linux_session murmela_linux_wayland)
# The program's floating panels through XWayland beside a headless sway: the
# field the user dictates into keeps the keyboard while the indicator shows,
# the preview alone takes it (the panels in a process of their own, as the
# compositor's user, whose XWayland it is).
add_executable(xwayland_panel_standin platform/wayland/xwayland_panel_standin.cpp)
target_include_directories(xwayland_panel_standin PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(xwayland_panel_standin PRIVATE murmela_ui murmela_resources)
murmela_link_platform(xwayland_panel_standin)
murmela_test(test_xwayland_panels platform/wayland/test_xwayland_panels.cpp SERIAL
  LIBS murmela_injection FACILITIES murmela_linux_session murmela_linux_wayland murmela_linux_x11)
target_compile_definitions(test_xwayland_panels PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>"
                                                        XWAYLAND_PANEL_STANDIN="$<TARGET_FILE:xwayland_panel_standin>")
add_dependencies(test_xwayland_panels e2e_text_field xwayland_panel_standin)
# Hold-to-talk bound in a headless sway with XWayland: the README's press and
# release bindings run the built program's command line against the built
# program, running as the compositor's user over PulseAudio's virtual
# microphone; the key pressed through the compositor by the test's own
# virtual keyboard (support/test_keyboard.h).
pkg_check_modules(TEST_KEYBOARD REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
murmela_test(test_sway_hold_to_talk platform/wayland/test_sway_hold_to_talk.cpp SERIAL
  LIBS murmela_platform PkgConfig::TEST_KEYBOARD FACILITIES murmela_linux_wayland)
target_include_directories(test_sway_hold_to_talk PRIVATE ${PROJECT_BINARY_DIR}/src/platform/wayland-protocols)
target_compile_definitions(test_sway_hold_to_talk PRIVATE MURMELA_BINARY="$<TARGET_FILE:murmela>")
add_dependencies(test_sway_hold_to_talk murmela)
