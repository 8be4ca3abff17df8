# The pure helpers of chunked long-audio transcription.
murmela_test(test_segment_planning engines/test_segment_planning.cpp LIBS murmela_engines)
murmela_test(test_segment_text engines/test_segment_text.cpp LIBS murmela_engines)
murmela_test(test_chunk_seam_repair engines/test_chunk_seam_repair.cpp LIBS murmela_engines)
# The chunked road's decisions and recoveries, the sub-chunk retry, the
# language gate and the voice-activity step.
murmela_test(test_fluid_audio_recovery engines/test_fluid_audio_recovery.cpp LIBS murmela_engines)
# Minutes of real speech (the PocketSphinx test data joined by sox) planned by
# the real Silero detector and merged word for word.
murmela_test(test_fluid_audio_long_speech engines/test_fluid_audio_long_speech.cpp LIBS murmela_engines)
# The chunked road over a recording read from its file: the detection
# streamed while the first segments are recognised, compared with the road
# over the whole buffer.
murmela_test(test_fluid_audio_streaming engines/test_fluid_audio_streaming.cpp LIBS murmela_engines)
