# The layers are kept by the include path: no folder sees the whole source tree.
# Each library gets an include folder of its own under the build folder, holding
# only a link to its own source folder, and hands it on (PUBLIC) to whatever
# links it; so a file sees the headers of its library and of the libraries it
# links, and an include from a library above fails to compile.

# The build runs this file as a script as well (see vm_check_includes).
if(CMAKE_SCRIPT_MODE_FILE)
    cmake_policy(VERSION 3.25)
endif()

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
    _vm_reached_links(${target} reached)
    foreach(bad IN LISTS F_FORBIDDEN)
        set(badName "${bad}")
        if(TARGET "${bad}")
            get_target_property(badAliased "${bad}" ALIASED_TARGET)
            if(badAliased)
                set(badName "${badAliased}")
            endif()
        endif()
        if(badName IN_LIST reached)
            message(FATAL_ERROR "Layers: ${target} must not link ${bad} (reached through its links); "
                "move the code that needs ${bad} into a library above ${target}")
        endif()
    endforeach()
endfunction()

# vm_check_layers(ORDER <step>... WIDGET_FREE <lib>...)
#   Keeps the whole order of the libraries, at configure time. Each step of
#   ORDER names a library, or several joined by "|" that stand side by side;
#   the library <x>_widgets, when there is one, stands with <x> and may link it.
#   A library may link (directly or through what it links) only libraries of
#   the steps before its own. The WIDGET_FREE ones link no Qt Widgets and no
#   *_widgets library, and their sources include no widget header. Every
#   library's includes stay inside the source root's folders (see
#   vm_check_includes). Call it once every library is defined.
#   It writes what scripts/check-layers.sh needs to check the build against the
#   same order to layers/build.txt: each library's step, whether it is widget
#   free, its file and its sources, and where Qt's headers and libraries lie.
function(vm_check_layers)
    cmake_parse_arguments(C "" "" "ORDER;WIDGET_FREE" ${ARGN})
    set(libs "")
    set(rank 0)
    foreach(step IN LISTS C_ORDER)
        string(REPLACE "|" ";" members "${step}")
        foreach(lib IN LISTS members)
            set(rank_${lib} ${rank})
            set(step_${lib} "${step}")
            list(APPEND libs ${lib})
            if(TARGET ${lib}_widgets)
                set(rank_${lib}_widgets ${rank})
                set(step_${lib}_widgets "${step}")
                set(plain_${lib}_widgets ${lib})
                list(APPEND libs ${lib}_widgets)
            endif()
        endforeach()
        math(EXPR rank "${rank} + 1")
    endforeach()
    get_target_property(qtIncludes Qt6::Core INTERFACE_INCLUDE_DIRECTORIES)
    list(FILTER qtIncludes INCLUDE REGEX "/QtCore$")
    list(GET qtIncludes 0 qtCoreIncludes)
    get_filename_component(qtHeaders "${qtCoreIncludes}" DIRECTORY)
    set(record "root\t${PROJECT_SOURCE_DIR}\nqt\t${qtHeaders}\t$<TARGET_FILE_DIR:Qt6::Core>\n")
    foreach(lib IN LISTS libs)
        if(NOT TARGET ${lib})
            continue()
        endif()
        set(widgetFree OFF)
        if(lib IN_LIST C_WIDGET_FREE)
            set(widgetFree ON)
        endif()
        get_target_property(type ${lib} TYPE)
        get_target_property(srcDir ${lib} SOURCE_DIR)
        set(file "-")
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            set(file "$<TARGET_FILE:${lib}>")
        endif()
        string(APPEND record "library\t${lib}\t${rank_${lib}}\t$<BOOL:${widgetFree}>\t${type}\t${file}\n")
        get_target_property(sources ${lib} SOURCES)
        foreach(s IN LISTS sources)
            if(NOT IS_ABSOLUTE "${s}")
                set(s "${srcDir}/${s}")
            endif()
            string(APPEND record "source\t${lib}\t${s}\n")
        endforeach()
        _vm_reached_links(${lib} reached)
        foreach(other IN LISTS reached)
            if(NOT DEFINED rank_${other} OR other STREQUAL lib)
                continue()
            endif()
            if(widgetFree AND other MATCHES "_widgets$")
                message(FATAL_ERROR "Layers: ${lib} must not link ${other}: "
                    "the libraries below presentation load no widgets; "
                    "move the code that needs it into presentation or a *_widgets library")
            endif()
            if(other STREQUAL "${plain_${lib}}")
                continue()
            endif()
            if(rank_${other} EQUAL rank_${lib})
                string(REPLACE "|" ", " side "${step_${lib}}")
                message(FATAL_ERROR "Layers: ${lib} must not link ${other}: ${side} stand side by side; "
                    "move what they share into a library before them")
            elseif(rank_${other} GREATER rank_${lib})
                message(FATAL_ERROR "Layers: ${lib} must not link ${other}, which comes after it in the order; "
                    "move what ${lib} needs down into ${lib} or a library before it")
            endif()
        endforeach()
        if(widgetFree)
            vm_forbid_links(${lib} FORBIDDEN Qt6::Widgets)
        endif()
        vm_check_includes(${lib} ${widgetFree})
    endforeach()
    file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/layers/build.txt" CONTENT "${record}")
endfunction()

