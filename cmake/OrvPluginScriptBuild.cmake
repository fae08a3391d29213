# orvplugin_script_build_args(<var>): appends to <var> the arguments that a
# script run by `cmake -P` needs to configure and build a project against
# this tree the way the tree itself is built: the tree, the compiler, the
# build type and the generator, and when cross-compiling the toolchain file
# and the emulator. A command line cannot carry a list, so the emulator's
# words travel joined by '|'.
function(orvplugin_script_build_args var)
    set(args
        -DBUILD_DIR=${PROJECT_BINARY_DIR}
        -DCXX=${CMAKE_CXX_COMPILER}
        -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
        "-DGENERATOR=${CMAKE_GENERATOR}")
    if(CMAKE_CROSSCOMPILING)
        string(REPLACE ";" "|" emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
        list(APPEND args -DTOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} "-DEMULATOR=${emulator}")
    endif()
    set(${var} ${${var}} ${args} PARENT_SCOPE)
endfunction()
