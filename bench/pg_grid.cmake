# The grid load from a PostgreSQL server beside psql's \copy (see the README).
add_executable(tarvolin-bench-pg-grid ${CMAKE_CURRENT_LIST_DIR}/bench_pg_grid.cpp)
target_link_libraries(tarvolin-bench-pg-grid PRIVATE tarvolin_addressbook Qt6::Network Qt6::Test PkgConfig::LIBPQ)
