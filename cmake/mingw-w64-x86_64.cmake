# Cross-compiles a 64-bit Windows executable on Debian with MinGW-w64
# (package g++-mingw-w64-x86-64-posix: the POSIX thread model, which std::thread needs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

# Libraries and headers come from the MinGW sysroot only, never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime, libgcc and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Standalone Asio is header-only and platform-neutral, but the host installs it
# straight into /usr/include, whose glibc headers must not reach a Windows
# build. Link just Asio's headers into a directory of their own.
if(NOT CMAKE_IN_TRY_COMPILE)
    set(_asio_stage ${CMAKE_BINARY_DIR}/asio-include)
    foreach(_asio_entry asio.hpp asio)
        if(NOT EXISTS /usr/include/${_asio_entry})
            message(FATAL_ERROR "/usr/include/${_asio_entry} is missing: install libasio-dev")
        endif()
        if(NOT EXISTS ${_asio_stage}/${_asio_entry})
            file(MAKE_DIRECTORY ${_asio_stage})
            file(CREATE_LINK /usr/include/${_asio_entry} ${_asio_stage}/${_asio_entry} SYMBOLIC)
        endif()
    endforeach()
    set(ASIO_INCLUDE_DIR ${_asio_stage} CACHE PATH "Directory holding asio.hpp")
endif()
