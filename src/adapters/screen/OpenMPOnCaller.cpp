#include "adapters/screen/OpenMPOnCaller.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstring>

// The entry points of GCC's OpenMP lowering that libtesseract imports.
// Defined in the program, they are found before libgomp's.
extern "C" {
void GOMP_parallel(void (*fn)(void*), void* data, unsigned numThreads, unsigned flags);
void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned numThreads, unsigned count, unsigned flags);
unsigned GOMP_sections_next();
void GOMP_sections_end_nowait();
}

namespace {

using Parallel = void (*)(void (*)(void*), void*, unsigned, unsigned);
using ParallelSections = void (*)(void (*)(void*), void*, unsigned, unsigned, unsigned);
using SectionsNext = unsigned (*)();
using SectionsEnd = void (*)();

// libgomp's own entry points, for every region that is not the engine's.
template <class F>
F runtime(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The address range of the engine library's code, found once.
struct CodeRange {
    std::uintptr_t begin = 0, end = 0;
    bool holds(const void* address) const {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        return at >= begin && at < end;
    }
};

const CodeRange& engineCode() {
    static const CodeRange range = [] {
        CodeRange found;
        dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* out) {
                if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libtesseract.so")) return 0;
                auto* r = static_cast<CodeRange*>(out);
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
                    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
                    const std::uintptr_t end = begin + segment.p_memsz;
                    if (r->begin == 0 || begin < r->begin) r->begin = begin;
                    if (end > r->end) r->end = end;
                }
                return 1;
            },
            &found);
        return found;
    }();
    return range;
}

// The sections construct the engine is running on this thread: the next
// section to hand out and how many there are; saved and restored around a
// nested one.
struct Sections {
    bool active = false;
    unsigned next = 0;
    unsigned count = 0;
};
thread_local Sections sections;
thread_local std::uint64_t regionsRunHere = 0;

} // namespace

extern "C" {

// A team of one: the calling thread runs the region's body once; the
// body's work-sharing loops see one thread (omp_get_num_threads() is 1
// outside a team) and take every iteration.
void GOMP_parallel(void (*fn)(void*), void* data, unsigned numThreads, unsigned flags) {
    if (!engineCode().holds(__builtin_return_address(0))) {
        static const Parallel parallel = runtime<Parallel>("GOMP_parallel");
        parallel(fn, data, numThreads, flags);
        return;
    }
    ++regionsRunHere;
    const Sections outer = sections;
    sections = Sections{};
    fn(data);
    sections = outer;
}

void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned numThreads, unsigned count, unsigned flags) {
    if (!engineCode().holds(__builtin_return_address(0))) {
        static const ParallelSections parallelSections = runtime<ParallelSections>("GOMP_parallel_sections");
        parallelSections(fn, data, numThreads, count, flags);
        return;
    }
    ++regionsRunHere;
    const Sections outer = sections;
    sections = Sections{true, 1, count};
    fn(data);
    sections = outer;
}

unsigned GOMP_sections_next() {
    if (!sections.active) {
        static const SectionsNext next = runtime<SectionsNext>("GOMP_sections_next");
        return next();
    }
    return sections.next <= sections.count ? sections.next++ : 0;
}

void GOMP_sections_end_nowait() {
    if (!sections.active) {
        static const SectionsEnd end = runtime<SectionsEnd>("GOMP_sections_end_nowait");
        end();
    }
}

} // extern "C"

namespace nimbra::OpenMPOnCaller {

bool inEffect() noexcept {
    return dlsym(RTLD_DEFAULT, "GOMP_parallel") == reinterpret_cast<void*>(&GOMP_parallel);
}

#if defined(NIMBRA_TESTING_SEAMS)
std::uint64_t regionsRunHereForTesting() noexcept { return regionsRunHere; }
#endif

} // namespace nimbra::OpenMPOnCaller
