# Packs the Windows zip (cmake -P; see WindowsZip.cmake) so that the same
# inputs give the same bytes: every entry carries the time SOURCE_DATE_EPOCH
# (else the time of the source's last commit), fixed permissions, no owner or
# extra time fields (zip -X), in a fixed order, with DOS times taken in UTC.
#
# -DZIP=output.zip -DEXE=mirvane.exe -DSTRIP=x86_64-w64-mingw32-strip -DSOURCE_DIR=...

foreach(argument ZIP EXE STRIP SOURCE_DIR)
    if(NOT DEFINED ${argument})
        message(FATAL_ERROR "make-windows-zip.cmake: -D${argument}=... is missing")
    endif()
endforeach()
find_program(zip_program zip)
if(NOT zip_program)
    message(FATAL_ERROR "zip is not installed (Debian package zip)")
endif()

# The release time: SOURCE_DATE_EPOCH, else the last commit's, else now.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
    execute_process(COMMAND git -C ${SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_result ERROR_QUIET)
    if(NOT git_result EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
        string(TIMESTAMP epoch "%s" UTC)
    endif()
endif()

set(stage ${ZIP}.staging)
file(REMOVE_RECURSE ${stage})
file(REMOVE ${ZIP})
file(MAKE_DIRECTORY ${stage})

# strip stamps the PE header with SOURCE_DATE_EPOCH when it is set.
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
                        ${STRIP} --strip-all -o ${stage}/mirvane.exe ${EXE}
                COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${SOURCE_DIR}/README.md ${stage}/README.md)
file(COPY_FILE ${SOURCE_DIR}/README.zh-CN.md ${stage}/README.zh-CN.md)
file(COPY_FILE ${SOURCE_DIR}/LICENSE ${stage}/LICENSE)
file(COPY_FILE ${SOURCE_DIR}/packaging/transfer_config.example.txt
     ${stage}/transfer_config.example.txt)

set(entries mirvane.exe README.md README.zh-CN.md LICENSE transfer_config.example.txt)
set(text_entries ${entries})
list(REMOVE_ITEM text_entries mirvane.exe)
list(TRANSFORM text_entries PREPEND ${stage}/ OUTPUT_VARIABLE text_files)
file(CHMOD ${text_files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD ${stage}/mirvane.exe PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND touch --no-dereference -d @${epoch} ${entries}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${zip_program} -X -D -9 -q ${ZIP} ${entries}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage})
