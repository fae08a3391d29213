# The Debian packages as a device or a developer gets them: makes them from
# a built tree with cpack, checks what their control parts say (Multi-Arch,
# the ldconfig trigger and no maintainer scripts, the symbols file, the
# plugin directory), has lintian check them (no error, warning or pedantic
# tag that is not overridden), and unpacks them into a scratch root. Against that root alone, with no other
# copy of the library in reach, it builds a host and plugin modules (the
# consumer project, through the CMake package and through pkg-config, and
# the example plugin project) and runs them and the packaged inspector,
# under the emulator for another machine's packages.
#
# cmake -DBUILD_DIR=<built tree> -DWORK_DIR=<scratch> -DSOURCE_DIR=<source tree>
#       -DINSTALL_PREFIX=<the tree's install prefix> -DLIBDIR=<lib dir> -DBINDIR=<bin dir>
#       -DINCLUDEDIR=<include dir> -DCXX=<compiler> -DBUILD_TYPE=<type> [-DGENERATOR=<name>]
#       [-DTOOLCHAIN_FILE=<file>] [-DEMULATOR=<command|args>] -P PackageTest.cmake
cmake_minimum_required(VERSION 3.20)

foreach(required BUILD_DIR WORK_DIR SOURCE_DIR INSTALL_PREFIX LIBDIR BINDIR INCLUDEDIR CXX)
    if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
        message(FATAL_ERROR "PackageTest.cmake needs -D${required}=...")
    endif()
endforeach()

function(run)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "WORKING_DIRECTORY;OUTPUT" "")
    set(command ${arg_UNPARSED_ARGUMENTS})
    string(REPLACE ";" " " shown "${command}")
    message(STATUS "+ ${shown}")
    if(NOT arg_WORKING_DIRECTORY)
        set(arg_WORKING_DIRECTORY "${WORK_DIR}")
    endif()
    execute_process(COMMAND ${command} WORKING_DIRECTORY "${arg_WORKING_DIRECTORY}"
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${out}\nfailed (${result}): ${shown}")
    endif()
    if(arg_OUTPUT)
        set(${arg_OUTPUT} "${out}" PARENT_SCOPE)
    else()
        message(STATUS "${out}")
    endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}" "${BUILD_DIR}/packages")
file(MAKE_DIRECTORY "${WORK_DIR}")

# ---- Make and lint ----

run("${CMAKE_CPACK_COMMAND}" --config "${BUILD_DIR}/CPackConfig.cmake" WORKING_DIRECTORY "${BUILD_DIR}")
file(GLOB packages "${BUILD_DIR}/packages/*.deb")
set(names "")
foreach(package IN LISTS packages)
    get_filename_component(name "${package}" NAME)
    string(REGEX REPLACE "_.*" "" name "${name}")
    list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "liborvplugin-dev;liborvplugin-doc;liborvplugin1;orvplugin-tools")
    message(FATAL_ERROR "cpack made the packages '${names}', not liborvplugin1, liborvplugin-dev, "
        "orvplugin-tools and liborvplugin-doc")
endif()

# ---- What the control parts say ----

# expect_field(<package file> <field> <value>): "" for a field that must be absent.
function(expect_field package_file field value)
    execute_process(COMMAND dpkg-deb --field "${package_file}" ${field}
        OUTPUT_VARIABLE actual OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT actual STREQUAL value)
        message(FATAL_ERROR "${package_file}: ${field} is '${actual}', not '${value}'")
    endif()
endfunction()

foreach(package IN LISTS packages)
    get_filename_component(name "${package}" NAME)
    string(REGEX REPLACE "_.*" "" name "${name}")
    set(control "${WORK_DIR}/control/${name}")
    file(MAKE_DIRECTORY "${control}")
    run(dpkg-deb --control "${package}" "${control}")
    # The dynamic linker's cache is renewed by the trigger alone.
    foreach(script preinst postinst prerm postrm)
        if(EXISTS "${control}/${script}")
            message(FATAL_ERROR "${name} has a ${script}: the packages need no maintainer scripts")
        endif()
    endforeach()
    run(dpkg-deb --contents "${package}" OUTPUT contents_${name})
endforeach()
foreach(package IN LISTS packages)
    if(package MATCHES "/(liborvplugin1|liborvplugin-dev)_")
        expect_field("${package}" Multi-Arch same)
    elseif(package MATCHES "/orvplugin-tools_")
        expect_field("${package}" Multi-Arch foreign)
    else()
        expect_field("${package}" Architecture all)
    endif()
endforeach()
file(READ "${WORK_DIR}/control/liborvplugin1/triggers" triggers)
if(NOT triggers MATCHES "(^|\n)activate-noawait ldconfig\n")
    message(FATAL_ERROR "liborvplugin1 has no ldconfig trigger:\n${triggers}")
endif()
file(READ "${WORK_DIR}/control/liborvplugin1/symbols" symbols)
foreach(library libqApi.so.1 libOrvApi.so.1 libOrvPlugin.so.1)
    if(NOT symbols MATCHES "(^|\n)${library} liborvplugin1 #MINVER#\n")
        message(FATAL_ERROR "liborvplugin1's symbols file lacks ${library}")
    endif()
