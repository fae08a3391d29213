# Run by cpack on the staged files (CPACK_PRE_BUILD_SCRIPTS), after CPack has
# stripped them: drops the compilers' ".comment" section from every ELF file,
# as Debian's own packages do. It names the compiler versions the objects
# were built with and nothing a program or the dynamic linker reads.
if(NOT CPACK_ORVPLUGIN_OBJCOPY)
    message(FATAL_ERROR "RemoveComments.cmake needs CPACK_ORVPLUGIN_OBJCOPY (objcopy for the packages' machine)")
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(IS_SYMLINK "${file}")
        continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    execute_process(COMMAND "${CPACK_ORVPLUGIN_OBJCOPY}" --remove-section=.comment "${file}"
        RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "objcopy could not remove the .comment section of ${file}: ${error}")
    endif()
endforeach()
