# The installed prefix: three shared libraries with their SONAME links, the
# public headers, a CMake package (OrvPlugin::OrvPlugin, OrvPlugin::OrvApi,
# OrvPlugin::qApi) and a pkg-config file (orvplugin).

include(CMakePackageConfigHelpers)

set(ORVPLUGIN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/OrvPlugin"
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")
set(ORVPLUGIN_INSTALL_TOOLS_CMAKEDIR "${CMAKE_INSTALL_DATADIR}/orvplugin/cmake"
    CACHE STRING "Where the inspector's imported target is installed, relative to the prefix")
mark_as_advanced(ORVPLUGIN_INSTALL_CMAKEDIR ORVPLUGIN_INSTALL_TOOLS_CMAKEDIR)

set(orvplugin_libraries qApi OrvApi OrvPlugin)
foreach(library IN LISTS orvplugin_libraries)
    # Consumers compile our headers, which need C++17.
    target_compile_features(${library} PUBLIC cxx_std_17)
endforeach()
# The installed libraries find each other in their own folder, so the prefix
# can live anywhere (a staging folder, /opt, a device image) without
# LD_LIBRARY_PATH.
set_target_properties(${orvplugin_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ${orvplugin_libraries}
    EXPORT OrvPluginTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
            NAMELINK_COMPONENT Development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The built-in plugin directory and key directory come with the libraries,
# empty and mode 0755, so that a host's first LoadAll finds the one (it
# throws for a missing one) and the keys have their place; the runtime
# package owns both, and dpkg removes them with the package when they are
# empty. A directory inside the prefix moves with `cmake --install
# --prefix`; one outside it (the key directory of a /usr install is
# /etc/orvplugin/keys) is made only by an install to the configured prefix,
# with DESTDIR in front when it is set (as CPack sets it), never by an
# install elsewhere, which would reach into the build machine's own /etc.
function(_orvplugin_install_directory directory component)
    file(RELATIVE_PATH in_prefix "${CMAKE_INSTALL_PREFIX}" "${directory}")
    if(NOT in_prefix MATCHES "^\\.\\./")
        install(DIRECTORY DESTINATION "${in_prefix}" COMPONENT ${component}
            DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
        return()
    endif()
    install(CODE "
        if(CMAKE_INSTALL_PREFIX STREQUAL [[${CMAKE_INSTALL_PREFIX}]])
            set(made \"\$ENV{DESTDIR}${directory}\")
            message(STATUS \"Installing: \${made}\")
            file(MAKE_DIRECTORY \"\${made}\")
            file(CHMOD \"\${made}\" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                 GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        else()
            message(STATUS \"Not making ${directory}: it lies outside the prefix \${CMAKE_INSTALL_PREFIX}, and the \"
                           \"tree was configured for ${CMAKE_INSTALL_PREFIX}\")
        endif()
        " COMPONENT ${component})
endfunction()
_orvplugin_install_directory("${ORVPLUGIN_DEFAULT_PLUGIN_DIR}" Runtime)
_orvplugin_install_directory("${ORVPLUGIN_DEFAULT_KEY_DIR}" Runtime)

# The public headers, listed one by one so that a private header placed next
# to them is never published by accident. The foundation's fault switch
# (qFault.h) is for the library's own tests and stays out. The API
# reference (OrvPluginDocs.cmake) covers the same list.
set(ORVPLUGIN_PUBLIC_HEADERS_qApi
    ${PROJECT_SOURCE_DIR}/foundation/qApi/qApi.h
    ${PROJECT_SOURCE_DIR}/foundation/qApi/qApiExport.h)
set(ORVPLUGIN_PUBLIC_HEADERS_OrvApi
    ${PROJECT_SOURCE_DIR}/OrvApi/OrvApi/Exception.h
    ${PROJECT_SOURCE_DIR}/OrvApi/OrvApi/Export.h
    ${PROJECT_SOURCE_DIR}/OrvApi/OrvApi/Logging.h
    ${PROJECT_SOURCE_DIR}/OrvApi/OrvApi/Object.h
    ${PROJECT_SOURCE_DIR}/OrvApi/OrvApi/OrvGetText.h)
set(ORVPLUGIN_PUBLIC_HEADERS_OrvPlugin
    ${PROJECT_SOURCE_DIR}/OrvPlugin/OrvPlugin/Export.h
    ${PROJECT_SOURCE_DIR}/OrvPlugin/OrvPlugin/PluginLib.h
    ${PROJECT_SOURCE_DIR}/OrvPlugin/OrvPlugin/PluginManager.h
    ${PROJECT_SOURCE_DIR}/OrvPlugin/OrvPlugin/PluginManifest.h)
foreach(folder qApi OrvApi OrvPlugin)
    install(FILES ${ORVPLUGIN_PUBLIC_HEADERS_${folder}}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder} COMPONENT Development)
endforeach()

install(EXPORT OrvPluginTargets
    NAMESPACE OrvPlugin::
    DESTINATION ${ORVPLUGIN_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/OrvPluginConfig.cmake.in
    ${PROJECT_BINARY_DIR}/OrvPluginConfig.cmake
    INSTALL_DESTINATION ${ORVPLUGIN_INSTALL_CMAKEDIR}
    PATH_VARS ORVPLUGIN_INSTALL_TOOLS_CMAKEDIR)
# The SONAME carries the major version, so any 1.x satisfies a request for 1.
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/OrvPluginConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
        ${PROJECT_BINARY_DIR}/OrvPluginConfig.cmake
        ${PROJECT_BINARY_DIR}/OrvPluginConfigVersion.cmake
        ${CMAKE_CURRENT_LIST_DIR}/OrvPluginAddPlugin.cmake
        ${CMAKE_CURRENT_LIST_DIR}/OrvPluginModule.map
    DESTINATION ${ORVPLUGIN_INSTALL_CMAKEDIR} COMPONENT Development)

# pkg-config: absolute paths under the prefix the files are installed to,
# as pkg-config expects them, so that it drops the system's own folders
# (-I/usr/include) and puts PKG_CONFIG_SYSROOT_DIR in front of them for a
# staging folder. The prefix is taken when installing, so that
# `cmake --install --prefix <elsewhere>` writes a file for its own prefix.
set(orvplugin_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(ORVPLUGIN_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(ORVPLUGIN_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
set(ORVPLUGIN_PC_PREFIX "@ORVPLUGIN_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvplugin.pc.in ${PROJECT_BINARY_DIR}/packaging/orvplugin.pc.in @ONLY)
# Each install writes its file in a folder of its own, named after where it
# installs to: two installs of one tree at once (the tests install it into
# prefixes of their own in parallel) would otherwise write the same file,
# one failing or taking the other's prefix.
if(IS_ABSOLUTE "${orvplugin_pc_dir}")
    set(orvplugin_pc_destination "${orvplugin_pc_dir}")
else()
    set(orvplugin_pc_destination "\${CMAKE_INSTALL_PREFIX}/${orvplugin_pc_dir}")
endif()
install(CODE "
    get_filename_component(ORVPLUGIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    string(SHA256 orvplugin_pc_key \"\$ENV{DESTDIR}\${ORVPLUGIN_PC_PREFIX}\")
    set(orvplugin_pc \"${PROJECT_BINARY_DIR}/packaging/pc-\${orvplugin_pc_key}/orvplugin.pc\")
    configure_file(\"${PROJECT_BINARY_DIR}/packaging/orvplugin.pc.in\" \"\${orvplugin_pc}\" @ONLY)
    file(INSTALL DESTINATION \"${orvplugin_pc_destination}\" TYPE FILE FILES \"\${orvplugin_pc}\")
    " COMPONENT Development)
