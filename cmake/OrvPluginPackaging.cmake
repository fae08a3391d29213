# Debian packages of the installed files, made by CPack from the install
# components (`cpack` in the build tree, or `cmake --build <tree> --target
# package`), into <build>/packages:
#
#   liborvplugin1     Runtime        the three shared libraries, named after
#                                    libOrvPlugin's SONAME, and the built-in
#                                    plugin directory; Multi-Arch: same
#   liborvplugin-dev  Development    headers, CMake package, orvplugin.pc,
#                                    orvplugin_add_plugin, development links;
#                                    Multi-Arch: same
#   orvplugin-tools   Tools          orvplugin-inspect and orvplugin-sign with
#                                    their manual pages;
#                                    Multi-Arch: foreign
#   liborvplugin-doc  Documentation  the API reference (target `docs`, built
#                                    first), the README, the guides and the
#                                    examples;
#                                    Architecture: all
#
# The packages install where the tree was configured to install
# (CMAKE_INSTALL_PREFIX), since that is where its built-in plugin directory
# points: configure with -DCMAKE_INSTALL_PREFIX=/usr to make packages for a
# Debian system. Their Depends on the system's libraries come from
# dpkg-shlibdeps over the packaged files; those on each other from the
# component graph below, at the same version.

set(ORVPLUGIN_PACKAGE_MAINTAINER "OrvPlugin developers <orvplugin-devel@orvplugin.invalid>"
    CACHE STRING "The Maintainer of the Debian packages, as 'Name <address>'")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvplugin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVPLUGIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARGET orvplugin-inspect)
    list(APPEND CPACK_COMPONENTS_ALL Tools)
endif()
if(DOXYGEN_FOUND)
    list(APPEND CPACK_COMPONENTS_ALL Documentation)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE orvplugin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
# dpkg-shlibdeps finds our own libraries, which the tools need, in the build
# tree; they belong to no installed package, so they add no Depends: the
# one on the runtime package comes from the component graph.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
foreach(library qApi OrvApi OrvPlugin)
    get_target_property(library_dir ${library} BINARY_DIR)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${library_dir}")
endforeach()

set(orvplugin_runtime_package liborvplugin${ORVPLUGIN_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${orvplugin_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The runtime package says which of its versions a program built against it
# needs (DEBIAN/shlibs, and DEBIAN/symbols symbol by symbol), for packages
# that depend on it in turn, and has the dynamic linker's cache renewed when
# it comes or goes by a trigger (packaging/triggers).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Signatures are checked with libcrypto, loaded only when a host sets a
# signature policy, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS libssl3)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS libssl3)
set(orvplugin_symbols_file ${PROJECT_BINARY_DIR}/packaging/symbols)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/packaging/triggers ${orvplugin_symbols_file})
set(CPACK_ORVPLUGIN_MULTI_ARCH
    "${orvplugin_runtime_package}=same" "liborvplugin-dev=same" "orvplugin-tools=foreign")
set(CPACK_ORVPLUGIN_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/RemoveComments.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/FinishPackages.cmake)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "plugin-management library for Linux sensor devices
libOrvPlugin finds the plugin modules in the platform's plugin directory,
loads them under a policy that checks the host version each was built for,
lists the plugins they register and unloads them in a safe order. It comes
with the two libraries it stands on: the foundation library libqApi and the
application support library libOrvApi.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liborvplugin-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "development files for the OrvPlugin library
Headers of libOrvPlugin, libOrvApi and libqApi, the CMake package
(find_package(OrvPlugin) with the function orvplugin_add_plugin, which builds
a plugin module the way the plugin manager loads it) and the pkg-config file
orvplugin.pc, for building host applications and plugin modules.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvplugin-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "plugin inspector for the OrvPlugin library
orvplugin-inspect loads plugin modules the way a host does and reports what
they registered and, for every file that failed, the whole reason. With
--check it examines the files without running them: architecture, the
libraries they need and whether they can be found, and the entry points
they export. orvplugin-sign signs plugin modules and checks their
signatures.")

set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_NAME liborvplugin-doc)
set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOCUMENTATION_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOCUMENTATION_DESCRIPTION "documentation of the OrvPlugin library
The API reference of libOrvPlugin, libOrvApi and libqApi in HTML, with a
guide for host and plugin authors on its main page, the README, the
guides (writing a host, writing and signing a plugin, the device, the
safety features, the inspector) and the examples: a minimal host, plugin
modules and a plugin project built against the installed package.")

# Each package carries its copyright and changelog, which only the
# packages install.
set(orvplugin_changelog "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c
    INPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog OUTPUT_FILE ${orvplugin_changelog}
    RESULT_VARIABLE orvplugin_gzip_result)
if(NOT orvplugin_gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress the packages' changelog (${orvplugin_gzip_result})")
endif()
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/copyright ${orvplugin_changelog}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# What lintian is told to accept, each with its reason.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/liborvplugin1.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${orvplugin_runtime_package}
    COMPONENT Runtime EXCLUDE_FROM_ALL)
if(TARGET orvplugin-sign)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/orvplugin-tools.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${CPACK_DEBIAN_TOOLS_PACKAGE_NAME}
        COMPONENT Tools EXCLUDE_FROM_ALL)
