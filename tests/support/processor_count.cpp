// Preloaded into the forwarder by tests: sched_getaffinity(2) reports as many
// usable processors as MIRVANE_TEST_PROCESSORS says (1 to 64), so a test
// runs the forwarder with as many loops as a machine of that size would give
// it, whatever this machine has.
#include <dlfcn.h>
#include <sched.h>

#include <cstdlib>

namespace {

using AffinityCall = int (*)(pid_t, size_t, cpu_set_t*);

int wantedProcessors() {
    const char* said = std::getenv("MIRVANE_TEST_PROCESSORS");
    const int wanted = said != nullptr ? std::atoi(said) : 0;
    return wanted >= 1 && wanted <= 64 ? wanted : 0;
}

}  // namespace

extern "C" int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
    static const auto real =
        reinterpret_cast<AffinityCall>(::dlsym(RTLD_NEXT, "sched_getaffinity"));
    const int result = real(pid, size, set);
    const int wanted = wantedProcessors();
    if (result != 0 || wanted == 0 || size < CPU_ALLOC_SIZE(wanted)) return result;
    CPU_ZERO_S(size, set);
    for (int processor = 0; processor < wanted; ++processor) CPU_SET_S(processor, size, set);
    return 0;
}
