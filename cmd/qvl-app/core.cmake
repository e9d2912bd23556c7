# The desktop app's native logic that needs no window: the app channel's
# client and action runner, the navigation guard's decisions and the display
# preferences. No GTK or WebKit header is included here.
add_library(qvl_appcore STATIC
  ${CMAKE_CURRENT_LIST_DIR}/core/prefs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core/actor.cpp)
target_include_directories(qvl_appcore PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/internal)
target_link_libraries(qvl_appcore PUBLIC qvl_base qvl_apphelp qvl_appapi nlohmann_json::nlohmann_json PRIVATE fmt::fmt)

add_executable(qvl_appcore_test ${CMAKE_CURRENT_LIST_DIR}/core/core_test.cpp)
target_link_libraries(qvl_appcore_test PRIVATE qvl_appcore qvl_base_testing GTest::gtest GTest::gmock GTest::gtest_main)
gtest_discover_tests(qvl_appcore_test DISCOVERY_MODE PRE_TEST
  PROPERTIES ENVIRONMENT "QVL_TEST_BUILD_DIR=${PROJECT_BINARY_DIR}")
