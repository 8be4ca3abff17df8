# The Whisper engine, its model manager and the resident Whisper fallback.
murmela_test(test_whisper_engine engines/test_whisper_engine.cpp LIBS murmela_engines)
murmela_test(test_whisper_model_manager engines/test_whisper_model_manager.cpp LIBS murmela_engines)
murmela_test(test_whisper_chunk_fallback engines/test_whisper_chunk_fallback.cpp LIBS murmela_engines)
# The Whisper runtime of this system over the generated model folders.
murmela_test(test_whisper_speech_runtime engines/test_whisper_speech_runtime.cpp LIBS murmela_engines)
