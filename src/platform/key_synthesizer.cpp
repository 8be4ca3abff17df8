#include "platform/key_synthesizer.h"

// Here rather than with one facility: the X11 (XTest) synthesiser and the
// desktop portal's remote-desktop keys both implement the interface.
KeySynthesizer::~KeySynthesizer() = default;
