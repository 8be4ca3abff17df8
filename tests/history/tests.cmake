# The history: records and their context on a real SQLite store, kept
# recordings and waveforms on real folders, the archive and the transcript file.
murmela_test(test_history_store history/test_history_store.cpp LIBS murmela_history)
murmela_test(test_history_audio history/test_history_audio.cpp LIBS murmela_history)
murmela_test(test_recording_archiver history/test_recording_archiver.cpp LIBS murmela_history)
target_compile_definitions(test_recording_archiver PRIVATE EXPECTED_VERSION="${PROJECT_VERSION}")
murmela_test(test_file_output history/test_file_output.cpp LIBS murmela_history)
