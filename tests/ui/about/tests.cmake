# The application information (machine facts over fixture folders, the
# settings summary, the bug-report mail and its opening through made-up
# xdg-open programs) and the update driver's state and commands.
murmela_test(test_app_info ui/about/test_app_info.cpp LIBS murmela_ui)
murmela_test(test_updater_manager ui/about/test_updater_manager.cpp LIBS murmela_ui)
# The program's own update framework against a feed on 127.0.0.1, with
# archives signed by a test key (and made by scripts/make-release.py, which
# signs with openssl); the stand-in program is built twice, at two versions,
# and the older one is replaced by the newer and relaunched.
pkg_check_modules(TEST_SODIUM REQUIRED IMPORTED_TARGET libsodium)
foreach(standin_version 1.0 2.0)
  string(REPLACE "." "_" standin_suffix ${standin_version})
  add_executable(update_standin_${standin_suffix} ui/about/update_standin.cpp)
  target_link_libraries(update_standin_${standin_suffix} PRIVATE murmela_ui)
  target_compile_definitions(update_standin_${standin_suffix} PRIVATE UPDATE_STANDIN_VERSION="${standin_version}")
  murmela_link_platform(update_standin_${standin_suffix})
endforeach()
murmela_test(test_software_updater ui/about/test_software_updater.cpp LIBS murmela_ui PkgConfig::TEST_SODIUM)
target_compile_definitions(test_software_updater PRIVATE UPDATE_STANDIN_OLD="$<TARGET_FILE:update_standin_1_0>"
                                                         UPDATE_STANDIN_NEW="$<TARGET_FILE:update_standin_2_0>"
                                                         MURMELA_RELEASE_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/make-release.py")
add_dependencies(test_software_updater update_standin_1_0 update_standin_2_0)
# The feed's address rules compiled as in a release build (no plain HTTP to
# the loopback, which the test builds allow for the feeds above).
murmela_test(test_update_feed_release_build ui/about/test_update_feed_release_build.cpp QTCORE
             LIBS murmela_core Qt6::Network PkgConfig::TEST_SODIUM)
target_sources(test_update_feed_release_build PRIVATE ${PROJECT_SOURCE_DIR}/src/ui/about/update_feed.cpp)
target_include_directories(test_update_feed_release_build PRIVATE ${PROJECT_BINARY_DIR}/src/ui/generated)
target_compile_definitions(test_update_feed_release_build PRIVATE MURMELA_UPDATE_LOOPBACK_HTTP=0)
# The what's-new panel: when it is due, what showing it records, its answers.
murmela_test(test_whats_new ui/about/test_whats_new.cpp DISPLAY LIBS murmela_ui)
# Writes its screenshots into docs/screens/: render_prompt_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_prompt_screens ui/about/render_prompt_screens.cpp)
target_include_directories(render_prompt_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_prompt_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_prompt_screens)
# The review prompt: when it is due, the card's three answers.
murmela_test(test_review_prompt ui/about/test_review_prompt.cpp DISPLAY LIBS murmela_ui)
# Crash reports: a program that installs the crash handler and dies by the
# signal it is told, the next launch's check over its reports folder and a
# made-up crash collector's folder, the alert, and the mail link handed to a
# made-up xdg-open.
add_executable(crash_target ui/about/crash_target.cpp)
target_link_libraries(crash_target PRIVATE murmela_platform)
murmela_test(test_crash_reports ui/about/test_crash_reports.cpp LIBS murmela_ui)
target_compile_definitions(test_crash_reports PRIVATE CRASH_TARGET="$<TARGET_FILE:crash_target>")
add_dependencies(test_crash_reports crash_target)
# The alert and the failure box at a scale of 2 with a larger desktop font
# (Xvfb with openbox), answered from the keyboard.
murmela_test(test_crash_report_prompt ui/about/test_crash_report_prompt.cpp DISPLAY LIBS murmela_ui)
# Writes the crash-report screenshots of docs/screens/:
# render_crash_report_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_crash_report_screens ui/about/render_crash_report_screens.cpp)
target_include_directories(render_crash_report_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_crash_report_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_crash_report_screens)
