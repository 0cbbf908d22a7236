# The check of a send's recipients against the suppression list (see the README).
add_executable(tarvolin-bench-suppression ${CMAKE_CURRENT_LIST_DIR}/bench_suppression.cpp)
target_link_libraries(tarvolin-bench-suppression PRIVATE tarvolin_addressbook)
