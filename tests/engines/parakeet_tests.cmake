# The Parakeet engine over a scripted speech layer, its guards and its
# chunked road.
murmela_test(test_fluid_audio_engine engines/test_fluid_audio_engine.cpp LIBS murmela_engines)
murmela_test(test_fluid_audio_engine_guards engines/test_fluid_audio_engine_guards.cpp LIBS murmela_engines)
murmela_test(test_fluid_audio_chunking engines/test_fluid_audio_chunking.cpp LIBS murmela_engines)
# The Parakeet engine over the speech layer on ONNX Runtime and the generated
# export of support/parakeet_fixture.h.
murmela_test(test_fluid_audio_engine_onnx engines/test_fluid_audio_engine_onnx.cpp LIBS murmela_engines)
