# Inverse text normalisation: the number readers, the English and French
# rules and the normaliser frame.
murmela_test(test_itn_parsers itn/test_itn_parsers.cpp QTCORE LIBS MurmelaITN)



murmela_test(test_itn_english itn/test_itn_english.cpp QTCORE LIBS MurmelaITN)
murmela_test(test_itn_french itn/test_itn_french.cpp QTCORE LIBS MurmelaITN)
murmela_test(test_itn_frame itn/test_itn_frame.cpp QTCORE LIBS MurmelaITN)
