# The batch tools: the benchmark's files, fixture selection and
# post-processing chain in the test process; the benchmark as the program
# runs it (a process of its own over real recordings and the generated
# Parakeet export); the offline replay over real engines and through the
# controller's hook.
murmela_test(test_bench_formats tools/test_bench_formats.cpp LIBS murmela_tools)
murmela_test(test_bench_selection tools/test_bench_selection.cpp LIBS murmela_tools)
murmela_test(test_bench_run tools/test_bench_run.cpp LIBS murmela_tools)
target_compile_definitions(test_bench_run PRIVATE MURMELA_BINARY="$<TARGET_FILE:murmela>"
  MURMELA_FIXTURE_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/make-bench-fixtures.py")
add_dependencies(test_bench_run murmela)
murmela_test(test_transcription_replay tools/test_transcription_replay.cpp LIBS murmela_tools)
# The rewrite replay over the generated Gemma export (served by a hub on
# 127.0.0.1), real recordings and the controller's hook.
murmela_test(test_rewrite_replay tools/test_rewrite_replay.cpp LIBS murmela_tools)
