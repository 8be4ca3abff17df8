# The recording indicators: styles and placement, gauge shapes, the views and
# their processing twins, the factory, and the level monitor that drives them.
murmela_test(test_indicator_style ui/indicators/test_indicator_style.cpp LIBS murmela_ui)
murmela_test(test_capsule_gauge_shapes ui/indicators/test_capsule_gauge_shapes.cpp LIBS murmela_ui)
murmela_test(test_recording_level_monitor controller/test_recording_level_monitor.cpp LIBS murmela_controller)

# The contact sheets of docs/indicators: `indicator_contact_sheets docs/indicators`.
add_executable(indicator_contact_sheets ui/indicators/indicator_contact_sheets.cpp)
target_link_libraries(indicator_contact_sheets PRIVATE murmela_ui murmela_resources Qt6::Widgets)
murmela_link_platform(indicator_contact_sheets)
murmela_test(test_indicator_animation ui/indicators/test_indicator_animation.cpp LIBS murmela_ui)
murmela_test(test_recording_indicators ui/indicators/test_recording_indicators.cpp LIBS murmela_ui)
murmela_test(test_processing_indicators ui/indicators/test_processing_indicators.cpp LIBS murmela_ui)
murmela_test(test_indicator_factory ui/indicators/test_indicator_factory.cpp LIBS murmela_ui)
