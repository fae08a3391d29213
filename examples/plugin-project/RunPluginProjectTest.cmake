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

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvPluginProjectScript.cmake")
orvplugin_script_prefix(RunPluginProjectTest.cmake)
set(build "${WORK_DIR}/build")
foreach(file ${BINDIR}/orvplugin-inspect ${LIBDIR}/cmake/OrvPlugin/OrvPluginAddPlugin.cmake)
    if(NOT EXISTS "${prefix}/${file}")
        message(FATAL_ERROR "the installed prefix lacks ${file}")
    endif()
endforeach()

orvplugin_project_configure_args(configure_args "${SOURCE_DIR}" "${build}")
run("${CMAKE_COMMAND}" ${configure_args})
run("${CMAKE_COMMAND}" --build "${build}")

set(inspector "${prefix}/${BINDIR}/orvplugin-inspect")
set(module "${build}/RuxAppHello.so")
run(${run_prefix} "${inspector}" --check "${module}")
run(${run_prefix} "${inspector}" "${module}")
if(NOT run_output MATCHES "Hello, version 1\\.0\\.0\\.0" OR NOT run_output MATCHES "plugins: 1 \\(greeter: 1\\)")
    message(FATAL_ERROR "the installed inspector did not register the plugin project's module")
endif()
set(host_build "${WORK_DIR}/host")
orvplugin_project_configure_args(host_args "${SOURCE_DIR}/../host" "${host_build}")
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
