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
# Before main the dynamic loader binds some 160,000 symbol references of
# WebKitGTK and its libraries, looking each up along the process's library
# list from the front; the libraries that most lookups end in (the JavaScript
# engine, a speech voice whose 31,000 references name its own symbols, the
# C and C++ runtimes, ...) come late in that list as the link leaves it.
# Named first, in this order, they cut the walk to 58% and the start before
# main by a tenth (48 to 45 ms here; 69 to 61 ms on a busy machine). Libraries that define a same symbol keep the
# order the loader gave them, so every reference binds where it did; one
# that is missing is left out.
set(MV_LINK_FIRST libjavascriptcoregtk-4.1.so.0 libflite_cmu_time_awb.so.1 libstdc++.so.6
  libm.so.6 libc.so.6 libssl.so.3 libcrypto.so.3 libglib-2.0.so.0 libepoxy.so.0
  libgstreamer-1.0.so.0 libgobject-2.0.so.0 libsqlite3.so.0 libwebkit2gtk-4.1.so.0
  libicui18n.so.72 libicuuc.so.72 libgtk-3.so.0 libgdk-3.so.0 libgstgl-1.0.so.0 libX11.so.6
  libyuv.so.0 libgio-2.0.so.0)
set(MV_LINK_FIRST_PATHS)
foreach(name ${MV_LINK_FIRST})
  string(MAKE_C_IDENTIFIER "MV_LIB_${name}" var)
  find_library(${var} NAMES ${name})
  if(${var})
    list(APPEND MV_LINK_FIRST_PATHS ${${var}})
  endif()
endforeach()
if(MV_LINK_FIRST_PATHS)
  target_link_options(morvane BEFORE PRIVATE LINKER:--push-state,--no-as-needed
    ${MV_LINK_FIRST_PATHS} LINKER:--pop-state)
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
