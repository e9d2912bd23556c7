# The program qvl-app: its logic without a window (qvl_appmain, tested by
# qvl_app_test) and the window over GTK 3 and WebKitGTK (window.cpp only).
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 epoxy)

set(qvl_app_dir ${CMAKE_CURRENT_SOURCE_DIR})
add_library(qvl_appmain STATIC
  ${qvl_app_dir}/options.cpp ${qvl_app_dir}/startup.cpp ${qvl_app_dir}/policy.cpp ${qvl_app_dir}/bridge.cpp
  ${qvl_app_dir}/selftest.cpp ${qvl_app_dir}/instance.cpp)
target_include_directories(qvl_appmain PUBLIC ${qvl_app_dir})
target_link_libraries(qvl_appmain PUBLIC qvl_appcore qvl_appfrontend qvl_apphelp qvl_appapi qvl_paths qvl_platform qvl_base
  fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto)

add_executable(qvl-app ${qvl_app_dir}/main.cpp ${qvl_app_dir}/window.cpp)
target_compile_definitions(qvl-app PRIVATE QVL_APP_VERSION="v0.12.3")
# Beside qvl, where the installer looks for the app to put into Applications.
set_target_properties(qvl-app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/cmd/qvl)
target_link_libraries(qvl-app PRIVATE qvl_appmain PkgConfig::WEBKIT)

add_executable(qvl_app_test ${qvl_app_dir}/app_test.cpp)
target_link_libraries(qvl_app_test PRIVATE qvl_appmain GTest::gtest GTest::gmock GTest::gtest_main)
gtest_discover_tests(qvl_app_test DISCOVERY_MODE PRE_TEST)

# The whole app under a virtual display: the self-test in locked mode (skipped
# when no display server can start).
add_test(NAME qvl_app_selftest COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/app_selftest.sh ${PROJECT_BINARY_DIR})
set_tests_properties(qvl_app_selftest PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
