# The desktop page, compiled into the app: every page file and the vendor files
# from npm become one table in the library qvl_appfrontend (frontend/assets.h).
# The page's pure modules are tested under node (ctest qvl_page_test).
find_program(QVL_NODE node REQUIRED)
set(qvl_page_dir ${CMAKE_CURRENT_SOURCE_DIR}/frontend)
set(qvl_page_embed ${CMAKE_CURRENT_SOURCE_DIR}/frontend-embed.mjs)

# three.js and the fonts come from the lock file; install them when missing.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/page-deps RESULT_VARIABLE qvl_page_deps_rc)
if(NOT qvl_page_deps_rc EQUAL 0)
  message(FATAL_ERROR "the desktop page's npm packages are missing: run scripts/deps")
endif()

# Configure again when a page file comes or goes, or the lock changes.
file(GLOB qvl_page_watch CONFIGURE_DEPENDS
  ${qvl_page_dir}/* ${qvl_page_dir}/css/* ${qvl_page_dir}/js/* ${qvl_page_dir}/js/*/* ${qvl_page_dir}/img/* ${qvl_page_dir}/test/*)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qvl_page_dir}/package-lock.json)

execute_process(COMMAND ${QVL_NODE} ${qvl_page_embed} list ${qvl_page_dir}
  OUTPUT_VARIABLE qvl_page_files RESULT_VARIABLE qvl_page_list_rc)
if(NOT qvl_page_list_rc EQUAL 0)
  message(FATAL_ERROR "could not list the desktop page's files")
endif()
string(STRIP "${qvl_page_files}" qvl_page_files)
string(REPLACE "\n" ";" qvl_page_files "${qvl_page_files}")

set(qvl_page_cpp ${CMAKE_CURRENT_BINARY_DIR}/frontend_assets.cpp)
add_custom_command(OUTPUT ${qvl_page_cpp}
  COMMAND ${QVL_NODE} ${qvl_page_embed} cpp ${qvl_page_dir} ${qvl_page_cpp}
  DEPENDS ${qvl_page_embed} ${qvl_page_files}
  COMMENT "Embedding the desktop page"
  VERBATIM)
add_library(qvl_appfrontend STATIC ${qvl_page_cpp} ${CMAKE_CURRENT_SOURCE_DIR}/frontend/assets.h)
target_include_directories(qvl_appfrontend PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

file(GLOB qvl_page_tests CONFIGURE_DEPENDS ${qvl_page_dir}/test/*.test.mjs)
list(SORT qvl_page_tests)
add_test(NAME qvl_page_test COMMAND ${QVL_NODE} --test ${qvl_page_tests} WORKING_DIRECTORY ${qvl_page_dir})

add_executable(qvl_appfrontend_test ${qvl_page_dir}/test/assets_test.cpp ${qvl_page_dir}/test/baitwords_test.cpp)
target_compile_definitions(qvl_appfrontend_test PRIVATE QVL_PAGE_DIR="${qvl_page_dir}")
target_link_libraries(qvl_appfrontend_test PRIVATE qvl_appfrontend qvl_appapi qvl_baits nlohmann_json::nlohmann_json
  GTest::gtest GTest::gtest_main)
gtest_discover_tests(qvl_appfrontend_test DISCOVERY_MODE PRE_TEST)
