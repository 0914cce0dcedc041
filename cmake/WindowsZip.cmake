# The Windows download, built by the target windows_zip:
# mirvane-<version>-windows-x86_64.zip in the build directory, holding the
# stripped program, both guides, the licence and an example configuration
# under a name the program never reads (it writes its own transfer_config.txt
# on the first start).

set(MIRVANE_WINDOWS_ZIP ${PROJECT_BINARY_DIR}/mirvane-${PROJECT_VERSION}-windows-x86_64.zip)
set(mirvane_zip_inputs
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/README.zh-CN.md
    ${PROJECT_SOURCE_DIR}/LICENSE
    ${PROJECT_SOURCE_DIR}/packaging/transfer_config.example.txt)

# The link stamps no time into the program; the copy in the archive gets the
# release's time from the strip step, so the same sources give the same bytes.
target_link_options(mirvane PRIVATE LINKER:--no-insert-timestamp)

add_custom_command(
    OUTPUT ${MIRVANE_WINDOWS_ZIP}
    COMMAND ${CMAKE_COMMAND} -DZIP=${MIRVANE_WINDOWS_ZIP} -DEXE=$<TARGET_FILE:mirvane>
            -DSTRIP=${CMAKE_STRIP} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -P ${CMAKE_CURRENT_LIST_DIR}/make-windows-zip.cmake
    DEPENDS mirvane $<TARGET_FILE:mirvane> ${mirvane_zip_inputs}
            ${CMAKE_CURRENT_LIST_DIR}/make-windows-zip.cmake
    COMMENT "Packing ${MIRVANE_WINDOWS_ZIP}"
    VERBATIM)
add_custom_target(windows_zip DEPENDS ${MIRVANE_WINDOWS_ZIP})