endforeach()
string(REGEX REPLACE "^/" "" plugin_dir "${INSTALL_PREFIX}/${LIBDIR}/orvplugin/plugins")
if(NOT contents_liborvplugin1 MATCHES "drwxr-xr-x root/root +0 [^\n]* \\./${plugin_dir}/\n")
    message(FATAL_ERROR "liborvplugin1 does not make the plugin directory ${plugin_dir} (root's, mode 0755):\n${contents_liborvplugin1}")
endif()
# The key directory of a /usr install lies in /etc.
if(INSTALL_PREFIX STREQUAL "/usr" AND
   NOT contents_liborvplugin1 MATCHES "drwxr-xr-x root/root +0 [^\n]* \\./etc/orvplugin/keys/\n")
    message(FATAL_ERROR "liborvplugin1 does not make the key directory etc/orvplugin/keys (root's, mode 0755):\n${contents_liborvplugin1}")
endif()
if(NOT contents_orvplugin-tools MATCHES "/man1/orvplugin-inspect\\.1\\.gz\n")
    message(FATAL_ERROR "orvplugin-tools has no manual page of orvplugin-inspect")
endif()
foreach(part html/index.html html/md_docs_writing_a_host.html README.md docs/writing-a-host.md
             examples/host/Host.cpp examples/plugin-project/CMakeLists.txt)
    if(NOT contents_liborvplugin-doc MATCHES "/doc/liborvplugin-doc/${part}\n")
        message(FATAL_ERROR "liborvplugin-doc lacks ${part}")
    endif()
endforeach()

# Errors, warnings and pedantic tags fail unless overridden with a reason;
# the informational ones are shown.
run(lintian --pedantic --info --display-info --fail-on error,warning,pedantic ${packages})

# ---- Unpack into a scratch root ----

set(root "${WORK_DIR}/root")
foreach(package IN LISTS packages)
    run(dpkg-deb -x "${package}" "${root}")
endforeach()
set(prefix "${root}${INSTALL_PREFIX}")
# A copy of the library in the build machine's own folders could stand in
# for the packaged one unnoticed.
foreach(folder "${INSTALL_PREFIX}/${LIBDIR}" /usr/lib /usr/local/lib /usr/aarch64-linux-gnu/lib)
    if(EXISTS "${folder}/libOrvPlugin.so.1")
        message(FATAL_ERROR "${folder}/libOrvPlugin.so.1 exists: the test cannot tell it from the packaged library")
    endif()
endforeach()

# ---- Build against the root and run ----

set(common_args -DWORK_DIR=${WORK_DIR}/consumer -DPREFIX=${prefix} -DLIBDIR=${LIBDIR}
    -DCXX=${CXX} -DBUILD_TYPE=${BUILD_TYPE} "-DGENERATOR=${GENERATOR}")
if(TOOLCHAIN_FILE)
    list(APPEND common_args -DTOOLCHAIN_FILE=${TOOLCHAIN_FILE} "-DEMULATOR=${EMULATOR}")
endif()
run("${CMAKE_COMMAND}" ${common_args} -DSOURCE_DIR=${SOURCE_DIR}/tests/consumer -DINCLUDEDIR=${INCLUDEDIR}
    -DSYSROOT=${root}
    -P "${SOURCE_DIR}/tests/consumer/RunConsumerTest.cmake")
list(TRANSFORM common_args REPLACE "^-DWORK_DIR=.*" "-DWORK_DIR=${WORK_DIR}/plugin-project")
run("${CMAKE_COMMAND}" ${common_args} -DSOURCE_DIR=${SOURCE_DIR}/examples/plugin-project -DBINDIR=${BINDIR}
    -P "${SOURCE_DIR}/examples/plugin-project/RunPluginProjectTest.cmake")

list(TRANSFORM common_args REPLACE "^-DWORK_DIR=.*" "-DWORK_DIR=${WORK_DIR}/plugin-install")
run("${CMAKE_COMMAND}" ${common_args} -DSOURCE_DIR=${SOURCE_DIR}/tests/plugin-install -DBINDIR=${BINDIR}
    -P "${SOURCE_DIR}/tests/plugin-install/RunPluginInstallTest.cmake")

# The packaged inspector resolves a module's libraries as the dynamic linker
# would: each of ours must come from the root.
set(run_prefix "")
if(EMULATOR)
    string(REPLACE "|" ";" run_prefix "${EMULATOR}")
endif()
foreach(module "${WORK_DIR}/plugin-project/build/RuxAppHello.so" "${WORK_DIR}/consumer/cmake-consumer/RuxAppGreeter.so")
    run(${run_prefix} "${prefix}/${BINDIR}/orvplugin-inspect" --check --json "${module}" OUTPUT report)
    string(JSON count LENGTH "${report}" files 0 dependencies)
    set(ours 0)
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
        string(JSON name GET "${report}" files 0 dependencies ${index} name)
        string(JSON path GET "${report}" files 0 dependencies ${index} path)
        if(name MATCHES "^lib(OrvPlugin|OrvApi|qApi)\\.so\\.")
            math(EXPR ours "${ours} + 1")
            string(FIND "${path}" "${root}/" at)
            if(NOT at EQUAL 0)
                message(FATAL_ERROR "${module} would load ${name} from '${path}', not from the packages' root ${root}")
            endif()
        endif()
    endforeach()
    if(NOT ours EQUAL 3)
        message(FATAL_ERROR "the inspector found ${ours} of the three libraries for ${module}:\n${report}")
    endif()
endforeach()
message(STATUS "the packages in ${BUILD_DIR}/packages pass lintian and serve a host, plugins and the inspector on their own")
