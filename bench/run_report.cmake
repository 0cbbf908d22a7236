# The send-run report benchmark (see the README, "Benchmarks").
add_executable(tarvolin-bench-run-report ${CMAKE_CURRENT_LIST_DIR}/bench_run_report.cpp
               ${CMAKE_CURRENT_LIST_DIR}/bench_support.h)
target_link_libraries(tarvolin-bench-run-report PRIVATE tarvolin_ui SQLite::SQLite3)
