# The Wayland platform under a headless sway the tests start (and weston, a
# compositor that offers none of the paste's protocols; each skipped where it
# is not installed), into the Qt text field on the wayland platform and foot.
murmela_test(test_wayland_platform platform/wayland/test_wayland_platform.cpp
  LIBS murmela_injection murmela_profiles FACILITIES murmela_linux_wayland murmela_linux_x11)
target_compile_definitions(test_wayland_platform PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>")
add_dependencies(test_wayland_platform e2e_text_field)
# A whole dictation through the controller on those desktops, without an X
# server; alone, as the other whole dictations run.
murmela_test(test_wayland_dictation platform/wayland/test_wayland_dictation.cpp SERIAL
  LIBS murmela_controller X11::X11 X11::Xtst FACILITIES murmela_linux_wayland)
target_compile_definitions(test_wayland_dictation PRIVATE E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>")
add_dependencies(test_wayland_dictation e2e_text_field)
