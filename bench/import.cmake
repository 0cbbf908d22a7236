# Benchmark of the address import: a generator of its input files and a timed
# run over them. Included from bench/CMakeLists.txt:
#   include(${CMAKE_CURRENT_LIST_DIR}/import.cmake)
# Run: bench/import_bench.sh BUILD_DIR [WORK_DIR]
add_executable(import_generate ${CMAKE_CURRENT_LIST_DIR}/import_generate.cpp)
target_link_libraries(import_generate PRIVATE tarvolin_addressbook)

add_executable(import_bench ${CMAKE_CURRENT_LIST_DIR}/import_bench.cpp)
target_link_libraries(import_bench PRIVATE tarvolin_addressbook)
