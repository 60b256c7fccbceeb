# The desktop shell on GTK 3 + WebKitGTK 4.1: mv_app (the platform bodies
# beside mv_app_core, cmake/app_core.cmake), the morvane executable, and the
# browser tests (app: WebKitGTK under a display, label browser).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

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
target_compile_definitions(morvane PRIVATE MV_APP_ID="${MV_APP_ID}")
# Debian's WebKitGTK links a speech voice (flite's cmu_time_awb) whose 31,000
# relocations name its own symbols, and the dynamic loader looks each one up
# from the front of the process's library list, where the voice comes near
# the end. Named first, its lookups end at once: a third less of the loader's
# work before main (186 instead of 271 million instructions).
find_library(MV_FLITE_VOICE NAMES libflite_cmu_time_awb.so.1 flite_cmu_time_awb)
if(MV_FLITE_VOICE)
  target_link_options(morvane BEFORE PRIVATE LINKER:--push-state,--no-as-needed
    ${MV_FLITE_VOICE} LINKER:--pop-state)
endif()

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

# The memory diagnostic's web process extension (scripts/soak), in a folder
# of its own: the app loads it only when MORVANE_DIAG_GC names that folder.
pkg_check_modules(WEBEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(mv_collect_garbage MODULE ${CMAKE_SOURCE_DIR}/src/webprocess/collect_garbage_extension.cpp)
target_link_libraries(mv_collect_garbage PRIVATE PkgConfig::WEBEXT)
set_target_properties(mv_collect_garbage PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/webprocess)
add_dependencies(morvane mv_collect_garbage)
