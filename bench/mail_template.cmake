# Benchmark of the mail templates: rendering a body of about 1 KB with two
# fields for many recipients, and the check for rows with an empty field.
# Included from bench/CMakeLists.txt. Run: build-rel/bin/bench_mail_template
add_executable(bench_mail_template ${CMAKE_CURRENT_LIST_DIR}/bench_mail_template.cpp)
target_link_libraries(bench_mail_template PRIVATE tarvolin_mail)
