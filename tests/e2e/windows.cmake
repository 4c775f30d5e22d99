# The end-to-end tests on Windows. The Linux ones above speak POSIX sockets,
# read /proc and core files and send signals; this one covers what the
# Windows binary must show: its configuration next to it, lookups, its log
# and a failed start without a console.
register_e2e_test(windows_service_test windows_service_test.cpp)
target_link_libraries(windows_service_test PRIVATE regclient)
