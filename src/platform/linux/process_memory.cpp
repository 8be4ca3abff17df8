// The process's memory from /proc/self/status (VmRSS, VmHWM; the peak reset
// through /proc/self/clear_refs), glibc's malloc_trim, which gives back the
// free pages inside every arena, and its mapping threshold (mallopt).

#include "platform/process_memory.h"

#include <cstdio>
#include <cstring>

#include <malloc.h>

namespace process_memory {

namespace {

std::size_t statusKilobytes(const char* field) {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return 0;
    const std::size_t length = std::strlen(field);
    char line[256];
    std::size_t kilobytes = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            unsigned long long value = 0;
            if (std::sscanf(line + length + 1, "%llu", &value) == 1) kilobytes = std::size_t(value);
            break;
        }
    }
    std::fclose(status);
    return kilobytes;
}

}  // namespace

std::size_t residentBytes() { return statusKilobytes("VmRSS") * 1024; }

std::size_t peakResidentBytes() { return statusKilobytes("VmHWM") * 1024; }

bool resetPeakResident() {
    std::FILE* refs = std::fopen("/proc/self/clear_refs", "we");
    if (!refs) return false;
    const bool written = std::fputs("5", refs) >= 0;
    return std::fclose(refs) == 0 && written;
}

void releaseFreeHeapMemory() { malloc_trim(0); }

// A fixed threshold also ends glibc's own raising of it: by default every
// freed mapped block lifts the threshold to its size, and blocks of that
// size come from the heap from then on, where the top of a thread's arena
// keeps them resident even through malloc_trim.
void keepLargeBuffersOutOfTheHeap() { mallopt(M_MMAP_THRESHOLD, int(kLargeBufferBytes)); }

}  // namespace process_memory
