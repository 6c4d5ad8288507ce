# What cmake --install puts in place, and the archives CPack makes of it
# (cpack --config build/CPackConfig.cmake, into build/packages):
#   plugin    the plug-in for the host, Windows only: average_vertices.dll,
#             INSTALL.txt and CHANGELOG.md, nothing else, so that nothing of
#             the stand-in can reach a host's folder;
#   headless  rkhost, the stand-in host library, the plug-in, README.txt and
#             CHANGELOG.md, in one folder, runnable where unpacked.
# scripts/check-packages unpacks each and runs it.
# Installing and packing need only what they ship to be built, not the
# tests (the packages target builds those three).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(RK_TEXTS ${CMAKE_BINARY_DIR}/packaging)
# The texts are read on Windows, too: there they get Windows line ends.
if(WIN32)
  set(RK_NEWLINES CRLF)
  set(RK_PLATFORM win32)
else()
  set(RK_NEWLINES UNIX)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" RK_PLATFORM)
endif()
set(RK_PLUGIN_FILE average_vertices${CMAKE_SHARED_MODULE_SUFFIX})
if(WIN32)
  set(RK_STANDIN_FILE rkapilib.dll)
  set(RK_RKHOST rkhost.exe)
  set(RK_RKHOST_FILE rkhost.exe)
  set(RK_PLATFORM_NOTE "
On Linux, run it under Wine: wine rkhost.exe demo. Wine prints diagnostics
of its own; WINEDEBUG=-all quiets them.
")
else()
  set(RK_STANDIN_FILE librkapilib.so)
  set(RK_RKHOST ./rkhost)
  set(RK_RKHOST_FILE rkhost)
  set(RK_PLATFORM_NOTE "")
endif()
foreach(text install_plugin.txt readme_headless.txt)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${text}.in ${RK_TEXTS}/${text} @ONLY NEWLINE_STYLE ${RK_NEWLINES})
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${RK_TEXTS}/CHANGELOG.md @ONLY NEWLINE_STYLE ${RK_NEWLINES})

if(WIN32)
  install(TARGETS average_vertices LIBRARY DESTINATION . COMPONENT plugin)
  install(FILES ${RK_TEXTS}/install_plugin.txt DESTINATION . RENAME INSTALL.txt COMPONENT plugin)
  install(FILES ${RK_TEXTS}/CHANGELOG.md DESTINATION . COMPONENT plugin)
endif()

# The import library stays in the build: nothing links against the stand-in.
install(TARGETS rkhost rkapilib average_vertices
  RUNTIME DESTINATION . COMPONENT headless
  LIBRARY DESTINATION . COMPONENT headless)
install(FILES ${RK_TEXTS}/readme_headless.txt DESTINATION . RENAME README.txt COMPONENT headless)
install(FILES ${RK_TEXTS}/CHANGELOG.md DESTINATION . COMPONENT headless)

# One archive for each product, each with its own name and top folder:
# "cpack -D RK_PACKAGE=plugin" or "=headless" (the default) in the build,
# or both with cmake --build BUILD --target packages.
if(WIN32)
  set(RK_PACKAGES plugin headless)
  set(RK_PLUGIN_PACKAGE 1)
else()
  set(RK_PACKAGES headless)
  set(RK_PLUGIN_PACKAGE 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/RkPackageProducts.cmake.in ${RK_TEXTS}/RkPackageProducts.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${RK_TEXTS}/RkPackageProducts.cmake)
set(CPACK_PACKAGE_NAME AverageVertices)
set(CPACK_PACKAGE_VENDOR "Rakvel, Inc.")
set(CPACK_PACKAGE_VERSION ${RK_PLUGIN_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
include(CPack)

set(RK_PACKAGE_COMMANDS "")
foreach(product ${RK_PACKAGES})
  list(APPEND RK_PACKAGE_COMMANDS COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
       -D RK_PACKAGE=${product})
endforeach()
add_custom_target(packages ${RK_PACKAGE_COMMANDS} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
add_dependencies(packages rkhost rkapilib average_vertices)
