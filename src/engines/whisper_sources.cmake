# The Whisper engine, its runtime seam and the resident Whisper fallback.
target_sources(murmela_engines PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/whisper_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whisper_kit_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whisper_kit_chunk_fallback.cpp
)
