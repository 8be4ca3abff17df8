# The text processing around the language models: measures, sanitisers and
# structured answers; prompts and their examples; proofread gates and guards;
# the foundation-model flows, availability, the time limit and numbers.
murmela_test(test_llm_text_measures llm/test_text_measures.cpp LIBS murmela_llm)
murmela_test(test_llm_prompts llm/test_prompts.cpp LIBS murmela_llm)
murmela_test(test_llm_proofread_gates llm/test_proofread_gates.cpp LIBS murmela_llm)
murmela_test(test_llm_text_processing_flows llm/test_text_processing_flows.cpp LIBS murmela_llm)
