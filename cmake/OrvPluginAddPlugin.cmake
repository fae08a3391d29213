# orvplugin_add_plugin(NAME <target> SOURCES <source>...
#                      [EARLY] [OUTPUT_NAME <name>] [DEFINITIONS <definition>...]
#                      [SIGNING_KEY <private key file>] [HOST_VERSION <version>]
#                      [LIBRARY_NAME <name> LIBRARY_VERSION <dotted version>
#                       [DESCRIPTION <text>] [PROVIDES <type>:<object name>...]])
#
# Builds a plugin module the way the plugin manager finds and loads it:
#   - a MODULE library named "RuxApp<name>.so" (<name> is OUTPUT_NAME, by
#     default the target's name), or "RuxApp<name>.x.so" with EARLY, the
#     inner extension that marks an early plugin; no "lib" prefix;
#   - hidden visibility, so that only the entry points marked ORVPLUGIN_ENTRY
#     are exported;
#   - every symbol resolved at link time (--no-undefined), not at dlopen;
#   - no standard-library symbols in its dynamic symbol table
#     (OrvPluginModule.map): the shared_ptr and make_shared code a module
#     instantiates exports type information with default visibility, and
#     each such symbol costs a search through every loaded object at every
#     dlopen. A module that needs a version script of its own cannot take
#     this one too (two anonymous version nodes do not combine);
#   - on x86-64 with GNU ld, two loadable segments instead of four
#     (-z noseparate-code, what gold and the aarch64 linkers do by default):
#     every dlopen maps each segment, and those mappings weigh more in a
#     module's load than its relocations;
#   - with GCC, no STB_GNU_UNIQUE symbols (-fno-gnu-unique): one such symbol
#     makes the dynamic linker keep the module mapped for ever, so unloading
#     it would close nothing;
#   - with HOST_VERSION, the OrvPlugin_HostVersion entry point defined by
#     ORVPLUGIN_HOST_VERSION("<version>") in a generated source, so that the
#     version is also in the module's note that orvplugin-inspect --check
#     reads (a module that defines the entry point itself leaves it out);
#   - with LIBRARY_NAME and LIBRARY_VERSION, the module's manifest written by
#     ORVPLUGIN_MANIFEST in a generated source: the name and version the
#     module gives PluginLib::Create, a one-line description, and for each
#     plugin object its record will hold, in registration order, its type
#     text and a name (PROVIDES, the type up to the first colon). A host
#     reads it without running the module (ReadPluginManifest, Catalogue,
#     orvplugin-inspect --list). A text the format cannot hold is refused
#     here: a version that is not one to four numbers up to 255, a control
#     character, a text longer than its bound, more than 32 offers;
#   - linked to the OrvPlugin library, whose PluginLib the module fills;
#   - with SIGNING_KEY, signed by orvplugin-sign as the last step of its
#     build (an Ed25519 private key in PEM form; a relative path is taken
#     from the calling directory). Whatever rewrites the file afterwards (a
#     strip at install or packaging time) takes the signature off again;
#   - built with its install run path (BUILD_WITH_INSTALL_RPATH; INSTALL_RPATH
#     is empty unless the project sets it, since the host has the library
#     mapped already), so that install(TARGETS) copies the module as it was
#     built and signed instead of rewriting its run path, which would break
#     the signature. A module that needs libraries of its own sets
#     INSTALL_RPATH to where they are, in the build tree as installed.
#
# Works in the library's own tree (target OrvPlugin) and for a project that
# found the installed package (target OrvPlugin::OrvPlugin).
function(orvplugin_add_plugin)
    cmake_parse_arguments(PARSE_ARGV 0 arg "EARLY"
        "NAME;OUTPUT_NAME;SIGNING_KEY;HOST_VERSION;LIBRARY_NAME;LIBRARY_VERSION;DESCRIPTION"
        "SOURCES;DEFINITIONS;PROVIDES")
    if(NOT arg_NAME)
        message(FATAL_ERROR "orvplugin_add_plugin: NAME <target> is required")
    endif()
    if(NOT arg_SOURCES)
        message(FATAL_ERROR "orvplugin_add_plugin(${arg_NAME}): SOURCES is required")
    endif()
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "orvplugin_add_plugin(${arg_NAME}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()

    # Before anything is made, so that bad input stops the configure at once.
    if(DEFINED arg_LIBRARY_NAME OR DEFINED arg_LIBRARY_VERSION OR DEFINED arg_DESCRIPTION OR DEFINED arg_PROVIDES)
        _orvplugin_manifest_source(${arg_NAME} manifest_source)
        list(APPEND arg_SOURCES "${manifest_source}")
    endif()

    if(TARGET OrvPlugin::OrvPlugin)
        set(library OrvPlugin::OrvPlugin)
    elseif(TARGET OrvPlugin)
        set(library OrvPlugin)
    else()
        message(FATAL_ERROR "orvplugin_add_plugin(${arg_NAME}): no OrvPlugin target; "
                            "call find_package(OrvPlugin) first")
    endif()

    set(output_name ${arg_NAME})
    if(arg_OUTPUT_NAME)
        set(output_name ${arg_OUTPUT_NAME})
    endif()
    set(suffix ${CMAKE_SHARED_MODULE_SUFFIX})
    if(arg_EARLY)
        set(suffix ".x${CMAKE_SHARED_MODULE_SUFFIX}")
    endif()

    if(DEFINED arg_HOST_VERSION)
        if(NOT arg_HOST_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
            message(FATAL_ERROR "orvplugin_add_plugin(${arg_NAME}): HOST_VERSION \"${arg_HOST_VERSION}\" is not a "
                                "dotted version such as 8.5.62.52")
        endif()
        set(host_version_source "${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}-host-version.cpp")
        file(CONFIGURE OUTPUT "${host_version_source}" CONTENT
            "// Written by orvplugin_add_plugin(HOST_VERSION): the host version the module declares.\n#include <OrvPlugin/Export.h>\n\nORVPLUGIN_HOST_VERSION(\"@arg_HOST_VERSION@\")\n"
            @ONLY)
        list(APPEND arg_SOURCES "${host_version_source}")
    endif()
    add_library(${arg_NAME} MODULE ${arg_SOURCES})
    target_link_libraries(${arg_NAME} PRIVATE ${library})
    if(arg_DEFINITIONS)
        target_compile_definitions(${arg_NAME} PRIVATE ${arg_DEFINITIONS})
    endif()
    set_target_properties(${arg_NAME} PROPERTIES
        PREFIX "RuxApp"
        OUTPUT_NAME ${output_name}
        SUFFIX ${suffix}
        CXX_VISIBILITY_PRESET hidden
        C_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        BUILD_WITH_INSTALL_RPATH ON)
    target_compile_options(${arg_NAME} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>)
    set(module_map "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/OrvPluginModule.map")
    target_link_options(${arg_NAME} PRIVATE LINKER:--no-undefined "LINKER:--version-script=${module_map}")
    set_property(TARGET ${arg_NAME} APPEND PROPERTY LINK_DEPENDS "${module_map}")
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
        # Decided once the directory is read, so that a linker chosen for the
        # target after this call is known.
        cmake_language(EVAL CODE "cmake_language(DEFER CALL _orvplugin_two_segments [[${arg_NAME}]])")
    endif()
    if(arg_SIGNING_KEY)
        _orvplugin_sign(${arg_NAME} "${arg_SIGNING_KEY}")
    endif()
endfunction()

# The bounds of the manifest's texts, in bytes, as OrvPlugin/PluginManifest.h
# states them (ManifestMax*); the compiler holds the generated source to the
# header's own, so a difference fails the build rather than a load.
set(_ORVPLUGIN_MANIFEST_MAX_LIBRARY_NAME 127)
set(_ORVPLUGIN_MANIFEST_MAX_DESCRIPTION 255)
set(_ORVPLUGIN_MANIFEST_MAX_TYPE 127)
set(_ORVPLUGIN_MANIFEST_MAX_OBJECT_NAME 127)
set(_ORVPLUGIN_MANIFEST_MAX_OFFERS 32)

# Refuses a manifest text that the format cannot hold; `what` names it.
function(_orvplugin_manifest_text target what text limit may_be_empty)
    string(LENGTH "${text}" length)
    if(length GREATER limit)
        message(FATAL_ERROR "orvplugin_add_plugin(${target}): ${what} \"${text}\" is ${length} bytes long, more than "
                            "the ${limit} a manifest holds")
    endif()
    if(length EQUAL 0 AND NOT may_be_empty)
        message(FATAL_ERROR "orvplugin_add_plugin(${target}): ${what} is empty")
    endif()
    string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 127 controls)
    if(text MATCHES "[${controls}]")
        message(FATAL_ERROR "orvplugin_add_plugin(${target}): ${what} \"${text}\" holds a control character, which "
                            "a manifest's one-line texts cannot hold")
    endif()
