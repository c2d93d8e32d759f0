# Included by cpack once for each generator. A Debian package names the
# project's licence in its copyright file, where Debian's tools look for it,
# instead of carrying the text: it is made of the chosen components, all in one
# package.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENTS_ALL Unspecified debian)
endif()
