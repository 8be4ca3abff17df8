# The recording indicators' animation: the cost of a frame and of a live,
# animating indicator.
murmela_benchmark(indicator_animation_benchmark indicator_animation_benchmark.cpp LIBS murmela_ui murmela_resources)
