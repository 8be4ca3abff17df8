# The models room: the verified hub downloader against a hub on 127.0.0.1, and
# the catalogue of downloadable models against the values the managers use.
murmela_test(test_model_hub_downloader models/test_model_hub_downloader.cpp QTCORE LIBS murmela_models)
murmela_test(test_model_catalogue models/test_model_catalogue.cpp QTCORE LIBS murmela_models)
# What each model manager downloads, taken from the catalogue.
murmela_test(test_model_sources models/test_model_sources.cpp LIBS murmela_engines murmela_llm)