endif()

if(CMAKE_CROSSCOMPILING)
    if(NOT ORVPLUGIN_TARGET_DEBIAN_ARCH)
        message(FATAL_ERROR "A cross build's packages need ORVPLUGIN_TARGET_DEBIAN_ARCH (from the toolchain file)")
    endif()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ORVPLUGIN_TARGET_DEBIAN_ARCH})
    # dpkg-shlibdeps reads the target's libraries and their packages'
    # symbols files from the Debian packages unpacked for the build (see
    # OrvPluginTargetPackages.cmake), and evaluates them for the target.
    if(ORVPLUGIN_TARGET_PACKAGES)
        file(GLOB orvplugin_package_libdirs LIST_DIRECTORIES true
            "${ORVPLUGIN_TARGET_PACKAGES}/debian/*/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
            "${ORVPLUGIN_TARGET_PACKAGES}/debian/*/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
        list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${orvplugin_package_libdirs})
    elseif(CMAKE_SYSROOT)
        # A device image: its libraries are found, but belong to no package
        # dpkg knows here, so they add no Depends.
        foreach(folder lib usr/lib lib/${CMAKE_LIBRARY_ARCHITECTURE} usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
            if(IS_DIRECTORY "${CMAKE_SYSROOT}/${folder}")
                list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_SYSROOT}/${folder}")
            endif()
        endforeach()
    endif()
    set(orvplugin_package_arch ${ORVPLUGIN_TARGET_DEBIAN_ARCH})
else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE orvplugin_package_arch
        OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE orvplugin_dpkg_result)
    if(NOT orvplugin_dpkg_result EQUAL 0)
        set(orvplugin_package_arch "")
    endif()
endif()
set(ORVPLUGIN_PACKAGE_HOST_ARCH "${orvplugin_package_arch}")
set(ORVPLUGIN_PACKAGE_CROSS "${CMAKE_CROSSCOMPILING}")
set(ORVPLUGIN_PACKAGE_SYMBOLS "${orvplugin_symbols_file}")
set(ORVPLUGIN_PACKAGE_DOCS "")
if(DOXYGEN_FOUND)
    set(ORVPLUGIN_PACKAGE_DOCS "${PROJECT_BINARY_DIR}/docs/html/index.html")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/CPackProjectConfig.cmake.in
    ${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake)

