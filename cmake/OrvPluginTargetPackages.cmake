# Libraries for the target machine that Debian's cross toolchain does not
# bring (libcrypto and OpenSSL's headers, for signatures), taken from Debian's
# own packages for the target architecture. They are downloaded (apt-get
# download, which needs the architecture in apt's lists: scripts/setup
# --cross) and unpacked into the build tree, never installed: installing
# libssl-dev:arm64 would bring a second aarch64 C library, which emulated
# programs pick up instead of the cross toolchain's and then hang in their
# first thread.
#
# orvplugin_unpack_target_packages(ROOT <folder> PACKAGES_DIR <folder>
#                                  ARCH <debian arch> ROOT_PACKAGES <name>...
#                                  [INFO_PACKAGES <name>...])
#
#   ROOT           the private root that the toolchain file searches: the
#                  files of ROOT_PACKAGES, with lib/ folded into usr/lib/ so
#                  that one run path reaches every library.
#   PACKAGES_DIR   each package, ROOT_PACKAGES and INFO_PACKAGES, unpacked
#                  into <folder>/<name>/ with its control files in DEBIAN/:
#                  what dpkg-shlibdeps reads to turn a library needed by the
#                  packaged files into a versioned Depends of that package.
#                  INFO_PACKAGES (the C and C++ runtime) serve only this; the
#                  build uses the cross toolchain's own.
#
# Unpacks again only when the list of packages changes.
function(orvplugin_unpack_target_packages)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "ROOT;PACKAGES_DIR;ARCH" "ROOT_PACKAGES;INFO_PACKAGES")
    set(wanted "${arg_ARCH}: ${arg_ROOT_PACKAGES} / ${arg_INFO_PACKAGES}")
    set(stamp "${arg_PACKAGES_DIR}/unpacked.txt")
    if(EXISTS "${stamp}")
        file(READ "${stamp}" unpacked)
        if(unpacked STREQUAL wanted)
            return()
        endif()
    endif()

    find_program(ORVPLUGIN_APT_GET apt-get)
    find_program(ORVPLUGIN_DPKG_DEB dpkg-deb)
    if(NOT ORVPLUGIN_APT_GET OR NOT ORVPLUGIN_DPKG_DEB)
        message(FATAL_ERROR "The ${arg_ARCH} packages ${arg_ROOT_PACKAGES} are taken from Debian with "
                            "apt-get download and dpkg-deb, which this machine lacks")
    endif()

    file(REMOVE_RECURSE "${arg_ROOT}" "${arg_PACKAGES_DIR}")
    set(download_dir "${arg_PACKAGES_DIR}/downloads")
    file(MAKE_DIRECTORY "${download_dir}" "${arg_ROOT}")
    set(names ${arg_ROOT_PACKAGES} ${arg_INFO_PACKAGES})
    list(TRANSFORM names APPEND ":${arg_ARCH}" OUTPUT_VARIABLE qualified)
    list(JOIN names " " shown)
    message(STATUS "Downloading Debian's ${arg_ARCH} packages ${shown}")
    execute_process(COMMAND ${ORVPLUGIN_APT_GET} download -q ${qualified}
        WORKING_DIRECTORY "${download_dir}"
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "apt-get download ${qualified} failed:\n${output}\n"
                            "apt needs the ${arg_ARCH} architecture and its package lists, which "
                            "scripts/setup --cross adds; lists older than the archive name files "
                            "that are gone, which apt-get update mends.")
    endif()

    foreach(name IN LISTS names)
        file(GLOB deb "${download_dir}/${name}_*_${arg_ARCH}.deb")
        list(LENGTH deb count)
        if(NOT count EQUAL 1)
            message(FATAL_ERROR "apt-get download left ${count} files for ${name}:${arg_ARCH} in ${download_dir}")
        endif()
        set(package_root "${arg_PACKAGES_DIR}/${name}")
        orvplugin_run_dpkg_deb(-x "${deb}" "${package_root}")
        orvplugin_run_dpkg_deb(-e "${deb}" "${package_root}/DEBIAN")
        if(name IN_LIST arg_ROOT_PACKAGES)
            orvplugin_run_dpkg_deb(-x "${deb}" "${arg_ROOT}")
        endif()
    endforeach()

    # Fold lib/ into usr/lib/ as a merged-/usr system has it. The links a
    # package ships are relative within one folder, so they survive the move.
    if(IS_DIRECTORY "${arg_ROOT}/lib")
        file(GLOB_RECURSE moved RELATIVE "${arg_ROOT}/lib" LIST_DIRECTORIES false "${arg_ROOT}/lib/*")
        foreach(file IN LISTS moved)
            get_filename_component(folder "${arg_ROOT}/usr/lib/${file}" DIRECTORY)
            file(MAKE_DIRECTORY "${folder}")
            file(RENAME "${arg_ROOT}/lib/${file}" "${arg_ROOT}/usr/lib/${file}")
        endforeach()
        file(REMOVE_RECURSE "${arg_ROOT}/lib")
    endif()
    # The one aarch64 C library is the cross toolchain's.
    file(GLOB_RECURSE c_library "${arg_ROOT}/usr/lib/*/libc.so.6" "${arg_ROOT}/usr/lib/*/ld-linux-*")
    if(c_library)
        message(FATAL_ERROR "The private root ${arg_ROOT} holds a C library (${c_library}); "
                            "only the cross toolchain's may be used")
    endif()
    file(REMOVE_RECURSE "${download_dir}")
    file(WRITE "${stamp}" "${wanted}")
endfunction()

function(orvplugin_run_dpkg_deb)
    execute_process(COMMAND ${ORVPLUGIN_DPKG_DEB} ${ARGV} RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        string(REPLACE ";" " " shown "${ARGV}")
        message(FATAL_ERROR "dpkg-deb ${shown} failed: ${error}")
    endif()
endfunction()
