# Installs a build tree into a fresh prefix, checks the layout, then builds
# the consumer project against that prefix twice, once through
# find_package(OrvPlugin) and once through pkg-config, and runs its host.
#
# cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch> -DSOURCE_DIR=<this folder>
#       -DLIBDIR=<lib dir> -DINCLUDEDIR=<include dir> -DCXX=<compiler>
#       -DBUILD_TYPE=<type> [-DSANITIZE=<list>] [-DGENERATOR=<name>]
#       [-DTOOLCHAIN_FILE=<file>] [-DEMULATOR=<command|args>]
#       [-DPKG_CONFIG=<pkg-config>] [-DPREFIX=<folder> [-DSYSROOT=<root>]] -P RunConsumerTest.cmake
cmake_minimum_required(VERSION 3.20)

# With PREFIX, a prefix already laid out (the packages, unpacked) takes the
# place of installing BUILD_DIR; SYSROOT is the root it was unpacked into,
# whose paths the pkg-config file gives as from /.
set(required_arguments WORK_DIR SOURCE_DIR LIBDIR INCLUDEDIR CXX)
if(NOT PREFIX)
    list(APPEND required_arguments BUILD_DIR)
endif()
foreach(required IN LISTS required_arguments)
    if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
        message(FATAL_ERROR "RunConsumerTest.cmake needs -D${required}=...")
    endif()
endforeach()

if(PREFIX)
    set(prefix "${PREFIX}")
else()
    set(prefix "${WORK_DIR}/prefix")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run)
    string(REPLACE ";" " " shown "${ARGV}")
    message(STATUS "+ ${shown}")
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${shown}")
    endif()
endfunction()

# ---- Install and check the layout ----

if(NOT PREFIX)
    run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
endif()

set(expected_files
    ${LIBDIR}/libqApi.so ${LIBDIR}/libqApi.so.1
    ${LIBDIR}/libOrvApi.so ${LIBDIR}/libOrvApi.so.1
    ${LIBDIR}/libOrvPlugin.so ${LIBDIR}/libOrvPlugin.so.1
    ${LIBDIR}/cmake/OrvPlugin/OrvPluginConfig.cmake
    ${LIBDIR}/cmake/OrvPlugin/OrvPluginConfigVersion.cmake
    ${LIBDIR}/cmake/OrvPlugin/OrvPluginTargets.cmake
    ${LIBDIR}/pkgconfig/orvplugin.pc)
foreach(file IN LISTS expected_files)
    if(NOT EXISTS "${prefix}/${file}")
        message(FATAL_ERROR "the installed prefix lacks ${file}")
    endif()
endforeach()
foreach(library qApi OrvApi OrvPlugin)
    # The development link and the SONAME link both lead to the one file.
    foreach(link lib${library}.so lib${library}.so.1)
        if(NOT IS_SYMLINK "${prefix}/${LIBDIR}/${link}")
            message(FATAL_ERROR "${LIBDIR}/${link} is not a symbolic link to the versioned library")
        endif()
    endforeach()
endforeach()

# Exactly the public headers: internals and the test-only fault switch stay out.
set(expected_headers
    OrvApi/Exception.h OrvApi/Export.h OrvApi/Logging.h OrvApi/Object.h OrvApi/OrvGetText.h
    OrvPlugin/Export.h OrvPlugin/PluginLib.h OrvPlugin/PluginManager.h OrvPlugin/PluginManifest.h
    qApi/qApi.h qApi/qApiExport.h)
file(GLOB_RECURSE installed_headers RELATIVE "${prefix}/${INCLUDEDIR}" "${prefix}/${INCLUDEDIR}/*")
list(SORT installed_headers)
if(NOT installed_headers STREQUAL expected_headers)
    string(REPLACE ";" "\n  " installed "${installed_headers}")
    string(REPLACE ";" "\n  " expected "${expected_headers}")
    message(FATAL_ERROR "installed headers:\n  ${installed}\nexpected:\n  ${expected}")
endif()

# ---- Compiler settings shared by both consumer builds ----

