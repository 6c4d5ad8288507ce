# rk_version.h: the versions set in the top CMakeLists.txt, for the
# plug-in's strings and tags and for rkhost --version. Link rk_version to
# see it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/rk_version.h.in ${CMAKE_BINARY_DIR}/generated/rk_version.h @ONLY)
add_library(rk_version INTERFACE)
target_include_directories(rk_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
