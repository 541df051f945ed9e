# What the Windows DLLs export and import, read from their PE headers with the cross binutils on
# the build machine (no wine needed).
#
# Included from tests/CMakeLists.txt it registers the tests; run with `cmake -P` it is the test:
#
#   cmake -DOBJDUMP=<objdump> -DCXXFILT=<c++filt> -DDATETIME_DLL=<dll> -DVORQ_DLL=<dll>
#         -DVEX_DLL=<dll> -DRULES=<file> -DRUNTIME_DLLS=<names> -DSYSTEM_LIB_DIR=<dir>
#         -P Win32Exports.cmake
#
# RULES holds "require <regex>" and "forbid <regex>" lines over datetime.dll's export names,
# demangled as c++filt prints them (the same form as `nm -C` on Linux, so the rules that
# SharedLibrary.cmake keeps for the Linux library apply here unchanged).

if(NOT CMAKE_SCRIPT_MODE_FILE)
  if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
    return()
  endif()
  find_program(DATETIME_PE_OBJDUMP NAMES ${MINGW_TRIPLE}-objdump i686-w64-mingw32-objdump)
  find_program(DATETIME_PE_CXXFILT NAMES ${MINGW_TRIPLE}-c++filt i686-w64-mingw32-c++filt c++filt)
  if(NOT DATETIME_PE_OBJDUMP OR NOT DATETIME_PE_CXXFILT)
    message(WARNING "no PE objdump or c++filt found: the DLLs' export tables are not checked")
    return()
  endif()

  set(ns "kov::iface::datetime::")
  # The classes only the module itself uses, with their vtables and typeinfo, and any exported
  # function whose signature would carry them. makeDummyProxy and makeDummyStub are exported
  # and must not match.
  set(rules "# Generated from Win32Exports.cmake\n")
  foreach(hidden DateTimeImpl DummyStub DummyProxy IDummyConnector)
    string(APPEND rules "forbid (^|[^A-Za-z0-9_])${hidden}([^A-Za-z0-9_]|$)\n")
  endforeach()
  foreach(pattern
      "^${ns}DateTime::"
      "${ns}ToString<"
      "^${ns}DateTimeMarshaller::"
      "^${ns}DummyMarshaller::"
      "^${ns}InterfaceBroker::"
      "^${ns}MakeInterfaceBrokers\\(\\)$"
      "^${ns}IDummy::Connect\\(\\)$"
      "^${ns}IDummy::ConnectUsingBrokers\\("
      "^${ns}IDummy::RegisterServer\\("
      "^${ns}IDummy::RegisterServerUsingBrokers\\("
      "^${ns}IDummy::UnregisterServer\\(\\)$")
    string(APPEND rules "require ${pattern}\n")
  endforeach()
  # The exact rules of the Linux build, when SharedLibrary.cmake has set them.
  foreach(pattern IN LISTS datetime_required_symbols)
    string(APPEND rules "require ${pattern}\n")
  endforeach()
  foreach(pattern IN LISTS datetime_forbidden_symbols)
    string(APPEND rules "forbid ${pattern}\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/datetime_win32_export_rules.txt "${rules}")
  # The check must be able to fail: rules that cannot hold on any build of the module.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/datetime_win32_export_rules_failing.txt
       "require ^no::such::symbol$\nforbid ^${ns}DateTime::\n")

  foreach(variant "" _check_can_fail)
    if(variant)
      set(rules_file ${CMAKE_CURRENT_BINARY_DIR}/datetime_win32_export_rules_failing.txt)
    else()
      set(rules_file ${CMAKE_CURRENT_BINARY_DIR}/datetime_win32_export_rules.txt)
    endif()
    add_test(NAME datetime_win32_exports${variant}
             COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${DATETIME_PE_OBJDUMP} -DCXXFILT=${DATETIME_PE_CXXFILT}
                     -DDATETIME_DLL=$<TARGET_FILE:datetime> -DVORQ_DLL=$<TARGET_FILE:vorq>
                     -DVEX_DLL=$<TARGET_FILE:vex> -DRULES=${rules_file}
                     "-DRUNTIME_DLLS=${WIN32_RUNTIME_DLLS}"
                     "-DSYSTEM_LIB_DIR=${CMAKE_FIND_ROOT_PATH}/lib"
                     -P ${CMAKE_CURRENT_LIST_FILE})
  endforeach()
  set_tests_properties(datetime_win32_exports_check_can_fail PROPERTIES WILL_FAIL TRUE)
  set_tests_properties(datetime_win32_exports datetime_win32_exports_check_can_fail
                       PROPERTIES LABELS "shared-library;win32")
  return()
