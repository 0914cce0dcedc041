# Install layout beyond the binary, and the Debian package built from it with
# `cpack -G DEB` in a release build directory.

# The example systemd units (mirvane.service, and the template
# mirvane@.service, whose instances each run one forwarder in a state directory
# of their own) name the binary by its absolute path, which is only known at
# install time (`cmake --install --prefix`, or /usr inside the package), so the
# units are written then, with ExecStart and their documentation link pointing
# into that prefix.
function(mirvane_install_service_units)
    install(CODE "set(mirvane_unit_sources \"${PROJECT_SOURCE_DIR}/packaging\")
        set(mirvane_unit_staging \"${PROJECT_BINARY_DIR}/packaging\")")
    install(CODE [[
        # One staged copy per destination, so concurrent installs never share it.
        string(SHA1 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
        foreach(name mirvane.service mirvane@.service)
            set(staged "${mirvane_unit_staging}/${destination}/${name}")
            file(READ "${mirvane_unit_sources}/${name}" unit)
            string(REPLACE "=/usr/bin/mirvane\n" "=${CMAKE_INSTALL_PREFIX}/bin/mirvane\n" unit "${unit}")
            string(REPLACE "=file:///usr/share/doc/mirvane/" "=file://${CMAKE_INSTALL_PREFIX}/share/doc/mirvane/"
                   unit "${unit}")
            file(WRITE "${staged}" "${unit}")
            file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
                 FILES "${staged}")
        endforeach()
    ]])
endfunction()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    mirvane_install_service_units()
endif()
install(FILES README.md README.zh-CN.md DESTINATION share/doc/mirvane)

set(MIRVANE_PACKAGE_MAINTAINER "Mirvane maintainers <maintainers@mirvane.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME mirvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Mirvane")
set(CPACK_PACKAGE_CONTACT "${MIRVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP port forwarder with four configurable slots")
set(CPACK_PACKAGE_DESCRIPTION
    "Mirvane listens on up to four local TCP ports, on every local IPv4 and IPv6
address, and relays each connection to a fixed target address and port in both
directions, passing each side's end of stream on to the other. It is configured
by transfer_config.txt in its working directory, written from built-in settings
on the first start, and reports its start-up on the console in Simplified
Chinese. An example systemd unit runs it as an unprivileged dynamic user with
its configuration in /var/lib/mirvane; a template unit runs one forwarder per
instance, each with its own configuration in /var/lib/mirvane/INSTANCE.")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CPACK_GENERATOR DEB)
endif()

set(CPACK_STRIP_FILES ON)
# The install creates directories through mkdir, which applies the umask (077
# would ship directories only root may enter); they get mode 0755 before packing.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-directory-modes.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MIRVANE_PACKAGE_MAINTAINER}")
# The run-time dependencies are exactly the shared libraries the binary links
# (libc6, libstdc++6, libgcc-s1), with the versions its symbols need; without
# dpkg-shlibdeps (package dpkg-dev) the same list is given by hand.
find_program(MIRVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(MIRVANE_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
endif()

# After the maintainer is known: the copyright file names the upstream contact.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    include(${CMAKE_CURRENT_LIST_DIR}/DebianDocs.cmake)
elseif(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/WindowsZip.cmake)
endif()

include(CPack)
