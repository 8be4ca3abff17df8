# The deterministic clean-up chain of one dictation.
murmela_benchmark(text_cleanup_benchmark text_cleanup_benchmark.cpp LIBS murmela_text murmela_resources)
