# The crash guard's tests on Windows: a child program per event, whose dump
# the test reads. Under Wine a full-memory dump takes seconds, hence the
# longer time-out.
add_executable(crash_child_windows crash_child_windows.cpp)
target_link_libraries(crash_child_windows PRIVATE runtime_crash)
# Its faults are undefined behaviour that an optimiser may prove away.
target_compile_options(crash_child_windows PRIVATE -O0)
register_strict_warnings(crash_child_windows)

add_executable(crash_guard_windows_test crash_guard_windows_test.cpp)
target_link_libraries(crash_guard_windows_test PRIVATE test_support GTest::gtest GTest::gtest_main)
target_compile_definitions(crash_guard_windows_test PRIVATE
  CRASH_CHILD_PATH="$<TARGET_FILE:crash_child_windows>")
add_dependencies(crash_guard_windows_test crash_child_windows)
register_strict_warnings(crash_guard_windows_test)
gtest_discover_tests(crash_guard_windows_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 280)
