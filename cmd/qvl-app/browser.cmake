# The page in a real browser: Debian's Chromium, headless, loads the page from
# qvl_page_server (the embedded files with the app's headers and content
# policy) and goes through every screen with fixture views
# (tests/browser). Screenshots are kept in the build folder, page-shots/.
pkg_check_modules(PAGE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(qvl_page_server ${PROJECT_SOURCE_DIR}/tests/browser/page_server.cpp)
target_link_libraries(qvl_page_server PRIVATE qvl_appmain PkgConfig::PAGE_HTTPLIB)

add_test(NAME qvl_page_browser_test
  COMMAND ${QVL_NODE} --test ${PROJECT_SOURCE_DIR}/tests/browser/screens.test.mjs
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/browser)
set_tests_properties(qvl_page_browser_test PROPERTIES TIMEOUT 900
  ENVIRONMENT "QVL_PAGE_SERVER=$<TARGET_FILE:qvl_page_server>;QVL_PAGE_SHOTS=${PROJECT_BINARY_DIR}/page-shots")
