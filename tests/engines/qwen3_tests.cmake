murmela_test(test_qwen3_engine engines/test_qwen3_engine.cpp LIBS murmela_engines)
murmela_test(test_model_download_manager engines/test_model_download_manager.cpp LIBS murmela_engines)
murmela_test(test_ctc_model_download_manager engines/test_ctc_model_download_manager.cpp LIBS murmela_engines)
murmela_test(test_engine_download_state engines/test_engine_download_state.cpp LIBS murmela_engines)
# The Qwen3 speech layer on ONNX Runtime over the generated export
# (platform/fixtures/make_qwen3_model.py) and the graphs it must refuse.
murmela_test(test_qwen3_speech ml/test_qwen3_speech.cpp QTCORE LIBS murmela_ml)
target_compile_definitions(test_qwen3_speech PRIVATE MURMELA_QWEN3_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/platform/fixtures")
# The Qwen3 runtime on ONNX Runtime: the generated export downloaded from a
# model hub on 127.0.0.1, verified, and transcribed by the Qwen3 engine.
murmela_test(test_qwen3_onnx_runtime engines/test_qwen3_onnx_runtime.cpp LIBS murmela_engines)
target_compile_definitions(test_qwen3_onnx_runtime PRIVATE MURMELA_QWEN3_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/platform/fixtures")
# The Qwen3 engine on the whole road on a real desktop: its generated model
# downloaded from a model hub on 127.0.0.1, then a held-key dictation pasted
# into a text field of another program (see controller/e2e_tests.cmake).
murmela_test(test_qwen3_dictation_end_to_end engines/test_qwen3_dictation_end_to_end.cpp DISPLAY SERIAL
  LIBS murmela_controller X11::X11 X11::Xtst)
target_compile_definitions(test_qwen3_dictation_end_to_end PRIVATE
  E2E_TEXT_FIELD="$<TARGET_FILE:e2e_text_field>"
  MURMELA_QWEN3_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/platform/fixtures")
add_dependencies(test_qwen3_dictation_end_to_end e2e_text_field)
# The engine page's Qwen3 card over the Qwen3 runtime on ONNX Runtime: the
# generated export downloaded from a loopback hub, verified, deleted, and a
# download cancelled from the card.
murmela_test(test_qwen3_engine_card engines/test_qwen3_engine_card.cpp LIBS murmela_ui)
target_compile_definitions(test_qwen3_engine_card PRIVATE MURMELA_QWEN3_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/platform/fixtures")