# The runtime package's symbols file, written and checked against
# packaging/liborvplugin1.symbols whenever a library is linked, so that a
# lost export fails the build and not a program built against the package.
find_program(ORVPLUGIN_DPKG_GENSYMBOLS dpkg-gensymbols)
if(ORVPLUGIN_DPKG_GENSYMBOLS AND orvplugin_package_arch)
    set(orvplugin_symbols_template ${CMAKE_CURRENT_LIST_DIR}/packaging/${orvplugin_runtime_package}.symbols)
    add_custom_command(OUTPUT ${orvplugin_symbols_file}
        COMMAND ${CMAKE_COMMAND} -DGENSYMBOLS=${ORVPLUGIN_DPKG_GENSYMBOLS} -DTEMPLATE=${orvplugin_symbols_template}
                -DOUTPUT=${orvplugin_symbols_file} -DPACKAGE=${orvplugin_runtime_package}
                -DVERSION=${PROJECT_VERSION} -DARCH=${orvplugin_package_arch}
                "-DLIBRARIES=$<TARGET_FILE:qApi>|$<TARGET_FILE:OrvApi>|$<TARGET_FILE:OrvPlugin>"
                -P ${CMAKE_CURRENT_LIST_DIR}/packaging/RuntimeSymbols.cmake
        DEPENDS qApi OrvApi OrvPlugin ${orvplugin_symbols_template} ${CMAKE_CURRENT_LIST_DIR}/packaging/RuntimeSymbols.cmake
        COMMENT "Checking the libraries' exports against ${orvplugin_runtime_package}.symbols"
        VERBATIM)
    add_custom_target(orvplugin-symbols ALL DEPENDS ${orvplugin_symbols_file})
else()
    message(STATUS "dpkg-gensymbols (Debian package dpkg-dev) not found: the exports are not checked "
        "against ${orvplugin_runtime_package}.symbols, and the Debian packages cannot be made")
endif()

# The documentation package: the reference the `docs` target writes, the
# README, the guides and the examples, each a project of its own.
if(DOXYGEN_FOUND)
    set(orvplugin_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_DOCUMENTATION_PACKAGE_NAME})
    install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html/ DESTINATION ${orvplugin_doc_dir}/html
        COMPONENT Documentation EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${orvplugin_doc_dir}
        COMPONENT Documentation EXCLUDE_FROM_ALL)
    # The guides beside it, as the README's links name them (docs/...).
    install(FILES ${ORVPLUGIN_GUIDES} DESTINATION ${orvplugin_doc_dir}/docs
        COMPONENT Documentation EXCLUDE_FROM_ALL)
    # The tree's own examples/CMakeLists.txt builds them inside this tree and
    # the test script drives the plugin project from it: neither is an example.
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${orvplugin_doc_dir}/examples
        COMPONENT Documentation EXCLUDE_FROM_ALL
        PATTERN "examples/CMakeLists.txt" EXCLUDE
        PATTERN "RunPluginProjectTest.cmake" EXCLUDE)
    # The reference, registered with doc-base for the documentation browsers.
    set(orvplugin_doc_full_dir ${CMAKE_INSTALL_FULL_DATADIR}/doc/${CPACK_DEBIAN_DOCUMENTATION_PACKAGE_NAME})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/doc-base.in ${PROJECT_BINARY_DIR}/packaging/doc-base @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/doc-base DESTINATION ${CMAKE_INSTALL_DATADIR}/doc-base
        RENAME ${CPACK_DEBIAN_DOCUMENTATION_PACKAGE_NAME} COMPONENT Documentation EXCLUDE_FROM_ALL)
endif()

include(CPack)

# `cmake --build <tree> --target package-test`: makes the packages, lints
# them, and builds and runs a host, plugins and the inspector against them
# alone (cmake/packaging/PackageTest.cmake).
if(NOT TARGET orvplugin-inspect)
    return()
endif()
include(OrvPluginScriptBuild)
set(orvplugin_package_test_args
    -DWORK_DIR=${PROJECT_BINARY_DIR}/package-test
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DINSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DBINDIR=${CMAKE_INSTALL_BINDIR}
    -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR})
orvplugin_script_build_args(orvplugin_package_test_args)
add_custom_target(package-test
    COMMAND ${CMAKE_COMMAND} ${orvplugin_package_test_args} -P ${CMAKE_CURRENT_LIST_DIR}/packaging/PackageTest.cmake
    COMMENT "Making, linting and using the Debian packages"
    USES_TERMINAL VERBATIM)
# The documentation package needs the reference.
add_dependencies(package-test docs)
