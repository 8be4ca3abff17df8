#pragma once

// Whether the on-device platform speech engine can serve dictation.
bool platformSpeechAvailable();
