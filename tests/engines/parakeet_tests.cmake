# The Parakeet engine over a scripted speech layer, its guards and its
# chunked road.
murmela_test(test_fluid_audio_engine engines/test_fluid_audio_engine.cpp LIBS murmela_engines)
murmela_test(test_fluid_audio_engine_guards engines/test_fluid_audio_engine_guards.cpp LIBS murmela_engines)
murmela_test(test_fluid_audio_chunking engines/test_fluid_audio_chunking.cpp LIBS murmela_engines)
