# The send benchmark (see bench/send_benchmark.sh and the README).
add_executable(tarvolin-send-bench ${CMAKE_CURRENT_LIST_DIR}/send_bench.cpp
               ${CMAKE_CURRENT_LIST_DIR}/send_bench_common.h)
target_link_libraries(tarvolin-send-bench PRIVATE tarvolin_cli)
add_executable(tarvolin-send-window-bench ${CMAKE_CURRENT_LIST_DIR}/send_window_bench.cpp
               ${CMAKE_CURRENT_LIST_DIR}/send_bench_common.h)
target_link_libraries(tarvolin-send-window-bench PRIVATE tarvolin_ui)
