#pragma once

// The rewrite tone record belongs to the tones' owner, the profiles library
// (with its built-in tables, its JSON form and the registry of the user's
// tones); the text processing takes it from there.
#include "profiles/rewrite_tone.h"
