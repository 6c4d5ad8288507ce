# rk_add_plugin(TARGET SOURCES...): a plug-in module with the palette icon
# as its resource, that sees the host only through host/rkapi.h and links
# to the API library by name.
set(RK_RESOURCES ${PROJECT_SOURCE_DIR}/resources)
if(WIN32)
  enable_language(RC)
  set(RK_RESOURCE_SOURCE ${RK_RESOURCES}/resources.rc)
else()
  enable_language(ASM)
  set(RK_RESOURCE_SOURCE ${RK_RESOURCES}/resources_elf.S)
endif()

function(rk_add_plugin target)
  add_library(${target} MODULE ${ARGN} ${RK_RESOURCE_SOURCE})
  set_source_files_properties(${RK_RESOURCE_SOURCE} TARGET_DIRECTORY ${target} PROPERTIES
    OBJECT_DEPENDS ${RK_RESOURCES}/palette_icon.bmp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/host)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
    # An ELF plug-in calls the host through its GOT directly, as a Windows
    # one calls through its import table, with no PLT stub in between.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<BOOL:${WIN32}>>>:-fno-plt>
    $<$<COMPILE_LANGUAGE:ASM>:-I${RK_RESOURCES}>
    $<$<COMPILE_LANGUAGE:RC>:-I${RK_RESOURCES}>)
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden)
  target_link_libraries(${target} PRIVATE $<TARGET_LINKER_FILE:rkapilib>)
  add_dependencies(${target} rkapilib)
endfunction()
