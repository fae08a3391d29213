# The API reference: Doxygen over the public headers, the summary on its
# main page (docs/MainPage.dox), the guides (docs/*.md) and the README, into
# <build>/docs/html/index.html, by the target `docs`. Every public name must
# be documented and every warning fails the build.

set(orvplugin_public_headers
    ${ORVPLUGIN_PUBLIC_HEADERS_qApi} ${ORVPLUGIN_PUBLIC_HEADERS_OrvApi} ${ORVPLUGIN_PUBLIC_HEADERS_OrvPlugin})

find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
    add_custom_target(docs
        COMMAND ${CMAKE_COMMAND} -E echo "docs: the API reference needs doxygen (Debian: apt-get install doxygen)"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
    return()
endif()

set(DOXYGEN_PROJECT_NAME OrvPlugin)
set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
set(DOXYGEN_PROJECT_BRIEF "Plugin management for host applications on Linux sensor devices")
set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
set(DOXYGEN_GENERATE_HTML YES)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_HAVE_DOT NO)
set(DOXYGEN_QUIET YES)
# Headers appear by the names a program includes them with.
set(DOXYGEN_FULL_PATH_NAMES YES)
# The guides are pages named after their files under the top of the tree
# (md_docs_writing-a-host, ...).
set(DOXYGEN_STRIP_FROM_PATH ${PROJECT_SOURCE_DIR}/foundation ${PROJECT_SOURCE_DIR}/OrvApi ${PROJECT_SOURCE_DIR}/OrvPlugin
    ${PROJECT_SOURCE_DIR})
set(DOXYGEN_STRIP_FROM_INC_PATH ${DOXYGEN_STRIP_FROM_PATH})
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_EXTRACT_ALL NO)
set(DOXYGEN_EXTRACT_PRIVATE NO)
set(DOXYGEN_EXTRACT_STATIC YES)
set(DOXYGEN_SORT_MEMBER_DOCS NO)
# Helpers that public macros and templates need, not for callers.
set(DOXYGEN_EXCLUDE_SYMBOLS "*::detail" "*::detail::*")
# One comment before a group of declarations (///@{ ... ///@}) describes each.
set(DOXYGEN_DISTRIBUTE_GROUP_DOC YES)
set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
set(DOXYGEN_WARN_IF_DOC_ERROR YES)
set(DOXYGEN_WARN_NO_PARAMDOC NO)
set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
# The export markers are attributes, not names.
set(DOXYGEN_ENABLE_PREPROCESSING YES)
set(DOXYGEN_MACRO_EXPANSION YES)
set(DOXYGEN_EXPAND_ONLY_PREDEF YES)
set(DOXYGEN_PREDEFINED "QAPI_EXPORT=" "ORVAPI_EXPORT=" "ORVPLUGIN_EXPORT=" "__attribute__(x)=")

# The main page links the guides, each a Markdown page of its own, and the
# README, which the guides link back to.
set(ORVPLUGIN_GUIDES
    ${PROJECT_SOURCE_DIR}/docs/writing-a-host.md
    ${PROJECT_SOURCE_DIR}/docs/writing-a-plugin.md
    ${PROJECT_SOURCE_DIR}/docs/on-the-device.md
    ${PROJECT_SOURCE_DIR}/docs/safety.md
    ${PROJECT_SOURCE_DIR}/docs/inspector.md
    ${PROJECT_SOURCE_DIR}/docs/benchmarks.md
    ${PROJECT_SOURCE_DIR}/docs/building.md
    ${PROJECT_SOURCE_DIR}/docs/manifests.md)
doxygen_add_docs(docs ${PROJECT_SOURCE_DIR}/docs/MainPage.dox ${ORVPLUGIN_GUIDES} ${PROJECT_SOURCE_DIR}/README.md
    ${orvplugin_public_headers}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "API reference into ${PROJECT_BINARY_DIR}/docs/html")