endif()

cmake_minimum_required(VERSION 3.25)
foreach(variable OBJDUMP CXXFILT DATETIME_DLL VORQ_DLL VEX_DLL RULES SYSTEM_LIB_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "Win32Exports: -D${variable}=... is required")
  endif()
endforeach()
set(failures "")

# Sets <prefix>_exports (demangled) and <prefix>_imports from `objdump -p`.
function(read_pe_tables dll prefix)
  execute_process(COMMAND ${OBJDUMP} -p ${dll} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${dll} failed: ${result}")
  endif()
  string(REPLACE ";" "<semicolon>" dump "${dump}")
  string(REPLACE "\n" ";" lines "${dump}")
  set(mangled "")
  set(imports "")
  set(in_names FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_names TRUE)
    elseif(in_names AND line MATCHES "^[ \t]+\\[ *[0-9]+\\] (.+)$")
      string(APPEND mangled "${CMAKE_MATCH_1}\n")
    elseif(in_names)
      set(in_names FALSE)
    endif()
    if(line MATCHES "^[ \t]*DLL Name: (.+)$")
      string(TOLOWER "${CMAKE_MATCH_1}" name)
      list(APPEND imports "${name}")
    endif()
  endforeach()
  # Named after the rules too: both variants of the test may run at once.
  get_filename_component(stem ${dll} NAME_WE)
  get_filename_component(rules_stem ${RULES} NAME_WE)
  set(names_file ${CMAKE_CURRENT_BINARY_DIR}/${rules_stem}.${stem}.exports.txt)
  file(WRITE ${names_file} "${mangled}")
  # Export names carry no leading underscore of their own, so none is stripped; --no-verbose
  # prints std::ostream as nm -C does, not spelled out.
  execute_process(COMMAND ${CXXFILT} --no-strip-underscore --no-verbose INPUT_FILE ${names_file}
                  OUTPUT_VARIABLE demangled RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${CXXFILT} failed: ${result}")
  endif()
  string(REPLACE ";" "<semicolon>" demangled "${demangled}")
  string(REPLACE "\n" ";" exports "${demangled}")
  list(FILTER exports EXCLUDE REGEX "^$")
  set(${prefix}_exports "${exports}" PARENT_SCOPE)
  set(${prefix}_imports "${imports}" PARENT_SCOPE)
endfunction()

# A DLL may import Windows' own DLLs (those MinGW has an import library libNAME.a for), the MinGW
# runtime DLLs shipped beside it, and ours; any other DLL would be missing on a user's machine.
set(allowed_imports vex.dll vorq.dll)
foreach(dll IN LISTS RUNTIME_DLLS)
  string(TOLOWER "${dll}" dll)
  list(APPEND allowed_imports ${dll})
endforeach()

# Every export must be one of the library's own names: a std:: instance or a helper of another
# namespace in the table means something was exported by accident. (The Linux libraries also
# carry the standard library's inline instances, which ELF exports by nature; Windows does not.)
set(vex_own "^(trace_enabled|vex_trc_msg|vex_trc_log|vex_sds_fatal|vex_sds_log)$|vex::")
set(vorq_own "kov::proglibs::vorq::")
set(datetime_own "kov::iface::datetime::")

foreach(lib vex vorq datetime)
  string(TOUPPER ${lib} upper)
  read_pe_tables(${${upper}_DLL} ${lib})
  if(NOT ${lib}_exports)
    string(APPEND failures "  ${lib}.dll exports nothing\n")
  endif()
  foreach(name IN LISTS ${lib}_exports)
    if(NOT name MATCHES "${${lib}_own}")
      string(APPEND failures "  ${lib}.dll exports a name not its own: ${name}\n")
    endif()
  endforeach()
  foreach(dll IN LISTS ${lib}_imports)
    string(REGEX REPLACE "\\.dll$" "" dll_stem "${dll}")
    if(NOT dll IN_LIST allowed_imports AND NOT EXISTS "${SYSTEM_LIB_DIR}/lib${dll_stem}.a")
      string(APPEND failures "  ${lib}.dll imports ${dll}, neither a Windows DLL nor ours\n")
    endif()
  endforeach()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/SymbolRules.cmake)
symbol_rules_check("${RULES}" datetime_exports datetime.dll failures)

list(LENGTH datetime_exports count)
if(failures)
  message(FATAL_ERROR "Win32Exports: datetime.dll has ${count} exports:\n${failures}")
endif()
message(STATUS "Win32Exports: ${count} datetime.dll exports hold every rule; "
               "datetime.dll imports ${datetime_imports}")
