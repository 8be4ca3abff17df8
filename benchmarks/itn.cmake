# Inverse text normalisation of dictation-sized texts.
murmela_benchmark(itn_benchmark itn_benchmark.cpp LIBS MurmelaITN)
