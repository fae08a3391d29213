# What the scripts share that build a project outside this tree against an
# installed prefix (run with cmake -P; see tests/plugin-install and
# examples/plugin-project): the arguments they need, the prefix, running a
# step, and configuring the project the way the tree itself was built.
#
# Arguments: -DWORK_DIR= -DSOURCE_DIR= -DBINDIR= -DLIBDIR= -DCXX= -DBUILD_TYPE=
#            [-DBUILD_DIR=] [-DSANITIZE=] [-DGENERATOR=] [-DTOOLCHAIN_FILE=]
#            [-DEMULATOR=] [-DPREFIX=]; with PREFIX, a prefix already laid out
#            (the packages, unpacked) takes the place of installing BUILD_DIR.

# Checks the arguments, empties WORK_DIR, and sets `prefix` and `run_prefix`
# (the emulator's words, empty natively) in the caller's scope, installing
# BUILD_DIR into WORK_DIR/prefix unless PREFIX is given.
macro(orvplugin_script_prefix script)
    set(required_arguments WORK_DIR SOURCE_DIR BINDIR LIBDIR CXX)
    if(NOT PREFIX)
        list(APPEND required_arguments BUILD_DIR)
    endif()
    foreach(required IN LISTS required_arguments)
        if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
            message(FATAL_ERROR "${script} needs -D${required}=...")
        endif()
    endforeach()
    set(prefix "${WORK_DIR}/prefix")
    if(PREFIX)
        set(prefix "${PREFIX}")
    endif()
    file(REMOVE_RECURSE "${WORK_DIR}")
    file(MAKE_DIRECTORY "${WORK_DIR}")
    if(NOT PREFIX)
        run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
    endif()
    set(run_prefix "")
    if(EMULATOR)
        string(REPLACE "|" ";" run_prefix "${EMULATOR}")
        # The inspector examines plugins in children of its own, which it
        # starts through the same emulator.
        set(ENV{ORVPLUGIN_INSPECT_EMULATOR} "${EMULATOR}")
    endif()
endmacro()

# run(<command>... [OUTPUT <var>]): runs a step, shows what it said, and
# fails the script when it fails; its standard output goes to <var> and to
# run_output in the caller's scope.
function(run)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUTPUT" "")
    string(REPLACE ";" " " shown "${arg_UNPARSED_ARGUMENTS}")
    message(STATUS "+ ${shown}")
    execute_process(COMMAND ${arg_UNPARSED_ARGUMENTS} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "${out}${err}")
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${shown}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
    if(arg_OUTPUT)
        set(${arg_OUTPUT} "${out}" PARENT_SCOPE)
    endif()
endfunction()

# The configure arguments of the project in `source`, built in `build`, with
# warnings as errors and, for an instrumented library, instrumented too.
function(orvplugin_project_configure_args var source build)
    set(flags "")
    if(SANITIZE)
        set(flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
    endif()
    set(args
        -S "${source}" -B "${build}"
        "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
        "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror ${flags}"
        "-DCMAKE_MODULE_LINKER_FLAGS=${flags}"
        "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
    if(GENERATOR)
        list(APPEND args -G "${GENERATOR}")
    endif()
    if(TOOLCHAIN_FILE)
        list(APPEND args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}"
             "-DOrvPlugin_DIR=${prefix}/${LIBDIR}/cmake/OrvPlugin")
        if(BUILD_DIR AND IS_DIRECTORY "${BUILD_DIR}/target-packages")
            # The target's libcrypto that the tree unpacked, for the signer
            # that the project's build runs under the emulator.
            list(APPEND args "-DORVPLUGIN_TARGET_PACKAGES=${BUILD_DIR}/target-packages")
        endif()
    else()
        list(APPEND args "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}")
    endif()
    set(${var} ${args} PARENT_SCOPE)
endfunction()
