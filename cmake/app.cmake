# The desktop shell on GTK 3 + WebKitGTK 4.1: mv_app_core (portable shell
# logic, no GTK), mv_app (the platform bodies), the morvane executable, and
# their tests (app_unit: no display, label unit; app: WebKitGTK under a
# display, label browser).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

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

add_library(mv_app STATIC ${MV_APP_PLATFORM_SOURCES})
target_include_directories(mv_app PUBLIC src)
target_link_libraries(mv_app PUBLIC mv_app_core mv_sysinfo PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::GIO CURL::libcurl
  PkgConfig::SODIUM)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/app/update_signature_sodium.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS MV_UPDATE_PUBKEY="${MORVANE_UPDATE_PUBKEY}")
# Printing talks to CUPS (Debian's libcups2-dev has no pkg-config file).
find_library(MV_CUPS_LIB cups)
if(MV_CUPS_LIB)
  target_link_libraries(mv_app PUBLIC ${MV_CUPS_LIB})
endif()

add_executable(morvane ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(morvane PRIVATE mv_app)
set_target_properties(morvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

mv_tests(app_unit unit mv_app_core)
mv_tests(app browser mv_app)
# Browser tests start the real executable (single instance, start-up).
file(GLOB MV_BROWSER_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/app/*_test.cpp)
foreach(f ${MV_BROWSER_TESTS})
  get_filename_component(name ${f} NAME_WE)
  if(TARGET ${name})
    add_dependencies(${name} morvane)
  endif()
endforeach()
# The window test drags the window through the window manager like a user.
pkg_check_modules(XTEST IMPORTED_TARGET x11 xtst)
if(TARGET window_test AND XTEST_FOUND)
  target_link_libraries(window_test PRIVATE PkgConfig::XTEST)
endif()
