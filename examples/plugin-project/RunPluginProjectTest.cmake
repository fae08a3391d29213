# Installs a build tree into a fresh prefix, builds the plugin project
# against it with find_package(OrvPlugin) and orvplugin_add_plugin, and runs
# the installed inspector over the module it built: --check must pass, and a
# real load must register it. The example host (examples/host), built
# against the same prefix, then loads the project's build folder as its
# plugin directory.
#
# cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch> -DSOURCE_DIR=<this folder>
#       -DBINDIR=<bin dir> -DLIBDIR=<lib dir> -DCXX=<compiler> -DBUILD_TYPE=<type>
#       [-DSANITIZE=<list>] [-DGENERATOR=<name>] [-DTOOLCHAIN_FILE=<file>]
#       [-DEMULATOR=<command|args>] [-DPREFIX=<folder>] -P RunPluginProjectTest.cmake
cmake_minimum_required(VERSION 3.20)

# With PREFIX, a prefix already laid out (the packages, unpacked) takes the
# place of installing BUILD_DIR.
set(required_arguments WORK_DIR SOURCE_DIR BINDIR LIBDIR CXX)
if(NOT PREFIX)
    list(APPEND required_arguments BUILD_DIR)
endif()
foreach(required IN LISTS required_arguments)
    if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
        message(FATAL_ERROR "RunPluginProjectTest.cmake needs -D${required}=...")
    endif()
endforeach()

if(PREFIX)
    set(prefix "${PREFIX}")
else()
    set(prefix "${WORK_DIR}/prefix")
endif()
set(build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run)
    string(REPLACE ";" " " shown "${ARGV}")
    message(STATUS "+ ${shown}")
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "${out}${err}")
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${shown}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(NOT PREFIX)
    run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
endif()
foreach(file ${BINDIR}/orvplugin-inspect ${LIBDIR}/cmake/OrvPlugin/OrvPluginAddPlugin.cmake)
    if(NOT EXISTS "${prefix}/${file}")
        message(FATAL_ERROR "the installed prefix lacks ${file}")
    endif()
endforeach()

set(flags "")
if(SANITIZE)
    # An instrumented library needs an instrumented host and modules.
    set(flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
endif()
set(configure_args
    -S "${SOURCE_DIR}" -B "${build}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Wpedantic -Werror ${flags}"
    "-DCMAKE_MODULE_LINKER_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
if(GENERATOR)
    list(APPEND configure_args -G "${GENERATOR}")
endif()
if(TOOLCHAIN_FILE)
    list(APPEND configure_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}"
         "-DOrvPlugin_DIR=${prefix}/${LIBDIR}/cmake/OrvPlugin")
else()
    list(APPEND configure_args "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}")
endif()
run("${CMAKE_COMMAND}" ${configure_args})
run("${CMAKE_COMMAND}" --build "${build}")

set(run_prefix "")
if(EMULATOR)
    string(REPLACE "|" ";" run_prefix "${EMULATOR}")
    # The inspector examines plugins in children of its own, which it starts
    # through the same emulator.
    set(ENV{ORVPLUGIN_INSPECT_EMULATOR} "${EMULATOR}")
endif()
set(inspector "${prefix}/${BINDIR}/orvplugin-inspect")
set(module "${build}/RuxAppHello.so")
run(${run_prefix} "${inspector}" --check "${module}")
run(${run_prefix} "${inspector}" "${module}")
if(NOT run_output MATCHES "Hello, version 1\\.0\\.0\\.0" OR NOT run_output MATCHES "plugins: 1 \\(greeter: 1\\)")
    message(FATAL_ERROR "the installed inspector did not register the plugin project's module")
endif()
set(host_build "${WORK_DIR}/host")
set(host_args ${configure_args})
list(REMOVE_AT host_args 0 1 2 3)  # -S <project> -B <build>
list(PREPEND host_args -S "${SOURCE_DIR}/../host" -B "${host_build}")
run("${CMAKE_COMMAND}" ${host_args})
run("${CMAKE_COMMAND}" --build "${host_build}")
run(${run_prefix} "${host_build}/orvplugin-example-host" "${build}")
string(FIND "${run_output}" "loaded: Hello\n#0 Hello (${build}/RuxAppHello.so)\n" at)
if(at EQUAL -1)
    message(FATAL_ERROR "the example host did not load the plugin project's module")
endif()

if(NOT EMULATOR)
    # The project's own tests, through the imported OrvPlugin::orvplugin-inspect.
    run("${CMAKE_CTEST_COMMAND}" --test-dir "${build}" --output-on-failure --no-tests=error)
endif()
message(STATUS "the plugin project builds against the installed package and loads")
