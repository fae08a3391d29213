# Run by cpack on the packages it made (CPACK_POST_BUILD_SCRIPTS), for what
# CPack 3.25 cannot say itself:
#   - the Multi-Arch field (CPACK_ORVPLUGIN_MULTI_ARCH, "<package>=<value>"
#     items), so that the runtime and development packages of two machines
#     install side by side and the tools satisfy any machine's dependency;
#   - no ldconfig in maintainer scripts: CPack writes a postinst and a postrm
#     that call it for every package with a library under /usr/lib, where the
#     runtime package's ldconfig trigger (packaging/triggers) does the work.
# Each package is unpacked with dpkg-deb, changed, and built again.
find_program(dpkg_deb dpkg-deb)
if(NOT dpkg_deb)
    message(FATAL_ERROR "FinishPackages.cmake needs dpkg-deb (Debian package dpkg)")
endif()

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        string(REPLACE ";" " " shown "${ARGV}")
        message(FATAL_ERROR "failed (${result}): ${shown}\n${out}${error}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The Multi-Arch value given for `package`, or "" for none.
function(multi_arch_of package out)
    set(value "")
    foreach(item IN LISTS CPACK_ORVPLUGIN_MULTI_ARCH)
        if(item MATCHES "^([^=]+)=(same|foreign|allowed)$" AND CMAKE_MATCH_1 STREQUAL package)
            set(value "${CMAKE_MATCH_2}")
        endif()
    endforeach()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Drops a postinst or postrm whose only work is CPack's ldconfig call.
function(drop_ldconfig_script control_dir name)
    set(script "${control_dir}/${name}")
    if(NOT EXISTS "${script}")
        return()
    endif()
    file(STRINGS "${script}" lines)
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(NOT line MATCHES "^(#.*|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|ldconfig|fi|)$")
            message(FATAL_ERROR "${script} does more than call ldconfig ('${line}'): a maintainer script of ours must not be dropped")
        endif()
    endforeach()
    file(REMOVE "${script}")
endfunction()

foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
    run("${dpkg_deb}" --field "${package_file}" Package)
    string(STRIP "${run_output}" package)
    get_filename_component(work "${package_file}" DIRECTORY)
    set(tree "${work}/finish-${package}")
    file(REMOVE_RECURSE "${tree}")
    run("${dpkg_deb}" --raw-extract "${package_file}" "${tree}")

    multi_arch_of(${package} multi_arch)
    if(multi_arch)
        file(READ "${tree}/DEBIAN/control" control)
        if(control MATCHES "\nMulti-Arch:")
            message(FATAL_ERROR "${package_file} has a Multi-Arch field already")
        endif()
        string(REGEX REPLACE "(Architecture: [^\n]*)" "\\1\nMulti-Arch: ${multi_arch}" control "${control}")
        file(WRITE "${tree}/DEBIAN/control" "${control}")
    endif()
    drop_ldconfig_script("${tree}/DEBIAN" postinst)
    drop_ldconfig_script("${tree}/DEBIAN" postrm)

    file(REMOVE "${package_file}")
    run("${dpkg_deb}" --root-owner-group --build "${tree}" "${package_file}")
    file(REMOVE_RECURSE "${tree}")
endforeach()
