# The modules under src/ and the order between them, which the compiler
# enforces: a module sees its own headers and those of the modules below it,
# nothing else.
#
# Include lines name the module ("foundation/json/JsonReader.hpp"). A module's
# include directory is a folder of the build tree holding one link per module
# it may see (<build>/include/domain/foundation -> src/foundation, …), so an
# include of a module above it finds no file and fails to compile.
#
# scripts/check-folder-includes reads the table below for the same order.

get_filename_component(NIMBRA_MODULES_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../src" ABSOLUTE)

# Each module and the modules directly below it.
set(NIMBRA_MODULE_BELOW_foundation "")
set(NIMBRA_MODULE_BELOW_realtime "")
set(NIMBRA_MODULE_BELOW_domain foundation)
set(NIMBRA_MODULE_BELOW_application domain)
set(NIMBRA_MODULE_BELOW_persistence application)
set(NIMBRA_MODULE_BELOW_adapters application realtime)
set(NIMBRA_MODULE_BELOW_services foundation)
set(NIMBRA_MODULE_BELOW_appcore persistence adapters)
set(NIMBRA_MODULE_BELOW_gui appcore)
set(NIMBRA_MODULE_BELOW_screenshots gui)

# nimbra_module_closure(<out> <module>...): the modules named and every module
# below them.
function(nimbra_module_closure out)
  set(result "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue module)
    if(NOT module IN_LIST result)
      list(APPEND result ${module})
      list(APPEND queue ${NIMBRA_MODULE_BELOW_${module}})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# nimbra_module_include_dir(<out> <module>): the include directory of
# <module>, made on first use: it sees <module> and the modules below it.
function(nimbra_module_include_dir out module)
  set(dir "${CMAKE_BINARY_DIR}/include/${module}")
  get_property(made GLOBAL PROPERTY NIMBRA_MODULE_INCLUDE_DIRS)
  if(NOT dir IN_LIST made)
    if(NOT DEFINED NIMBRA_MODULE_BELOW_${module})
      message(FATAL_ERROR "nimbra_module_include_dir: ${module} is not in cmake/NimbraModules.cmake")
    endif()
    nimbra_module_closure(visible ${module})
    file(MAKE_DIRECTORY "${dir}")
    # Links a changed table no longer names go (the links only: they are
    # removed, never followed).
    file(GLOB present RELATIVE "${dir}" "${dir}/*")
    foreach(entry IN LISTS present)
      if(NOT entry IN_LIST visible)
        file(REMOVE "${dir}/${entry}")
      endif()
    endforeach()
    foreach(visible_module IN LISTS visible)
      if(EXISTS "${NIMBRA_MODULES_SOURCE_DIR}/${visible_module}")
        file(CREATE_LINK "${NIMBRA_MODULES_SOURCE_DIR}/${visible_module}" "${dir}/${visible_module}" SYMBOLIC)
      endif()
    endforeach()
    # Headers reached through the links keep the names they have under src/
    # in __FILE__, source locations and debug information. (The later map of
    # a file wins, so these follow the source tree's own.) Under ccache the
    # compiler is handed the directory relative to the build directory, as
    # include/<module>: that form is mapped too.
    if(TARGET nimbra_options)
      target_compile_options(nimbra_options INTERFACE
        "-ffile-prefix-map=${dir}/=src/" "-ffile-prefix-map=include/${module}/=src/")
    endif()
    set_property(GLOBAL APPEND PROPERTY NIMBRA_MODULE_INCLUDE_DIRS "${dir}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# nimbra_module_includes(<target> <PUBLIC|PRIVATE|INTERFACE> <module>): <target>
# sees <module> and the modules below it.
function(nimbra_module_includes target scope module)
  nimbra_module_include_dir(dir ${module})
  target_include_directories(${target} ${scope} "${dir}")
endfunction()
