# Writes the runtime package's symbols file from the built libraries and
# checks them against the list in the tree: a listed export that a library
# no longer has (removed, or a C++ function whose signature changed) fails.
#
# cmake -DGENSYMBOLS=<dpkg-gensymbols> -DTEMPLATE=<listed symbols> -DOUTPUT=<symbols file>
#       -DPACKAGE=<name> -DVERSION=<version> -DARCH=<Debian architecture>
#       -DLIBRARIES=<library|library...> -P RuntimeSymbols.cmake
foreach(required GENSYMBOLS TEMPLATE OUTPUT PACKAGE VERSION ARCH LIBRARIES)
    if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
        message(FATAL_ERROR "RuntimeSymbols.cmake needs -D${required}=...")
    endif()
endforeach()

string(REPLACE "|" ";" libraries "${LIBRARIES}")
set(library_args "")
foreach(library IN LISTS libraries)
    list(APPEND library_args "-e${library}")
endforeach()

# gensymbols <version> <output>: -c1 fails on a lost symbol.
function(gensymbols version output)
    execute_process(COMMAND "${GENSYMBOLS}" -p${PACKAGE} -v${version} -a${ARCH} -I${TEMPLATE} -O${output} -c1
        ${library_args}
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "The libraries lost exports that ${TEMPLATE} lists (a removed export, or a C++ "
            "function whose signature changed, breaks every program built against them):\n${out}${error}")
    endif()
    set(gensymbols_output "${out}" PARENT_SCOPE)
endfunction()

# dpkg-gensymbols lets a symbol go unnoticed when the version being built is
# the one that brought it, so the check runs as for a later version: every
# listed export must be there. The file for the package is then written for
# the version itself.
gensymbols("${VERSION}+check" "${OUTPUT}.check")
file(REMOVE "${OUTPUT}.check")
gensymbols("${VERSION}" "${OUTPUT}")
if(gensymbols_output MATCHES "\n\\+ ")
    message(STATUS "New exports, not yet in ${TEMPLATE} (add them with the version that brings them):\n${gensymbols_output}")
endif()
