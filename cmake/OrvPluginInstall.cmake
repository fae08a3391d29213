# The installed prefix: three shared libraries with their SONAME links, the
# public headers, a CMake package (OrvPlugin::OrvPlugin, OrvPlugin::OrvApi,
# OrvPlugin::qApi) and a pkg-config file (orvplugin).

include(CMakePackageConfigHelpers)

set(ORVPLUGIN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/OrvPlugin"
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")
mark_as_advanced(ORVPLUGIN_INSTALL_CMAKEDIR)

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
    ${PROJECT_SOURCE_DIR}/OrvPlugin/OrvPlugin/PluginManager.h)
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
    INSTALL_DESTINATION ${ORVPLUGIN_INSTALL_CMAKEDIR})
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

# pkg-config: paths relative to the .pc file's own folder, so that
# `cmake --install --prefix <elsewhere>` yields a working file too.
set(orvplugin_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(ORVPLUGIN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(ORVPLUGIN_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(ORVPLUGIN_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
    file(RELATIVE_PATH orvplugin_pc_up "/prefix/${orvplugin_pc_dir}" "/prefix")
    string(REGEX REPLACE "/$" "" orvplugin_pc_up "${orvplugin_pc_up}")
    set(ORVPLUGIN_PC_PREFIX "\${pcfiledir}/${orvplugin_pc_up}")
    set(ORVPLUGIN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(ORVPLUGIN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvplugin.pc.in ${PROJECT_BINARY_DIR}/orvplugin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvplugin.pc
    DESTINATION ${orvplugin_pc_dir} COMPONENT Development)
