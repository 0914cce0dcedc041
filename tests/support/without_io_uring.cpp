// Runs a program on a system that refuses io_uring, as a container's seccomp
// profile, kernel.io_uring_disabled or a kernel built without it does: every
// io_uring_setup call fails with the error named.
//
//   without_io_uring ENOSYS|EPERM PROGRAM [ARG ...]
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Installs the filter for this process and everything it executes.
bool refuseRings(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "ENOSYS") != 0 && std::strcmp(argv[1], "EPERM") != 0)) {
        std::fprintf(stderr, "usage: without_io_uring ENOSYS|EPERM PROGRAM [ARG ...]\n");
        return 2;
    }
    const int error = std::strcmp(argv[1], "EPERM") == 0 ? EPERM : ENOSYS;
    if (!refuseRings(error)) {
        std::perror("without_io_uring: seccomp");
        return 3;
    }
    // The refusal is in force before the program runs.
    if (::syscall(__NR_io_uring_setup, 8, nullptr) != -1 || errno != error) {
        std::fprintf(stderr, "without_io_uring: io_uring_setup was not refused\n");
        return 3;
    }
    ::execv(argv[2], argv + 2);
    std::perror("without_io_uring: exec");
    return 127;
}
