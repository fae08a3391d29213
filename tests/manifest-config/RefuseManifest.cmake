# Calls orvplugin_add_plugin with the manifest of case CASE, in script mode,
# where no OrvPlugin target exists: a manifest it accepts gets as far as
# "no OrvPlugin target", one it refuses stops before with its reason. The
# test that runs it matches the message.
include(${SOURCE_DIR}/cmake/OrvPluginAddPlugin.cmake)

string(REPEAT "n" 127 name_127)
string(REPEAT "n" 128 name_128)
string(REPEAT "d" 255 text_255)
string(REPEAT "d" 256 text_256)
set(offers_32 "")
foreach(i RANGE 1 32)
    list(APPEND offers_32 "t${i}:o${i}")
endforeach()
set(offers_33 ${offers_32} "t33:o33")
string(ASCII 9 tab)

# Each case's manifest words.
set(at-the-bounds LIBRARY_NAME "${name_127}" LIBRARY_VERSION 255.255.255.255 DESCRIPTION "${text_255}"
    PROVIDES "${name_127}:${name_127}")
set(most-offers LIBRARY_NAME "N" LIBRARY_VERSION 1 PROVIDES ${offers_32})
set(name-too-long LIBRARY_NAME "${name_128}" LIBRARY_VERSION 1)
set(description-too-long LIBRARY_NAME "N" LIBRARY_VERSION 1 DESCRIPTION "${text_256}")
set(type-too-long LIBRARY_NAME "N" LIBRARY_VERSION 1 PROVIDES "${name_128}:o")
set(object-name-too-long LIBRARY_NAME "N" LIBRARY_VERSION 1 PROVIDES "t:${name_128}")
set(too-many-offers LIBRARY_NAME "N" LIBRARY_VERSION 1 PROVIDES ${offers_33})
set(version-with-a-letter LIBRARY_NAME "N" LIBRARY_VERSION 1.2.x)
set(version-above-255 LIBRARY_NAME "N" LIBRARY_VERSION 1.256)
set(version-of-five LIBRARY_NAME "N" LIBRARY_VERSION 1.2.3.4.5)
set(control-character LIBRARY_NAME "N" LIBRARY_VERSION 1 DESCRIPTION "a${tab}b")
set(offer-without-a-colon LIBRARY_NAME "N" LIBRARY_VERSION 1 PROVIDES "sensor")
set(empty-type LIBRARY_NAME "N" LIBRARY_VERSION 1 PROVIDES ":name")
set(no-library-name LIBRARY_VERSION 1 PROVIDES "t:o")

if(NOT DEFINED ${CASE})
    message(FATAL_ERROR "no case ${CASE}")
endif()
orvplugin_add_plugin(NAME Refused SOURCES none.cpp ${${CASE}})
