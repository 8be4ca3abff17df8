#pragma once

#include <QObject>

#include <functional>

// The two permissions dictation needs, as this system grants them. Both
// answer at once on any thread, the main thread included: neither waits on
// the sound server or the X server.
namespace Permissions {

// Microphone: the sound server (PulseAudio, or PipeWire's pulse server) is
// reachable and lists at least one real input source (a monitor of an
// output is no microphone); the server has no per-application consent of
// its own. The answer is read from the state of the process's one
// sound-server connection, which follows the server: it turns true when a
// server with a microphone appears (or comes back, within about two
// seconds), and false when the server goes or its last real source is
// removed. It is false while the connection is still being made, so right
// after the start of the process it can be false for a few milliseconds.
bool microphoneAuthorized();

// Whether the sound server answers at all (whatever sources it lists): tells
// a missing server from a server without a microphone when
// microphoneAuthorized() is false. Read from the same connection state, at
// once; false while the first connection is still being made.
bool soundServerReachable();

// Calls `handler` with the new answer of microphoneAuthorized() on the
// thread of `receiver` (through its event loop) whenever that answer
// changes, until `receiver` is destroyed.
void observeMicrophone(QObject* receiver, std::function<void(bool)> handler);

// Accessibility ("trusted"): an X11 session whose server has the XTest
// extension, which pasting by synthesised keystrokes needs. Decided once per
// X display (the value of DISPLAY): the first call for a display opens a
// short connection to ask, every later call answers from memory. When no X
// server could be reached the answer is false and is asked again at most
// once a second. Always true in a Wayland session, which has no such grant
// (KeySynthesizer::create says there whether keys can be typed, and why not).
bool accessibilityTrusted();

}  // namespace Permissions

// Whether this machine's processor is one the program is built for. The
// start-up warning for unsupported processors keeps its window and once-only
// logic; on Linux every architecture the program builds for is supported.
namespace Hardware {

bool isSupportedArchitecture();

}  // namespace Hardware