endfunction()

# A C++ string literal of `text`.
function(_orvplugin_literal text out)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Writes the source that holds the module's manifest, from the caller's
# LIBRARY_NAME, LIBRARY_VERSION, DESCRIPTION and PROVIDES.
function(_orvplugin_manifest_source target out)
    foreach(required LIBRARY_NAME LIBRARY_VERSION)
        if(NOT DEFINED arg_${required})
            message(FATAL_ERROR "orvplugin_add_plugin(${target}): a manifest needs ${required}")
        endif()
    endforeach()
    _orvplugin_manifest_text(${target} "LIBRARY_NAME" "${arg_LIBRARY_NAME}" ${_ORVPLUGIN_MANIFEST_MAX_LIBRARY_NAME} FALSE)
    set(version_ok FALSE)
    if(arg_LIBRARY_VERSION MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
        set(version_ok TRUE)
        string(REPLACE "." ";" components "${arg_LIBRARY_VERSION}")
        foreach(component IN LISTS components)
            string(LENGTH "${component}" digits)
            if(digits GREATER 3 OR component GREATER 255)
                set(version_ok FALSE)
            endif()
        endforeach()
    endif()
    if(NOT version_ok)
        message(FATAL_ERROR "orvplugin_add_plugin(${target}): LIBRARY_VERSION \"${arg_LIBRARY_VERSION}\" is not a "
                            "dotted version of one to four numbers up to 255, such as 1.2.0")
    endif()
    _orvplugin_manifest_text(${target} "DESCRIPTION" "${arg_DESCRIPTION}" ${_ORVPLUGIN_MANIFEST_MAX_DESCRIPTION} TRUE)
    list(LENGTH arg_PROVIDES offers)
    if(offers GREATER _ORVPLUGIN_MANIFEST_MAX_OFFERS)
        message(FATAL_ERROR "orvplugin_add_plugin(${target}): PROVIDES lists ${offers} plugin objects, more than the "
                            "${_ORVPLUGIN_MANIFEST_MAX_OFFERS} a manifest holds")
    endif()
    set(texts "${arg_LIBRARY_NAME}" "${arg_LIBRARY_VERSION}" "${arg_DESCRIPTION}")
    foreach(offer IN LISTS arg_PROVIDES)
        string(FIND "${offer}" ":" colon)
        if(colon LESS 0)
            message(FATAL_ERROR "orvplugin_add_plugin(${target}): PROVIDES \"${offer}\" is not <type>:<object name>")
        endif()
        string(SUBSTRING "${offer}" 0 ${colon} type)
        math(EXPR name_start "${colon} + 1")
        string(SUBSTRING "${offer}" ${name_start} -1 name)
        _orvplugin_manifest_text(${target} "the type of PROVIDES \"${offer}\"" "${type}"
                                 ${_ORVPLUGIN_MANIFEST_MAX_TYPE} FALSE)
        _orvplugin_manifest_text(${target} "the object name of PROVIDES \"${offer}\"" "${name}"
                                 ${_ORVPLUGIN_MANIFEST_MAX_OBJECT_NAME} FALSE)
        list(APPEND texts "${type}" "${name}")
    endforeach()
    set(arguments "")
    foreach(text IN LISTS texts)
        _orvplugin_literal("${text}" literal)
        string(APPEND arguments "\n    ${literal},")
    endforeach()
    string(REGEX REPLACE ",$" "" arguments "${arguments}")
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}-manifest.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT
        "// Written by orvplugin_add_plugin: what the module offers, readable without running it.\n#include <OrvPlugin/PluginManifest.h>\n\nORVPLUGIN_MANIFEST(@arguments@);\n"
        @ONLY)
    set(${out} "${source}" PARENT_SCOPE)
