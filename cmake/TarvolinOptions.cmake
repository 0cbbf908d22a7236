# One interface target that carries the warning flags and Qt's safety macros
# for every target of the project.
add_library(tarvolin_options INTERFACE)
target_compile_options(tarvolin_options INTERFACE -Wall -Wextra -Wpedantic)
if(TARVOLIN_WERROR)
  target_compile_options(tarvolin_options INTERFACE -Werror)
endif()
target_compile_definitions(tarvolin_options INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_URL_CAST_FROM_STRING
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_FOREACH
  _GLIBCXX_ASSERTIONS)
if(TARVOLIN_SANITIZE)
  target_compile_options(tarvolin_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(tarvolin_options INTERFACE -fsanitize=address,undefined)
endif()
