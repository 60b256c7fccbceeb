# The desktop shell's portable half: mv_app_core (shell logic with no GTK)
# and its unit tests (app_unit, label unit). Built in every build, the
# sanitizer builds included, so the shell's parsers run under them too.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)

file(GLOB MV_APP_ALL CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/*.cpp)
set(MV_APP_CORE_SOURCES "")
set(MV_APP_PLATFORM_SOURCES "")
foreach(f ${MV_APP_ALL})
  get_filename_component(name ${f} NAME_WE)
  if(name STREQUAL "main")
    continue()
  elseif(name MATCHES "_(gtk|linux|curl|cups|sodium)$")
    list(APPEND MV_APP_PLATFORM_SOURCES ${f})
  else()
    list(APPEND MV_APP_CORE_SOURCES ${f})
  endif()
endforeach()

add_library(mv_app_core STATIC ${MV_APP_CORE_SOURCES})
target_include_directories(mv_app_core PUBLIC src)
target_link_libraries(mv_app_core PUBLIC mv_offline mv_page PkgConfig::PNG Threads::Threads)

mv_tests(app_unit unit mv_app_core)
