# Planning and merging of a long recording's segments.
murmela_benchmark(chunking_benchmark chunking_benchmark.cpp LIBS murmela_engines)