set(flags "")
if(SANITIZE)
    # An instrumented library needs an instrumented host: the sanitizer
    # runtime must come first in the process.
    set(flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
endif()
if(EMULATOR)
    string(REPLACE "|" ";" run_prefix "${EMULATOR}")
else()
    set(run_prefix "")
endif()

# ---- find_package(OrvPlugin CONFIG REQUIRED) ----

set(cmake_build "${WORK_DIR}/cmake-consumer")
set(configure_args
    -S "${SOURCE_DIR}" -B "${cmake_build}"
    "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_FLAGS=${flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${flags}"
    "-DCMAKE_MODULE_LINKER_FLAGS=${flags}")
if(GENERATOR)
    list(APPEND configure_args -G "${GENERATOR}")
endif()
if(TOOLCHAIN_FILE)
    # A cross build looks for packages inside the target's root only; the
    # package folder itself is named, as a cross-building consumer would.
    list(APPEND configure_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}"
         "-DOrvPlugin_DIR=${prefix}/${LIBDIR}/cmake/OrvPlugin")
else()
    list(APPEND configure_args "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}")
endif()
run("${CMAKE_COMMAND}" ${configure_args})
run("${CMAKE_COMMAND}" --build "${cmake_build}")
run(${run_prefix} "${cmake_build}/greeter-host" "${cmake_build}/RuxAppGreeter.so")

# ---- pkg-config ----

if(NOT PKG_CONFIG)
    find_program(PKG_CONFIG pkg-config REQUIRED)
endif()
# Only our prefix's files: nothing of the build machine's own packages. The
# file's paths are absolute, so a prefix unpacked into a root is found as
# a cross build's staging folder is, through PKG_CONFIG_SYSROOT_DIR.
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
if(SYSROOT)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${SYSROOT}")
else()
    unset(ENV{PKG_CONFIG_SYSROOT_DIR})
endif()
foreach(query cflags libs)
    execute_process(COMMAND "${PKG_CONFIG}" --${query} orvplugin
        OUTPUT_VARIABLE pc_${query} OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "pkg-config --${query} orvplugin failed (${result})")
    endif()
    separate_arguments(pc_${query} UNIX_COMMAND "${pc_${query}}")
endforeach()
execute_process(COMMAND "${PKG_CONFIG}" --variable=libdir orvplugin
    OUTPUT_VARIABLE pc_libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
# The file's paths are the prefix's own, absolute: under SYSROOT, the
# ones the prefix has there (some pkg-config versions put the root in front).
set(installed_libdir "${prefix}/${LIBDIR}")
if(SYSROOT)
    string(LENGTH "${SYSROOT}" root_length)
    string(SUBSTRING "${installed_libdir}" ${root_length} -1 installed_libdir)
endif()
if(NOT pc_libdir STREQUAL installed_libdir AND NOT pc_libdir STREQUAL "${SYSROOT}${installed_libdir}")
    message(FATAL_ERROR "orvplugin.pc gives libdir '${pc_libdir}', not '${installed_libdir}'")
endif()
separate_arguments(flag_list UNIX_COMMAND "${flags}")

set(pc_build "${WORK_DIR}/pkg-config-consumer")
file(MAKE_DIRECTORY "${pc_build}")
set(common -std=c++17 -Wall -Wextra -Wpedantic -Werror -fvisibility=hidden ${flag_list})
run("${CXX}" ${common} -fPIC -shared ${pc_cflags} "${SOURCE_DIR}/GreeterPlugin.cpp"
    -o "${pc_build}/RuxAppGreeter.so" ${pc_libs})
run("${CXX}" ${common} ${pc_cflags} "${SOURCE_DIR}/GreeterHost.cpp"
    -o "${pc_build}/greeter-host" ${pc_libs} "-Wl,-rpath,${prefix}/${LIBDIR}")
run(${run_prefix} "${pc_build}/greeter-host" "${pc_build}/RuxAppGreeter.so")

message(STATUS "the installed prefix serves both consumers")
