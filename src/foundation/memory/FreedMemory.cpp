#include "foundation/memory/FreedMemory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nimbra::memory {

void returnFreedMemory() noexcept {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

} // namespace nimbra::memory
