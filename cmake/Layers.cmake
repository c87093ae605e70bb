# The layers are kept by the include path: no folder sees the whole source tree.
# Each library gets an include folder of its own under the build folder, holding
# only a link to its own source folder, and hands it on (PUBLIC) to whatever
# links it; so a file sees the headers of its library and of the libraries it
# links, and an include from a library above fails to compile.

# vm_layer(<target> <folder> [OWN_HEADERS])
#   Gives <target>, and what links it, "<folder>/..." includes. With OWN_HEADERS
#   only the headers among the target's own sources are seen: two libraries
#   built from one folder each hand on just their own.
function(vm_layer target folder)
    cmake_parse_arguments(L "OWN_HEADERS" "" "" ${ARGN})
    string(MAKE_C_IDENTIFIER "${folder}" id)
    set(root "${PROJECT_BINARY_DIR}/layers/${target}-${id}")
    file(REMOVE_RECURSE "${root}")
    if(L_OWN_HEADERS)
        get_target_property(sources ${target} SOURCES)
        set(L_HEADERS ${sources})
        list(FILTER L_HEADERS INCLUDE REGEX "\\.h$")
        file(MAKE_DIRECTORY "${root}/${folder}")
        foreach(h IN LISTS L_HEADERS)
            file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}/${h}" "${root}/${folder}/${h}" SYMBOLIC)
        endforeach()
    else()
        get_filename_component(parent "${root}/${folder}" DIRECTORY)
        file(MAKE_DIRECTORY "${parent}")
        file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE "${root}")
    else()
        target_include_directories(${target} PUBLIC "${root}")
    endif()
endfunction()

# vm_forbid_links(<target> FORBIDDEN <lib>...)
#   Fails the configuration when <target> links any of <lib>, directly or
#   through the link interface of what it links: a library kept free of
#   widgets stays so, and a header of the forbidden one is not on its path.
#   Call it once every library is defined.
function(vm_forbid_links target)
    cmake_parse_arguments(F "" "" "FORBIDDEN" ${ARGN})
    get_target_property(pending ${target} LINK_LIBRARIES)
    if(NOT pending)
        set(pending "")
    endif()
    set(seen "")
    while(pending)
        list(POP_FRONT pending lib)
        # The link-only wrapper of a static link still links; other generator
        # expressions are settings, not libraries.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
        if(lib MATCHES "^\\$<" OR NOT TARGET "${lib}")
            continue()
        endif()
        get_target_property(aliased "${lib}" ALIASED_TARGET)
        if(aliased)
            set(lib "${aliased}")
        endif()
        if(lib IN_LIST seen)
            continue()
        endif()
        list(APPEND seen "${lib}")
        foreach(bad IN LISTS F_FORBIDDEN)
            set(badName "${bad}")
            if(TARGET "${bad}")
                get_target_property(badAliased "${bad}" ALIASED_TARGET)
                if(badAliased)
                    set(badName "${badAliased}")
                endif()
            endif()
            if(lib STREQUAL badName)
                message(FATAL_ERROR "Layers: ${target} must not link ${bad} (reached through its links)")
            endif()
        endforeach()
        get_target_property(next "${lib}" INTERFACE_LINK_LIBRARIES)
        if(next)
            list(APPEND pending ${next})
        endif()
    endwhile()
endfunction()
