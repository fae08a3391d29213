# The hardening that Debian's build flags give a package, for the three
# libraries and the tools: what a device ships and a host loads.
#
#   fortify          -D_FORTIFY_SOURCE=2 (optimised builds only: without
#                    optimisation the checks are not made and glibc warns;
#                    and not under ORVPLUGIN_SANITIZE, whose checks are wider
#                    and whose interceptors expect the plain functions)
#   stack-protector  -fstack-protector-strong
#   relro            -Wl,-z,relro
#   now              -Wl,-z,now
#
# ORVPLUGIN_HARDENING lists the ones the libraries get. Each was measured
# with bench/run against a build without it (bench/README.md,
# "Hardening"); one that costs more than 1% of a host's start-up
# instructions, at N = 0 or per plugin, is left out of the default, and the
# runtime package's lintian overrides give the figure. That is -z now: the
# dynamic linker then binds every function the libraries call when a host
# starts, 8.6% more instructions at N = 0. The tools (orvplugin-inspect,
# orvplugin-sign) and the crash journal's probe, whose start-up no host
# start waits for, get all four.
set(orvplugin_hardening_all fortify stack-protector relro now)
set(ORVPLUGIN_HARDENING "fortify;stack-protector;relro"
    CACHE STRING "Hardening for the three libraries: any of ${orvplugin_hardening_all}")

# orvplugin_harden(FEATURES <feature>... TARGETS <target>...): compiles the
# targets (objects and static parts included) with the features' flags and
# links the shared libraries and executables among them with their linker
# options.
function(orvplugin_harden)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "FEATURES;TARGETS")
    foreach(feature IN LISTS arg_FEATURES)
        if(NOT feature IN_LIST orvplugin_hardening_all)
            message(FATAL_ERROR "orvplugin_harden: unknown feature '${feature}' (known: ${orvplugin_hardening_all})")
        endif()
    endforeach()
    foreach(target IN LISTS arg_TARGETS)
        if("fortify" IN_LIST arg_FEATURES AND NOT ORVPLUGIN_SANITIZE)
            # Replaces a level the toolchain may already define.
            target_compile_options(${target} PRIVATE
                "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
        endif()
        if("stack-protector" IN_LIST arg_FEATURES)
            target_compile_options(${target} PRIVATE -fstack-protector-strong)
        endif()
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(SHARED_LIBRARY|EXECUTABLE)$")
            continue()
        endif()
        if("relro" IN_LIST arg_FEATURES)
            target_link_options(${target} PRIVATE LINKER:-z,relro)
        endif()
        if("now" IN_LIST arg_FEATURES)
            target_link_options(${target} PRIVATE LINKER:-z,now)
        endif()
    endforeach()
endfunction()
