#pragma once

// The two permissions dictation needs, as this system grants them:
// - microphone: a sound server answers (PulseAudio or PipeWire's pulse
//   server); it has no per-application consent of its own;
// - accessibility ("trusted"): an X11 session with the XTest extension, which
//   pasting by synthesised keystrokes needs.
namespace Permissions {

bool microphoneAuthorized();
bool accessibilityTrusted();

}  // namespace Permissions

// Whether this machine's processor is one the program is built for. The
// start-up warning for unsupported processors keeps its window and once-only
// logic; on Linux every architecture the program builds for is supported.
namespace Hardware {

bool isSupportedArchitecture();

}  // namespace Hardware
