# quelix_component(NAME DEPS <targets...>)
# Every component is one static library quelix_<NAME> built from all sources
# of src/<NAME>/, with public headers under src/<NAME>/include.
function(quelix_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(quelix_${name} STATIC ${sources})
  add_library(quelix::${name} ALIAS quelix_${name})
  target_include_directories(quelix_${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(quelix_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()
