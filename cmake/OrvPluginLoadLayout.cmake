# How the three libraries meet the dynamic linker, which does most of a
# host's start-up work: the order in which an executable lists them, and how
# they are laid out in memory.

# For every symbol it binds the dynamic linker searches the process's objects
# in the executable's DT_NEEDED order, and nearly all of a start-up's searches
# are the C++ runtime's and the C library's own. An executable that links
# these libraries lists the runtime libraries first, so that those searches
# do not pass through our three libraries on the way, and every module's
# dependencies on them are found at the front of the loaded list. Only the
# order changes: our libraries load all four anyway.
target_link_options(qApi INTERFACE
    "$<$<AND:$<PLATFORM_ID:Linux>,$<LINK_LANGUAGE:CXX>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:LINKER:--push-state,--no-as-needed;-l:libstdc++.so.6;-l:libc.so.6;-l:libgcc_s.so.1;-l:libm.so.6;LINKER:--pop-state>")

# On x86-64 GNU ld gives a shared object four loadable segments (headers and
# read-only data apart from the code); the dynamic linker maps each, and the
# mappings and their page faults cost more wall time than the relocations.
# Two, code with read-only data and then the writable data, are what the
# aarch64 linkers and gold make by default; gold refuses the option, so a
# build that links with it does without. orvplugin_add_plugin does the same
# for every module.
include(CheckLinkerFlag)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    check_linker_flag(CXX "LINKER:-z,noseparate-code" ORVPLUGIN_LINKER_TAKES_NOSEPARATE_CODE)
endif()
if(ORVPLUGIN_LINKER_TAKES_NOSEPARATE_CODE AND NOT CMAKE_SHARED_LINKER_FLAGS MATCHES "-fuse-ld=gold")
    foreach(library qApi OrvApi OrvPlugin)
        target_link_options(${library} PRIVATE LINKER:-z,noseparate-code)
    endforeach()
endif()
