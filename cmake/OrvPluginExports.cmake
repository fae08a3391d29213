# Each shared library exports only its interface. Hidden visibility is the
# first filter; a linker version script is the second, because standard
# library templates instantiated with exported or standard types (a vector of
# strings, say) get default visibility and would otherwise leak as weak
# symbols whose set changes with the optimiser.

function(orvplugin_limit_exports target map)
    set(map_file "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/exports/${map}")
    target_link_options(${target} PRIVATE "LINKER:--version-script=${map_file}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map_file}")
endfunction()

orvplugin_limit_exports(qApi libqApi.map)
orvplugin_limit_exports(OrvApi libOrvApi.map)
orvplugin_limit_exports(OrvPlugin libOrvPlugin.map)
