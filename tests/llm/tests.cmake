# The local Gemma engine: its text work, and the engine over the generated
# model of platform/fixtures/make_gemma_model.py served by a hub on 127.0.0.1.
murmela_test(test_mlx_llm_text llm/test_mlx_llm_text.cpp LIBS murmela_llm)
# The local model's stored choices and their names.
murmela_test(test_mlx_model_choice llm/test_mlx_model_choice.cpp LIBS murmela_llm)
murmela_test(test_mlx_llm_engine llm/test_mlx_llm_engine.cpp LIBS murmela_llm)
# The text service's proofreading and rewriting on the local model: over a
# scripted engine, and over the generated Gemma export on a hub on 127.0.0.1.
murmela_test(test_mlx_local_model_side llm/test_mlx_local_model_side.cpp LIBS murmela_llm)
# The local model as the system language model, over the same export.
murmela_test(test_local_system_language_model llm/test_local_system_language_model.cpp LIBS murmela_llm)
