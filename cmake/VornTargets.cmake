# Helpers shared by every folder's CMakeLists.txt.
#
# Each subsystem of libvornserver is an OBJECT library vorn_<layer> built from
# every .cpp in its folder. Layers name the layers below them with
# vorn_layer(<layer> DEPENDS ...); tests and benchmarks link the objects of a
# layer and everything under it without linking the whole shared library, so a
# layer can be tested while a higher one is still being written.

# Include root: sources include "util/vstring.h", "core/vornstring.h", ...
add_library(vorn_headers INTERFACE)
# An installed copy has the same tree under include/vornserver (oster's own
# headers under include/oster); the generated config/install_dirs.h joins it.
target_include_directories(vorn_headers INTERFACE
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR};${PROJECT_BINARY_DIR}/generated;${BDB_INCLUDE_DIR}>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vornserver;${CMAKE_INSTALL_INCLUDEDIR}>")
target_compile_definitions(vorn_headers INTERFACE _GNU_SOURCE)

function(vorn_layer layer)
  cmake_parse_arguments(L "" "" "DEPENDS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A layer whose folder has no source yet still yields a (empty) target.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/empty_${layer}.cpp "")
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/empty_${layer}.cpp)
  endif()
  add_library(vorn_${layer} OBJECT ${srcs})
  target_link_libraries(vorn_${layer} PUBLIC vorn_headers)
  # oster's include directories only: its objects come in through the final link.
  target_include_directories(vorn_${layer} PUBLIC $<TARGET_PROPERTY:oster,INTERFACE_INCLUDE_DIRECTORIES>)
  set(closure ${layer})
  foreach(dep IN LISTS L_DEPENDS)
    get_property(sub GLOBAL PROPERTY VORN_LAYER_CLOSURE_${dep})
    list(APPEND closure ${sub})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY VORN_LAYER_CLOSURE_${layer} ${closure})
endfunction()

# vorn_link_layer(<target> <layer>): link the objects of <layer> and all layers
# below it, plus oster and Berkeley DB, into an executable.
function(vorn_link_layer target layer)
  get_property(closure GLOBAL PROPERTY VORN_LAYER_CLOSURE_${layer})
  foreach(l IN LISTS closure)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:vorn_${l}>)
  endforeach()
  target_link_libraries(${target} PRIVATE vorn_headers oster ${BDB_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