endfunction()

# The module is signed right after its link, in the same build step, so no
# unsigned module is ever left as up to date; a new key links it again.
function(_orvplugin_sign target key)
    if(TARGET OrvPlugin::orvplugin-sign)
        set(signer OrvPlugin::orvplugin-sign)
    elseif(TARGET orvplugin-sign OR ((NOT DEFINED ORVPLUGIN_BUILD_TOOLS OR ORVPLUGIN_BUILD_TOOLS)
                                     AND EXISTS ${PROJECT_SOURCE_DIR}/tools/sign/Main.cpp))
        # In the library's own tree the signer may be defined after the module,
        # and before the option that builds it is (on by default).
        set(signer orvplugin-sign)
        add_dependencies(${target} orvplugin-sign)
    else()
        message(FATAL_ERROR "orvplugin_add_plugin(${target}): SIGNING_KEY needs orvplugin-sign, which comes "
                            "with the tools package (find_package(OrvPlugin) finds it when that is installed)")
    endif()
    get_filename_component(key "${key}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${key}")
    # A cross build runs the signer, built for the target too, under the
    # emulator, which CMake puts in front of its own targets but not of an
    # imported one.
    set(_orvplugin_signer_command ${signer})
    if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
        set(_orvplugin_signer_command ${CMAKE_CROSSCOMPILING_EMULATOR} "$<TARGET_FILE:${signer}>")
    endif()
    set_target_properties(${target} PROPERTIES ORVPLUGIN_SIGNING_KEY "${key}"
        ORVPLUGIN_SIGNER_COMMAND "${_orvplugin_signer_command}")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${_orvplugin_signer_command} "${key}" "$<TARGET_FILE:${target}>"
        COMMENT "Signing the module ${target}"
        VERBATIM)
