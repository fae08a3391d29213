# What the tests stand on: GoogleTest, the command that runs a program built
# for the target, and a plugin module built for another architecture.

# ---- GoogleTest ----
# The installed package natively; built from Debian's sources when
# cross-compiling, since the installed one is for the build machine.
if(CMAKE_CROSSCOMPILING)
    set(orvplugin_googletest_source /usr/src/googletest)
    if(NOT EXISTS ${orvplugin_googletest_source}/CMakeLists.txt)
        message(FATAL_ERROR "Cross-compiled tests build GoogleTest from ${orvplugin_googletest_source}; "
                            "install Debian's googletest package or configure with -DBUILD_TESTING=OFF")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.25)
        add_subdirectory(${orvplugin_googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    else()
        add_subdirectory(${orvplugin_googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    endif()
    # GoogleTest is not our code: it builds with its own warnings, not with
    # ours turned into errors.
    set_property(TARGET gtest gtest_main gmock gmock_main PROPERTY COMPILE_OPTIONS "")
else()
    find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# ---- Running target programs ----
# ORVPLUGIN_TEST_EMULATOR: the command prefix (a list) that runs a program
# built for the target on the build machine; empty natively. CTest already
# runs test executables through it; a test that starts a helper program of
# its own puts it in front of the helper's path.
if(CMAKE_CROSSCOMPILING)
    set(ORVPLUGIN_TEST_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
else()
    set(ORVPLUGIN_TEST_EMULATOR "")
endif()

# ---- A plugin module for another architecture ----
# ORVPLUGIN_FOREIGN_ARCH_MODULE: the path of a plugin module built for
# another machine than the tests run on: aarch64 in a native x86-64 build,
# the build machine's own in a cross build. Empty when no compiler for it
# was found (tests then skip). ORVPLUGIN_FOREIGN_ARCH_TARGET builds it (for
# add_dependencies); ORVPLUGIN_FOREIGN_ARCH_PROCESSOR names its processor.
if(CMAKE_CROSSCOMPILING)
    set(orvplugin_foreign_names c++ g++)
    set(ORVPLUGIN_FOREIGN_ARCH_PROCESSOR ${CMAKE_HOST_SYSTEM_PROCESSOR})
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(orvplugin_foreign_names aarch64-linux-gnu-g++)
    set(ORVPLUGIN_FOREIGN_ARCH_PROCESSOR aarch64)
else()
    set(orvplugin_foreign_names x86_64-linux-gnu-g++)
    set(ORVPLUGIN_FOREIGN_ARCH_PROCESSOR x86_64)
endif()
find_program(ORVPLUGIN_FOREIGN_CXX NAMES ${orvplugin_foreign_names} NO_CMAKE_FIND_ROOT_PATH
    DOC "C++ compiler for the ${ORVPLUGIN_FOREIGN_ARCH_PROCESSOR} plugin module that wrong-architecture tests load")

set(ORVPLUGIN_FOREIGN_ARCH_MODULE "")
set(ORVPLUGIN_FOREIGN_ARCH_TARGET orvplugin_foreign_arch_module)
if(ORVPLUGIN_FOREIGN_CXX)
    set(orvplugin_foreign_source ${PROJECT_SOURCE_DIR}/tests/foreign-arch/ForeignArchPlugin.cpp)
    set(ORVPLUGIN_FOREIGN_ARCH_MODULE ${PROJECT_BINARY_DIR}/foreign-arch/RuxAppForeignArch.so)
    # Called directly: CMake's compiler settings are for the target machine.
    add_custom_command(OUTPUT ${ORVPLUGIN_FOREIGN_ARCH_MODULE}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/foreign-arch
        COMMAND ${ORVPLUGIN_FOREIGN_CXX} -std=c++17 -O1 -fPIC -shared -fvisibility=hidden
                -I${PROJECT_SOURCE_DIR}/OrvPlugin -o ${ORVPLUGIN_FOREIGN_ARCH_MODULE} ${orvplugin_foreign_source}
        DEPENDS ${orvplugin_foreign_source}
        COMMENT "Building the ${ORVPLUGIN_FOREIGN_ARCH_PROCESSOR} plugin module for the wrong-architecture tests"
        VERBATIM)
    add_custom_target(${ORVPLUGIN_FOREIGN_ARCH_TARGET} ALL DEPENDS ${ORVPLUGIN_FOREIGN_ARCH_MODULE})
else()
    message(STATUS "No ${ORVPLUGIN_FOREIGN_ARCH_PROCESSOR} C++ compiler (${orvplugin_foreign_names}): "
                   "the wrong-architecture tests will be skipped")
    add_custom_target(${ORVPLUGIN_FOREIGN_ARCH_TARGET})
endif()

# ---- A signing key for signed fixture modules ----
# orvplugin_test_signing_key(<directory> <variable>): an Ed25519 key made
# once, at configure time, with the openssl command as a plugin's maker
# makes one, at <directory>/fixture.key, and its public half in a key
# directory of its own, <directory>/keys; <variable> names the private key.
function(orvplugin_test_signing_key directory variable)
    set(key ${directory}/fixture.key)
    if(NOT EXISTS ${directory}/keys/fixture.pem)
        find_program(ORVPLUGIN_OPENSSL openssl)
        if(NOT ORVPLUGIN_OPENSSL)
            message(FATAL_ERROR "The signing tests make their keys with the openssl command (Debian: openssl)")
        endif()
        file(MAKE_DIRECTORY ${directory}/keys)
        execute_process(COMMAND ${ORVPLUGIN_OPENSSL} genpkey -algorithm ed25519 -out ${key}
            RESULT_VARIABLE made_key ERROR_VARIABLE key_error)
        execute_process(COMMAND ${ORVPLUGIN_OPENSSL} pkey -in ${key} -pubout -out ${directory}/keys/fixture.pem
            RESULT_VARIABLE made_public_key ERROR_VARIABLE key_error)
        if(NOT made_key EQUAL 0 OR NOT made_public_key EQUAL 0)
            message(FATAL_ERROR "openssl could not make the signing tests' key: ${key_error}")
        endif()
    endif()
    set(${variable} ${key} PARENT_SCOPE)
endfunction()
