# The library's dynamic symbols are exactly the functions its header
# declares with KELVANE_API: nothing of the C++ inside leaks to hosts.
#   cmake -DLIBRARY=... -DHEADER=... -DNM=... -P ExportedSymbols.cmake
file(STRINGS "${HEADER}" declarations REGEX "^KELVANE_API ")
set(declared "")
foreach(line IN LISTS declarations)
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)\\(" name "${line}")
  list(APPEND declared "${CMAKE_MATCH_1}")
endforeach()
list(SORT declared)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "\n$" "" table "${table}")
string(REPLACE "\n" ";" rows "${table}")
set(exported "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^.* " "" symbol "${row}")
  # sanitizer builds add their runtime's entry points
  if(NOT symbol MATCHES "^(__asan|__ubsan|__lsan|__tsan|__sanitizer)")
    list(APPEND exported "${symbol}")
  endif()
endforeach()
list(SORT exported)

if(NOT declared STREQUAL exported)
  message(FATAL_ERROR "exported: ${exported}\ndeclared: ${declared}")
endif()
message(STATUS "exports: ${exported}")
