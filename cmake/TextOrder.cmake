# Code layout of the static executables. A short search runs a few hundred functions spread over
# megabytes of code (the tool's own, the C and C++ runtimes, RE2); each first touch of a
# 64 KiB window of it costs the process a page fault. The functions a search runs, listed in
# cmake/text-order.txt (written by scripts/gen-text-order), are placed together at the start of
# the code by a linker script: the linker's default script with that list inserted first in
# .text. A name the list gives that the link does not have matches nothing, so a stale list
# only places less code; it never changes what the program does.
#
# Sets KELVANE_TEXT_ORDER_SCRIPT to the script's path, or leaves it empty when the linker's
# default script cannot be read.
set(KELVANE_TEXT_ORDER_SCRIPT "")
set(kelvane_text_order_list ${PROJECT_SOURCE_DIR}/cmake/text-order.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kelvane_text_order_list})
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -static -no-pie -Wl,--verbose -x c++ /dev/null -o /dev/null
  OUTPUT_VARIABLE kelvane_ld_verbose ERROR_QUIET RESULT_VARIABLE kelvane_ld_result)
# The default script is printed between two lines of '=' signs.
string(FIND "${kelvane_ld_verbose}" "\n==================================================" kelvane_from)
if(kelvane_from GREATER_EQUAL 0)
  math(EXPR kelvane_from "${kelvane_from} + 51")
  string(SUBSTRING "${kelvane_ld_verbose}" ${kelvane_from} -1 kelvane_script)
  string(FIND "${kelvane_script}" "\n==================================================" kelvane_to)
  if(kelvane_to GREATER 0)
    string(SUBSTRING "${kelvane_script}" 0 ${kelvane_to} kelvane_script)
    set(kelvane_anchor "  .text           :\n  {\n")
    string(FIND "${kelvane_script}" "${kelvane_anchor}" kelvane_at)
    if(kelvane_at GREATER 0)
      file(STRINGS ${kelvane_text_order_list} kelvane_order_lines REGEX "^[^#]")
      set(kelvane_order "")
      foreach(line IN LISTS kelvane_order_lines)
        string(APPEND kelvane_order "    ${line}\n")
      endforeach()
      string(REPLACE "${kelvane_anchor}" "${kelvane_anchor}${kelvane_order}" kelvane_script
                     "${kelvane_script}")
      file(WRITE ${CMAKE_BINARY_DIR}/text-order.ld "${kelvane_script}")
      set(KELVANE_TEXT_ORDER_SCRIPT ${CMAKE_BINARY_DIR}/text-order.ld)
    endif()
  endif()
endif()
if(NOT KELVANE_TEXT_ORDER_SCRIPT)
  message(STATUS "The linker's default script could not be read: default code layout")
endif()
