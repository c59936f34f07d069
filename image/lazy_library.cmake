# Codec libraries opened on first use (image/lazy_library.h). Their wrappers
# form an archive of their own, linked after the core and kept out of the
# programs' exported symbols (--exclude-libs), so that another library in the
# process that uses the same codec library binds to the real one.
add_library(tintavo_lazy STATIC)
target_include_directories(tintavo_lazy PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(tintavo_core PUBLIC tintavo_lazy)
target_link_options(tintavo_lazy INTERFACE "LINKER:--exclude-libs,libtintavo_lazy.a")

# tintavo_lazy_library(<pkg-config prefix> LIBRARIES <names> SOURCES <files>)
# adds the wrapper files and, for each library name ("webp" for libwebp),
# defines TINTAVO_SONAME_<name> as the soname of the file pkg-config found.
function(tintavo_lazy_library prefix)
  cmake_parse_arguments(PARSE_ARGV 1 _lazy "" "" "LIBRARIES;SOURCES")
  foreach(_name IN LISTS _lazy_LIBRARIES)
    set(_soname "")
    foreach(_path IN LISTS ${prefix}_LINK_LIBRARIES)
      get_filename_component(_file "${_path}" NAME)
      if(_file MATCHES "^lib${_name}\\.so")
        execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${_path}" OUTPUT_VARIABLE _dump ERROR_QUIET)
        if(_dump MATCHES "SONAME +([^ \n]+)")
          set(_soname ${CMAKE_MATCH_1})
        endif()
      endif()
    endforeach()
    if(_soname STREQUAL "")
      message(FATAL_ERROR "No shared library with a soname for lib${_name} in ${${prefix}_LINK_LIBRARIES}")
    endif()
    target_compile_definitions(tintavo_lazy PRIVATE "TINTAVO_SONAME_${_name}=\"${_soname}\"")
  endforeach()
  target_sources(tintavo_lazy PRIVATE ${_lazy_SOURCES})
  target_include_directories(tintavo_lazy PRIVATE ${${prefix}_INCLUDE_DIRS})
  target_compile_options(tintavo_lazy PRIVATE ${${prefix}_CFLAGS_OTHER})
endfunction()
