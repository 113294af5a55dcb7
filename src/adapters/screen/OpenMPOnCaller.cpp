#include "adapters/screen/OpenMPOnCaller.hpp"

#include <dlfcn.h>

// The entry points GCC's OpenMP lowering calls (and libtesseract imports).
// Defined in the program, they are found before libgomp's.
extern "C" {
void GOMP_parallel(void (*fn)(void*), void* data, unsigned numThreads, unsigned flags);
void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned numThreads, unsigned count, unsigned flags);
unsigned GOMP_sections_start(unsigned count);
unsigned GOMP_sections_next();
void GOMP_sections_end();
void GOMP_sections_end_nowait();
bool GOMP_sections_end_cancel();
}

namespace {

// The sections construct this thread is running: the next section to hand
// out and how many there are. Saved and restored around a nested one.
struct Sections {
    unsigned next = 0;
    unsigned count = 0;
};
thread_local Sections sections;

unsigned nextSection() { return sections.next <= sections.count ? sections.next++ : 0; }

} // namespace

extern "C" {

// A team of one: the calling thread runs the region's body once; the
// body's work-sharing loops see one thread (omp_get_num_threads() is 1
// outside a team) and take every iteration.
void GOMP_parallel(void (*fn)(void*), void* data, unsigned /*numThreads*/, unsigned /*flags*/) { fn(data); }

void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned /*numThreads*/, unsigned count,
                            unsigned /*flags*/) {
    const Sections outer = sections;
    sections = Sections{1, count};
    fn(data);
    sections = outer;
}

// A sections construct inside a region: the one thread takes every section
// in turn. (Sections constructs do not nest without a region between them,
// so the state of the innermost one is all there is.)
unsigned GOMP_sections_start(unsigned count) {
    sections = Sections{1, count};
    return nextSection();
}

unsigned GOMP_sections_next() { return nextSection(); }

void GOMP_sections_end() {}
void GOMP_sections_end_nowait() {}
bool GOMP_sections_end_cancel() { return false; }

} // extern "C"

namespace nimbra::OpenMPOnCaller {

bool inEffect() noexcept {
    return dlsym(RTLD_DEFAULT, "GOMP_parallel") == reinterpret_cast<void*>(&GOMP_parallel);
}

} // namespace nimbra::OpenMPOnCaller