endfunction()

# orvplugin_install_plugin(<target> [DESTINATION <dir>] [COMPONENT <component>])
#
# Installs a module that orvplugin_add_plugin built, by default into the
# plugin directory the library was built with (OrvPlugin_PLUGIN_DIR), where
# discovery finds it (early plugins too). That directory is given as a path
# inside the install prefix when it lies there, so that `cmake --install
# --prefix`, DESTDIR and CPack place it as they place everything else, and
# as the absolute path otherwise (a plugin project installed to /usr/local
# still puts its modules where a /usr library looks). A signed module is
# signed again after an install that strips it (`cmake --install --strip`),
# with the key it was built with, so that the installed file verifies.
function(orvplugin_install_plugin target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION;COMPONENT" "")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "orvplugin_install_plugin(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT TARGET ${target})
        message(FATAL_ERROR "orvplugin_install_plugin(${target}): no such target; build it with orvplugin_add_plugin first")
    endif()
    set(destination "${arg_DESTINATION}")
    if(NOT destination)
        if(DEFINED OrvPlugin_PLUGIN_DIR)
            set(destination "${OrvPlugin_PLUGIN_DIR}")
        elseif(DEFINED ORVPLUGIN_DEFAULT_PLUGIN_DIR)
            set(destination "${ORVPLUGIN_DEFAULT_PLUGIN_DIR}")
        else()
            message(FATAL_ERROR "orvplugin_install_plugin(${target}): no plugin directory is known; "
                                "call find_package(OrvPlugin) first, or give DESTINATION <dir>")
        endif()
        file(RELATIVE_PATH in_prefix "${CMAKE_INSTALL_PREFIX}" "${destination}")
        if(NOT in_prefix MATCHES "^\\.\\./")
            set(destination "${in_prefix}")
        endif()
    endif()
    set(component "")
    if(arg_COMPONENT)
        set(component COMPONENT ${arg_COMPONENT})
    endif()
    install(TARGETS ${target} LIBRARY DESTINATION "${destination}" ${component})

    get_target_property(key ${target} ORVPLUGIN_SIGNING_KEY)
    if(NOT key)
        return()
    endif()
    get_target_property(signer ${target} ORVPLUGIN_SIGNER_COMMAND)
    if(TARGET "${signer}")
        set(signer "$<TARGET_FILE:${signer}>")
    endif()
    if(IS_ABSOLUTE "${destination}")
        set(installed "\$ENV{DESTDIR}${destination}/$<TARGET_FILE_NAME:${target}>")
    else()
        set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
    endif()
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            message(STATUS \"Signing the stripped ${installed} again\")
            execute_process(
                COMMAND ${signer} [[${key}]] \"${installed}\"
                RESULT_VARIABLE signed)
            if(NOT signed EQUAL 0)
                message(FATAL_ERROR \"orvplugin-sign could not sign ${installed} again (\${signed})\")
            endif()
        endif()
        " ${component})
endfunction()

# Only GNU ld splits a module into four segments, and only GNU ld and lld know
# -z noseparate-code: gold, which already makes two, refuses the option. So
# it is given unless the target or the module link flags pick another linker
# than GNU ld, and only if the default linker takes it.
function(_orvplugin_two_segments target)
    get_target_property(options ${target} LINK_OPTIONS)
    get_target_property(linker_type ${target} LINKER_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    set(flags "${options} ${CMAKE_MODULE_LINKER_FLAGS} ${CMAKE_MODULE_LINKER_FLAGS_${config}}")
    if(flags MATCHES "-fuse-ld=" AND NOT flags MATCHES "-fuse-ld=bfd")
        return()
    endif()
    if(linker_type AND NOT linker_type STREQUAL "DEFAULT" AND NOT linker_type MATCHES "BFD")
        return()
    endif()
    include(CheckLinkerFlag)
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    set(language C)
    if(CXX IN_LIST languages)
        set(language CXX)
    endif()
    check_linker_flag(${language} "LINKER:-z,noseparate-code" ORVPLUGIN_LINKER_TAKES_NOSEPARATE_CODE)
    if(ORVPLUGIN_LINKER_TAKES_NOSEPARATE_CODE)
        target_link_options(${target} PRIVATE LINKER:-z,noseparate-code)
    endif()
endfunction()
