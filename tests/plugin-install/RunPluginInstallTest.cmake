# Installs a build tree into a fresh prefix, builds the signed plugin modules
# of this folder against it, installs them (once as they are, once with
# --strip) and checks every installed file's signature with the installed
# orvplugin-sign, then loads them with the installed inspector under
# --require-signature. Also holds the package's and orvplugin.pc's
# directories to each other and to where orvplugin_install_plugin put the
# module.
#
# cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch> -DSOURCE_DIR=<this folder>
#       -DBINDIR=<bin dir> -DLIBDIR=<lib dir> -DCXX=<compiler> -DBUILD_TYPE=<type>
#       [-DSANITIZE=<list>] [-DGENERATOR=<name>] [-DTOOLCHAIN_FILE=<file>]
#       [-DEMULATOR=<command|args>] [-DPREFIX=<folder>] -P RunPluginInstallTest.cmake
cmake_minimum_required(VERSION 3.20)

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvPluginProjectScript.cmake")
orvplugin_script_prefix(RunPluginInstallTest.cmake)
set(build "${WORK_DIR}/build")

# A key pair made for the test; the public half alone in a key directory.
find_program(OPENSSL openssl REQUIRED)
set(key "${WORK_DIR}/plugins.key")
set(keys "${WORK_DIR}/keys")
file(MAKE_DIRECTORY "${keys}")
run("${OPENSSL}" genpkey -algorithm ed25519 -out "${key}")
run("${OPENSSL}" pkey -in "${key}" -pubout -out "${keys}/plugins.pem")

orvplugin_project_configure_args(configure_args "${SOURCE_DIR}" "${build}")
list(APPEND configure_args "-DSIGNING_KEY=${key}")
run("${CMAKE_COMMAND}" ${configure_args})
run("${CMAKE_COMMAND}" --build "${build}")
file(STRINGS "${build}/package-directories.txt" directories)
list(GET directories 0 plugin_dir)
list(GET directories 1 key_dir)
foreach(directory plugin_dir key_dir)
    if(NOT IS_ABSOLUTE "${${directory}}")
        message(FATAL_ERROR "the package's ${directory} '${${directory}}' is not an absolute path")
    endif()
endforeach()

# The project installs to its default prefix, into a staging folder.
execute_process(COMMAND "${CMAKE_COMMAND}" -L -N "${build}" OUTPUT_VARIABLE cache)
string(REGEX MATCH "CMAKE_INSTALL_PREFIX:PATH=([^\n]*)" ignored "${cache}")
set(project_prefix "${CMAKE_MATCH_1}")

set(signer "${prefix}/${BINDIR}/orvplugin-sign")
set(inspector "${prefix}/${BINDIR}/orvplugin-inspect")
foreach(kind plain stripped)
    set(stage "${WORK_DIR}/stage-${kind}")
    set(ENV{DESTDIR} "${stage}")
    if(kind STREQUAL "stripped")
        run("${CMAKE_COMMAND}" --install "${build}" --strip)
    else()
        run("${CMAKE_COMMAND}" --install "${build}")
    endif()
    unset(ENV{DESTDIR})
    set(installed "${stage}${plugin_dir}/RuxAppInstalled.so")
    set(by_hand "${stage}${project_prefix}/lib/by-hand/RuxAppByHand.so")
    foreach(file "${installed}" "${by_hand}")
        if(NOT EXISTS "${file}")
            message(FATAL_ERROR "the install put no ${file} (the plugin directory is ${plugin_dir})")
        endif()
    endforeach()
    if(kind STREQUAL "plain")
        # Both copies as they were built and signed.
        run(${run_prefix} "${signer}" --verify --keys "${keys}" "${installed}" "${by_hand}")
        run(${run_prefix} "${inspector}" --require-signature --keys "${keys}" "${installed}" "${by_hand}"
            OUTPUT loaded)
        if(NOT loaded MATCHES "Result: 2 loaded, 0 failed")
            message(FATAL_ERROR "the installed inspector did not load both signed modules:\n${loaded}")
        endif()
    else()
        # Stripping drops the signature of the file install(TARGETS) put in
        # place, which shows that the strip happened; orvplugin_install_plugin
        # signs its own file again.
        run(${run_prefix} "${signer}" --verify --keys "${keys}" "${installed}")
        execute_process(COMMAND ${run_prefix} "${signer}" --verify --keys "${keys}" "${by_hand}"
            RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
        if(result EQUAL 0 OR NOT out MATCHES "no signature")
            message(FATAL_ERROR "the stripped plain install kept its signature, so nothing was stripped:\n${out}")
        endif()
    endif()
endforeach()

# orvplugin.pc names the same directories as the CMake package.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
foreach(variable pluginsdir keysdir)
    execute_process(COMMAND "${PKG_CONFIG}" --variable=${variable} orvplugin
        OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    set(expected "${plugin_dir}")
    if(variable STREQUAL "keysdir")
        set(expected "${key_dir}")
    endif()
    if(NOT result EQUAL 0 OR NOT value STREQUAL expected)
        message(FATAL_ERROR "pkg-config --variable=${variable} orvplugin gives '${value}', not '${expected}'")
    endif()
endforeach()

# The inspector names both, and the probe, as the library finds them.
run(${run_prefix} "${inspector}" --version OUTPUT version)
foreach(expected "plugin directory: ${plugin_dir}" "key directory: ${key_dir}" "probe: ")
    string(FIND "${version}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "orvplugin-inspect --version does not say '${expected}':\n${version}")
    endif()
endforeach()
message(STATUS "signed plugin modules keep their signatures through orvplugin_install_plugin and install(TARGETS)")
