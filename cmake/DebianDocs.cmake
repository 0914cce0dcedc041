# The documents a Debian binary package carries beside the program, built into
# ${PROJECT_BINARY_DIR}/packaging and installed with it: the copyright file in
# Debian's machine-readable format made from LICENSE, the compressed
# changelog, and the manual pages in English and Simplified Chinese.

find_program(MIRVANE_PERL perl REQUIRED)
find_program(MIRVANE_GZIP gzip REQUIRED)
set(MIRVANE_DOCS_DIR ${PROJECT_BINARY_DIR}/packaging)

# Writes the copyright file: its holder and licence text are LICENSE's, the
# text indented by one blank with "." for empty lines, as the format wants.
function(mirvane_debian_copyright)
    set(license_file ${PROJECT_SOURCE_DIR}/LICENSE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${license_file})
    file(READ ${license_file} license)
    if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
        message(FATAL_ERROR "LICENSE: expected a 'Copyright (c) ...' line, an empty line and the licence text")
    endif()
    set(MIRVANE_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
    set(text "${CMAKE_MATCH_2}")
    string(REPLACE "\n\n" "\n.\n" text "${text}")
    string(REPLACE "\n" "\n " text "${text}")
    set(MIRVANE_LICENSE_TEXT " ${text}")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${MIRVANE_DOCS_DIR}/copyright @ONLY)
endfunction()

# Stops the configuration when the changelog's latest entry is not for the
# project's version: the package would otherwise describe another release.
function(mirvane_check_changelog_version)
    set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
    file(STRINGS ${changelog} head LIMIT_COUNT 1)
    if(NOT head MATCHES "^mirvane \\(([^)]+)\\) ")
        message(FATAL_ERROR "packaging/changelog: the first line is not 'mirvane (VERSION) ...': ${head}")
    endif()
    if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
        message(FATAL_ERROR "packaging/changelog's latest entry is for ${CMAKE_MATCH_1}, the project "
                            "is version ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} at its top")
    endif()
endfunction()

# Adds the build step that renders one manual page source into its page,
# compressed without a name or time stamp so that it builds the same every time.
function(mirvane_manual_page source page)
    set(output ${MIRVANE_DOCS_DIR}/${page})
    get_filename_component(directory ${output} DIRECTORY)
    add_custom_command(
        OUTPUT ${output}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
        COMMAND ${MIRVANE_PERL} ${PROJECT_SOURCE_DIR}/man/render-manpage.pl ${PROJECT_VERSION}
                ${PROJECT_SOURCE_DIR}/${source} ${output}
        COMMAND ${MIRVANE_GZIP} -9nf ${output}
        DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_SOURCE_DIR}/man/render-manpage.pl
        COMMENT "Rendering manual page ${page}"
        VERBATIM)
    set_property(GLOBAL APPEND PROPERTY MIRVANE_DOC_OUTPUTS ${output}.gz)
endfunction()

mirvane_debian_copyright()
mirvane_check_changelog_version()
add_custom_command(
    OUTPUT ${MIRVANE_DOCS_DIR}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${MIRVANE_DOCS_DIR}/changelog
    COMMAND ${MIRVANE_GZIP} -9nf ${MIRVANE_DOCS_DIR}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
mirvane_manual_page(man/mirvane.1.in man/man1/mirvane.1)
mirvane_manual_page(man/mirvane.zh_CN.1.in man/zh_CN/man1/mirvane.1)
get_property(mirvane_doc_outputs GLOBAL PROPERTY MIRVANE_DOC_OUTPUTS)
add_custom_target(mirvane_docs ALL DEPENDS ${MIRVANE_DOCS_DIR}/changelog.gz ${mirvane_doc_outputs})

install(FILES ${MIRVANE_DOCS_DIR}/copyright ${MIRVANE_DOCS_DIR}/changelog.gz DESTINATION share/doc/mirvane)
install(FILES ${MIRVANE_DOCS_DIR}/man/man1/mirvane.1.gz DESTINATION share/man/man1)
install(FILES ${MIRVANE_DOCS_DIR}/man/zh_CN/man1/mirvane.1.gz DESTINATION share/man/zh_CN/man1)
