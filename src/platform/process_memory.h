#pragma once

#include <cstddef>

// The program's own memory as the system counts it, and the hand-back of
// what its heap holds free. After a long piece of work (a dictation of
// minutes) the heap keeps the pages its large temporary buffers used;
// releaseFreeHeapMemory() returns them, so that the resident size comes back
// near where it was before the work.
//
// Any thread; releaseFreeHeapMemory() blocks for as long as the heap takes
// to walk its free lists (milliseconds), so it runs off the main thread.
namespace process_memory {

// The resident set size in bytes; 0 when the system does not tell.
std::size_t residentBytes();
// The highest resident set size since the start or since resetPeakResident(); 0 when unknown.
std::size_t peakResidentBytes();
// Starts a new peak from the present size; false when the system refuses.
bool resetPeakResident();
// Returns the free pages of every heap arena to the system (glibc's
// malloc_trim(0)). The sizes above come from "/proc/self/status" (VmRSS,
// VmHWM); the peak is reset through "/proc/self/clear_refs".
void releaseFreeHeapMemory();
// Keeps buffers of kLargeBufferBytes and more out of the heap: each gets
// pages of its own that go back to the system the moment it is freed (a
// recording's samples, a long transcription's temporary buffers), instead
// of joining a heap that keeps them. Once, at the start of the program,
// before its threads run. The threshold is fixed (glibc would otherwise raise
// it after the first large free), so a long recording's buffers never stay
// at the top of a thread's arena, where malloc_trim cannot reach them.
inline constexpr std::size_t kLargeBufferBytes = std::size_t(4) << 20;
void keepLargeBuffersOutOfTheHeap();

}  // namespace process_memory
