# Checks the dynamic symbol table of a shared library against required and forbidden patterns.
#
#   cmake -DNM=<nm> -DLIBRARY=<file> -DPATTERNS=<file> -P check_symbols.cmake
#
# PATTERNS holds one rule a line: "require <regex>" or "forbid <regex>" (CMake regular
# expressions, matched against each demangled symbol name as `nm -D --defined-only -C` prints
# it); empty lines and lines starting with "#" are skipped. Every required pattern must match at
# least one symbol; no forbidden pattern may match any. All failures are listed before the check
# fails, so one run shows everything that is wrong.
foreach(variable NM LIBRARY PATTERNS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check_symbols: -D${variable}=... is required")
  endif()
endforeach()

execute_process(
  COMMAND "${NM}" -D --defined-only -C "${LIBRARY}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_result)
if(NOT listing_result EQUAL 0)
  message(FATAL_ERROR "check_symbols: ${NM} failed on ${LIBRARY}: ${listing_errors}")
endif()

# Lines are "<address> <type> <name>"; keep the names. A name may hold ";" (CMake's list
# separator) only in theory: C++ names do not, so splitting the listing at newlines is safe once
# any ";" is masked.
string(REPLACE ";" "<semicolon>" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(symbols "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND symbols "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH symbols symbol_count)
if(symbol_count EQUAL 0)
  message(FATAL_ERROR "check_symbols: no dynamic symbols found in ${LIBRARY}")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/SymbolRules.cmake)
set(failures "")
symbol_rules_check("${PATTERNS}" symbols "${LIBRARY}" failures)

if(failures)
  message(FATAL_ERROR "check_symbols: ${LIBRARY} (${symbol_count} symbols):\n${failures}")
endif()
message(STATUS "check_symbols: ${LIBRARY}: every rule holds over ${symbol_count} symbols")
