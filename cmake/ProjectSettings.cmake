# Settings shared by every library, test and benchmark of the project.
add_library(vm_settings INTERFACE)
target_compile_features(vm_settings INTERFACE cxx_std_17)
target_compile_options(vm_settings INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(vm_settings INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_URL_CAST_FROM_STRING
    QT_DISABLE_DEPRECATED_BEFORE=0x060400)

if(SANITIZE)
    set(_vm_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_compile_options(vm_settings INTERFACE ${_vm_san})
    target_link_options(vm_settings INTERFACE ${_vm_san})
    # The checks debug builds make (a connection used only by its own thread),
    # in the build CI runs with sanitizers, which is not a debug build.
    target_compile_definitions(vm_settings INTERFACE VM_THREAD_CHECKS)
endif()

# Debug sections compressed: the same information in a third of the disk.
target_compile_options(vm_settings INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-gz>)
target_link_options(vm_settings INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-gz>)

# Every library linked is loaded, even one whose functions nobody calls: the
# resource library registers its files when it is loaded, and is reached only
# through the resource system.
target_link_options(vm_settings INTERFACE "LINKER:--no-as-needed")

# A shared library links with no undefined symbol: a call into a library that
# it does not link fails here, as it would in the static build.
target_link_options(vm_settings INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:-z,defs>)
