# The recording indicators: styles and placement, gauge shapes, the views and
# their processing twins, the factory, and the level monitor that drives them.
murmela_test(test_indicator_style ui/indicators/test_indicator_style.cpp LIBS murmela_ui)
murmela_test(test_capsule_gauge_shapes ui/indicators/test_capsule_gauge_shapes.cpp LIBS murmela_ui)
