# The settings pages built so far: the personalisation page.
murmela_test(test_personalization_page ui/settings/test_personalization_page.cpp LIBS murmela_ui)
# The profiles page, its form and its sheets, rendered offscreen.
murmela_test(test_profile_form ui/settings/test_profile_form.cpp LIBS murmela_ui)
murmela_test(test_profiles_pages ui/settings/test_profiles_pages.cpp LIBS murmela_ui)
murmela_test(test_profile_sheets ui/settings/test_profile_sheets.cpp LIBS murmela_ui)
# Writes the screenshots of docs/screens/: render_profile_screens <folder>.
add_executable(render_profile_screens ui/settings/render_profile_screens.cpp)
target_include_directories(render_profile_screens PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_profile_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_profile_screens)
# The same over the program's own local Gemma engine and the generated model from a hub on 127.0.0.1.
murmela_test(test_profiles_local_model ui/settings/test_profiles_local_model.cpp LIBS murmela_ui)
# The rewrite-engine picker over the program's own local Gemma engine and the generated model from a hub on 127.0.0.1.
murmela_test(test_rewrite_picker_local_model ui/settings/test_rewrite_picker_local_model.cpp LIBS murmela_ui)
# The question before the local language model is downloaded, answered on a real X server (XTest).
murmela_test(test_language_model_prompt_desktop ui/settings/test_language_model_prompt_desktop.cpp DISPLAY LIBS murmela_ui X11::X11 X11::Xtst)
# The engine picker over its own stores, downloading from a hub on 127.0.0.1 into real folders (offscreen).
murmela_test(test_engine_picker ui/settings/test_engine_picker.cpp LIBS murmela_ui)
# The engine settings page: its notes, warnings, footer, switch and the lock during a dictation (offscreen).
murmela_test(test_engine_settings_page ui/settings/test_engine_settings_page.cpp LIBS murmela_ui)
# The shortcut button and its capture sheet on a real X server (XTest keys,
# a second client as the desktop), and the voice-command list and its edit
# sheet over real command files (offscreen).
murmela_test(test_shortcut_capture_desktop ui/settings/test_shortcut_capture_desktop.cpp DISPLAY LIBS murmela_ui X11::X11 X11::Xtst)
murmela_test(test_voice_commands_editor ui/settings/test_voice_commands_editor.cpp LIBS murmela_ui)
# Both with a desktop font half as large again at a scale of 2 (Xvfb with openbox).
murmela_test(test_shortcut_voice_layouts ui/settings/test_shortcut_voice_layouts.cpp DISPLAY LIBS murmela_ui)
# Writes their screenshots into docs/screens/: render_shortcut_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_shortcut_screens ui/settings/render_shortcut_screens.cpp)
target_include_directories(render_shortcut_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_shortcut_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_shortcut_screens)
# Writes the engine page's screenshots of docs/screens/: render_engine_screens <folder> [--scale N] [--font-scale F],
# its models from a hub on 127.0.0.1 serving the generated exports.
add_executable(render_engine_screens ui/settings/render_engine_screens.cpp)
target_include_directories(render_engine_screens PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(render_engine_screens PRIVATE MURMELA_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/platform/fixtures")
target_link_libraries(render_engine_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_engine_screens)
# The post-processing page: its sections for each availability, setting and
# engine, the names-and-terms limit, the proofread conflict and the command
# list over real command files (offscreen).
murmela_test(test_post_processing_page ui/settings/test_post_processing_page.cpp LIBS murmela_ui)
# The models features need beside the speech engines' (boosting's, the
# meaning check's): asked for first with their size, shown and cancelled on
# their page and in the tray, over a loopback model hub (offscreen).
murmela_test(test_optional_model_downloads ui/settings/test_optional_model_downloads.cpp LIBS murmela_ui)
# The page's translation switch and language against the next dictation,
# over the controller's pipeline with doubles and a marking translator (offscreen).
murmela_test(test_post_processing_translation ui/settings/test_post_processing_translation.cpp LIBS murmela_ui)
# The page at a scale of 2 with a desktop font half as large again (Xvfb with openbox).
murmela_test(test_post_processing_layouts ui/settings/test_post_processing_layouts.cpp DISPLAY LIBS murmela_ui)
# Writes the post-processing page's screenshots into docs/screens/:
# render_post_processing_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_post_processing_screens ui/settings/render_post_processing_screens.cpp)
target_include_directories(render_post_processing_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_post_processing_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_post_processing_screens)
# The General page with its advanced shortcuts: the settings file, a real
# sound server's microphones, the autostart entry and the onboarding panel
# (offscreen).
murmela_test(test_general_settings_page ui/settings/test_general_settings_page.cpp LIBS murmela_ui)
# The same page at a scale of 2 with a desktop font half as large again (Xvfb with openbox).
murmela_test(test_general_page_layouts ui/settings/test_general_page_layouts.cpp DISPLAY LIBS murmela_ui)
# Writes the General page's screenshots into docs/screens/: render_general_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_general_screens ui/settings/render_general_screens.cpp)
target_include_directories(render_general_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_general_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_general_screens)
# The Permissions page on a real X server: its rows over a real PulseAudio server, a private
# accessibility bus and made-up settings programs on PATH; the polling while it is on screen.
murmela_test(test_permissions_page ui/settings/test_permissions_page.cpp DISPLAY LIBS murmela_ui Qt6::DBus)
# The same page with a desktop font half as large again at a scale of 2, in English and French.
murmela_test(test_permissions_layouts ui/settings/test_permissions_layouts.cpp DISPLAY LIBS murmela_ui)
# Writes its screenshots into docs/screens/: render_permissions_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_permissions_screens ui/settings/render_permissions_screens.cpp)
target_include_directories(render_permissions_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_permissions_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_permissions_screens)
# Writes the About page's screenshots into docs/screens/: render_about_screens <folder> [--scale 2] [--font-scale 1.5].
add_executable(render_about_screens ui/settings/render_about_screens.cpp)
target_include_directories(render_about_screens PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(render_about_screens PRIVATE murmela_ui murmela_resources)
murmela_link_platform(render_about_screens)
# The About page and its diagnostics section: what it shows from known facts, the update switches
# against the settings file, the update check through a test framework, the mail and review links
# through made-up xdg-open programs, the processor sheet, the logs' export into real folders and
# their clearing (offscreen).
murmela_test(test_about_page ui/settings/test_about_page.cpp LIBS murmela_ui)
# The About page with a desktop font half as large again at a scale of 2, in English and French, and its Tab order.
murmela_test(test_about_page_layouts ui/settings/test_about_page_layouts.cpp DISPLAY LIBS murmela_ui)
