# The program on a Wayland desktop: the command line that reaches the running
# instance (the built program against this test's instance, over the real
# socket), the desktop portal's global shortcuts and its remote-desktop
# keyboard over a portal service of the test's own on a private session bus.
murmela_test(test_instance_commands platform/wayland/test_instance_commands.cpp
  LIBS murmela_shell FACILITIES murmela_linux_system)
target_compile_definitions(test_instance_commands PRIVATE MURMELA_BINARY="$<TARGET_FILE:murmela>")
add_dependencies(test_instance_commands murmela)
