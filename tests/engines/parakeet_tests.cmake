# The Parakeet engine over a scripted speech layer, its guards and its
# interim chunked road.
murmela_test(test_fluid_audio_engine engines/test_fluid_audio_engine.cpp LIBS murmela_engines)
