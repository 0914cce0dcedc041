# Fails when a file under SOURCE_DIR includes a project header from a higher
# layer. Layers from the top: main.cpp, app/, forwarding/, config/, platform/;
# a file may include its own layer and those below it.
#
# Inside forwarding/ the folders have directions of their own: service/ chooses
# and starts an engine; each engine (ring/, readiness/, portable/) stands
# alone beside the others; all of them build on shared/ (the relay's rules,
# buffers, the engine interface), which builds on net/ (socket seams). Above
# forwarding/, only service/ is seen.
# Usage: cmake -DSOURCE_DIR=<src> -P check_includes.cmake
cmake_policy(SET CMP0057 NEW)
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
set(layers main app forwarding config platform)

# What each folder of forwarding/ may include from forwarding/.
set(forwarding_service service ring readiness portable shared net)
set(forwarding_ring ring shared net)
set(forwarding_readiness readiness shared net)
set(forwarding_portable portable shared net)
set(forwarding_shared shared net)
set(forwarding_net net)
set(forwarding_outside service)

# The rank of the layer a path (relative to SOURCE_DIR) belongs to; -1 when none.
function(layer_rank path out)
    string(REGEX MATCH "^[a-z]+" top "${path}")
    if(path STREQUAL "main.cpp")
        set(top main)
    endif()
    list(FIND layers "${top}" rank)
    set(${out} ${rank} PARENT_SCOPE)
endfunction()

# The folder of forwarding/ a path lies in, "outside" for paths elsewhere and
# "none" for a file directly in forwarding/ or in a folder not listed above.
function(forwarding_folder path out)
    if(NOT path MATCHES "^forwarding/")
        set(${out} outside PARENT_SCOPE)
        return()
    endif()
    string(REGEX MATCH "^forwarding/([a-z]+)/" matched "${path}")
    set(folder "${CMAKE_MATCH_1}")
    if(NOT matched OR NOT DEFINED forwarding_${folder})
        set(folder none)
    endif()
    set(${out} ${folder} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
set(violations "")
set(checked 0)
foreach(source IN LISTS sources)
    layer_rank("${source}" own)
    forwarding_folder("${source}" ownFolder)
    if(own LESS 0 OR ownFolder STREQUAL "none")
        string(APPEND violations "\n  ${source}: not in any layer")
        continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
        layer_rank("${header}" theirs)
        math(EXPR checked "${checked} + 1")
        if(theirs LESS 0 OR theirs LESS own)
            string(APPEND violations "\n  ${source} includes ${header}")
            continue()
        endif()
        forwarding_folder("${header}" theirFolder)
        if(NOT theirFolder STREQUAL "outside" AND NOT theirFolder IN_LIST forwarding_${ownFolder})
            string(APPEND violations "\n  ${source} includes ${header}")
        endif()
    endforeach()
endforeach()
if(violations)
    message(FATAL_ERROR "includes that point up or out of the layers:${violations}")
endif()
message(STATUS "${checked} project includes in ${SOURCE_DIR} all point down or sideways")