# _vm_reached_links(<target> <out>): every target <target> links, directly or
# through the link interface of what it links (a static library's private
# links included).
function(_vm_reached_links target out)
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
        get_target_property(next "${lib}" INTERFACE_LINK_LIBRARIES)
        if(next)
            list(APPEND pending ${next})
        endif()
    endwhile()
    set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# vm_check_includes(<target> <widget-free>)
#   Refuses an include that climbs out of its folder ("../device/X.h": every
#   include names its folder from the source root) and, in a widget-free
#   library, a widget header (Qt Widgets, Print Support, WebEngine Widgets, a
#   form's ui_X.h) or a form. Checked now and again whenever a source changes.
function(vm_check_includes target widgetFree)
    get_target_property(sources ${target} SOURCES)
    get_target_property(srcDir ${target} SOURCE_DIR)
    set(files "")
    foreach(s IN LISTS sources)
        if(NOT s MATCHES "\\.(c|cpp|h|ui)$")
            continue()
        endif()
        if(NOT IS_ABSOLUTE "${s}")
            set(s "${srcDir}/${s}")
        endif()
        # Generated sources (resources, forms) are not written yet, and not ours.
        string(FIND "${s}" "${PROJECT_BINARY_DIR}/" inBuild)
        if(inBuild EQUAL 0 OR NOT EXISTS "${s}")
            continue()
        endif()
        list(APPEND files "${s}")
    endforeach()
    _vm_widget_headers(headers)
    vm_scan_includes(${target} ${widgetFree} "${headers}" ${files})
    set(stamp "${PROJECT_BINARY_DIR}/layers/${target}.includes-checked")
    string(REPLACE ";" "|" fileArg "${files}")
    add_custom_command(OUTPUT "${stamp}"
        COMMAND ${CMAKE_COMMAND} -DVM_SCAN_TARGET=${target} -DVM_SCAN_WIDGET_FREE=${widgetFree}
            -DVM_SCAN_HEADERS=${headers} -DVM_SCAN_FILES=${fileArg} -P "${VM_LAYERS_FILE}"
        COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
        DEPENDS ${files} "${VM_LAYERS_FILE}" "${headers}"
        COMMENT "Checking the includes of ${target}"
        VERBATIM)
    add_custom_target(${target}_includes DEPENDS "${stamp}")
    add_dependencies(${target} ${target}_includes)
endfunction()

# _vm_widget_headers(<out>): a file listing every header of the Qt modules
# that bring widgets, each as "X" and as "Module/X".
function(_vm_widget_headers out)
    set(file "${PROJECT_BINARY_DIR}/layers/widget-headers.txt")
    get_property(done GLOBAL PROPERTY VM_WIDGET_HEADERS_WRITTEN)
    if(NOT done)
        set(names "")
        foreach(module IN ITEMS Widgets PrintSupport WebEngineWidgets)
            if(NOT TARGET Qt6::${module})
                continue()
            endif()
            get_target_property(dirs Qt6::${module} INTERFACE_INCLUDE_DIRECTORIES)
            foreach(dir IN LISTS dirs)
                if(dir MATCHES "/(Qt${module})$")
                    file(GLOB headers RELATIVE "${dir}" "${dir}/*")
                    foreach(h IN LISTS headers)
                        list(APPEND names "${h}" "Qt${module}/${h}")
                    endforeach()
                    list(APPEND names "Qt${module}")
                endif()
            endforeach()
        endforeach()
        list(JOIN names "\n" text)
        file(CONFIGURE OUTPUT "${file}" CONTENT "${text}\n" @ONLY)
        set_property(GLOBAL PROPERTY VM_WIDGET_HEADERS_WRITTEN ON)
    endif()
    set(${out} "${file}" PARENT_SCOPE)
endfunction()

# vm_scan_includes(<target> <widget-free> <widget-headers-file> <file>...)
function(vm_scan_includes target widgetFree headersFile)
    set(widgetHeaders "")
    if(widgetFree)
        file(STRINGS "${headersFile}" widgetHeaders)
    endif()
    foreach(f IN LISTS ARGN)
        if(widgetFree AND f MATCHES "\\.ui$")
            message(FATAL_ERROR "Layers: ${target} must not hold the form ${f}: "
                "the libraries below presentation load no widgets; "
                "move the form into presentation or a *_widgets library")
        endif()
        file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include")
        foreach(line IN LISTS lines)
            if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
                continue()
            endif()
            set(h "${CMAKE_MATCH_1}")
            if(h MATCHES "(^|/)\\.\\.(/|$)")
                message(FATAL_ERROR "Layers: ${f} includes \"${h}\", which climbs out of its folder; "
                    "name the header with its folder from the source root")
            endif()
            if(widgetFree AND (h IN_LIST widgetHeaders OR h MATCHES "(^|/)ui_[^/]*\\.h$"))
                message(FATAL_ERROR "Layers: ${f} includes the widget header <${h}>: "
                    "${target} is below presentation and loads no widgets; "
                    "move the code that needs it into presentation or a *_widgets library")
            endif()
        endforeach()
    endforeach()
endfunction()

set(VM_LAYERS_FILE "${CMAKE_CURRENT_LIST_FILE}")

# Run as a script (cmake -P) by the build, to check one library's includes again.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VM_SCAN_TARGET)
    string(REPLACE "|" ";" files "${VM_SCAN_FILES}")
    vm_scan_includes(${VM_SCAN_TARGET} ${VM_SCAN_WIDGET_FREE} "${VM_SCAN_HEADERS}" ${files})
endif()
