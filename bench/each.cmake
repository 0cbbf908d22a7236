# One message per recipient (see bench/each_benchmark.sh and the README).
add_executable(tarvolin-each-bench ${CMAKE_CURRENT_LIST_DIR}/each_bench.cpp)
target_link_libraries(tarvolin-each-bench PRIVATE tarvolin_mail)
