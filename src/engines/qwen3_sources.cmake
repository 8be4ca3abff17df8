target_sources(murmela_engines PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qwen3_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qwen3_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_download_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_download_state.cpp
)
