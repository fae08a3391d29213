# Debian packages of the installed files, made by CPack from the install
# components (`cpack` in the build tree, or `cmake --build <tree> --target
# package`), into <build>/packages:
#
#   liborvplugin1     Runtime      the three shared libraries, named after
#                                  libOrvPlugin's SONAME
#   liborvplugin-dev  Development  headers, CMake package, orvplugin.pc,
#                                  orvplugin_add_plugin, development links
#   orvplugin-tools   Tools        orvplugin-inspect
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
# needs (DEBIAN/shlibs), for packages that depend on it in turn, and has the
# dynamic linker's cache renewed when it comes or goes.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/packaging/triggers)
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
they export.")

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
    set(ORVPLUGIN_PACKAGE_HOST_ARCH ${ORVPLUGIN_TARGET_DEBIAN_ARCH})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/CPackProjectConfig.cmake.in
        ${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/CPackProjectConfig.cmake)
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
