#pragma once

#include <qcoro/qcorotask.h>

// Whether the engine that dictation would use now has its model on this
// machine, and whether the on-device platform speech engine can serve.
QCoro::Task<bool> isSelectedModelAvailable();
bool platformSpeechAvailable();
