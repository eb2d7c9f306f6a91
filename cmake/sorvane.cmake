# Helpers shared by the build files.

# Extra libraries the engine links (added as subsystems need them).
set(SORVANE_COMMON_LIBS "")
set(SORVANE_ENGINE_LIBS "")
find_library(SORVANE_LIBJPEG jpeg)
if(NOT SORVANE_LIBJPEG)
  message(FATAL_ERROR "libjpeg not found: run scripts/install-deps (libjpeg62-turbo-dev)")
endif()
# FFmpeg's libavutil: the integer FFT behind the 1024-point inverse transform.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBAVUTIL REQUIRED IMPORTED_TARGET libavutil)
list(APPEND SORVANE_ENGINE_LIBS PkgConfig::LIBAVUTIL)

# sorvane_object_library(name dir): every .cpp below dir becomes OBJECT library sorvane_obj_<name>.
function(sorvane_object_library name dir)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_library(sorvane_obj_${name} OBJECT ${_sources})
  target_include_directories(sorvane_obj_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(sorvane_obj_${name} PRIVATE SORVANE_MODULE_${name})
endfunction()
