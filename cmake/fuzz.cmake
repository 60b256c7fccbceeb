# libFuzzer targets: one program per fuzz/*_fuzz.cpp, named for the file.
# clang only. The libraries they link get coverage instrumentation
# (-fsanitize=fuzzer-no-link), so one sanitizer build serves the unit tests
# and the fuzz targets.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MV_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
endif()
# The unit tests link the instrumented libraries without libFuzzer; the
# AddressSanitizer runtime is what provides the coverage hooks for them.
if(NOT MV_SANITIZE MATCHES "address")
  message(FATAL_ERROR "MV_FUZZ needs MV_SANITIZE=address,undefined")
endif()
foreach(lib mv_offline mv_app_core mv_sysinfo)
  if(TARGET ${lib})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endforeach()
file(GLOB MV_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(f ${MV_FUZZ_SOURCES})
  get_filename_component(name ${f} NAME_WE)
  add_executable(${name} ${f})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE mv_app_core)
  if(TARGET mv_sysinfo)
    target_link_libraries(${name} PRIVATE mv_sysinfo)
  endif()
endforeach()
