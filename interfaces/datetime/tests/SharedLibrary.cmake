# Tests of the datetime shared library as a whole: what it exports, and that a program built
# against nothing but its public headers can use it.

# --- Exported symbols -----------------------------------------------------------------------
# The one place that says what the library must and must not export. Patterns are CMake regular
# expressions over demangled names as `nm -D --defined-only -C` prints them. Later parts add their
# families here (InterfaceBroker, MakeInterfaceBrokers, DummyMarshaller, IDummy entry points as
# required; DummyStub, DummyProxy, IDummyConnector as forbidden).
set(datetime_ns "kov::iface::datetime::")
set(datetime_required_symbols
  "^${datetime_ns}DateTime::DateTime\\(\\)$"
  "^${datetime_ns}DateTime::DateTime\\(int, int, int, int, int, int\\)$"
  "^${datetime_ns}DateTime::DateTime\\(${datetime_ns}DateTime const&\\)$"
  "^${datetime_ns}DateTime::DateTime\\(${datetime_ns}DateTime&&\\)$"
  "^${datetime_ns}DateTime::~DateTime\\(\\)$"
  "^${datetime_ns}DateTime::operator=\\(${datetime_ns}DateTime const&\\)$"
  "^${datetime_ns}DateTime::operator=\\(${datetime_ns}DateTime&&\\)$"
  "^${datetime_ns}DateTime::equals\\(${datetime_ns}DateTime const&\\) const$"
  "^${datetime_ns}DateTime::lessThan\\(${datetime_ns}DateTime const&\\) const$"
  "^${datetime_ns}DateTime::toString(\\[abi:cxx11\\])?\\(\\) const$"
  "^${datetime_ns}operator<<\\(std::ostream&, ${datetime_ns}DateTime const&\\)$")
foreach(field Year Month Day Hour Minute Second)
  list(APPEND datetime_required_symbols
    "^${datetime_ns}DateTime::get${field}\\(\\) const$"
    "^${datetime_ns}DateTime::set${field}\\(int\\)$")
endforeach()
foreach(op "==" "!=" "<" ">" "<=" ">=")
  list(APPEND datetime_required_symbols
    "^${datetime_ns}operator${op}\\(${datetime_ns}DateTime const&, ${datetime_ns}DateTime const&\\)$")
endforeach()
set(datetime_string "std::(__cxx11::)?basic_string<char, std::char_traits<char>, std::allocator<char> >")
foreach(type
    "unsigned char" "int" "double" "${datetime_string}"
    "std::shared_ptr<${datetime_ns}IDummy>" "std::shared_ptr<${datetime_ns}InterfaceBrokers>"
    "${datetime_ns}DateTime" "long long" "bool")
  string(REGEX REPLACE "([][+*()?])" "\\\\\\1" escaped "${type}")
  string(REPLACE "\\(__cxx11::\\)\\?" "(__cxx11::)?" escaped "${escaped}")
  # nm -C writes "T<U<V> >" with a space between closing brackets, and the return type first.
  string(REGEX REPLACE ">$" "> ?" template_argument "${escaped}")
  list(APPEND datetime_required_symbols
    "${datetime_ns}ToString<${template_argument}>\\(${escaped} const&\\)$")
endforeach()
set(datetime_forbidden_symbols
  "DateTimeImpl")

if(NOT WIN32 AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(datetime_symbol_rules "${CMAKE_CURRENT_BINARY_DIR}/datetime_symbol_rules.txt")
  set(rules "# Generated from SharedLibrary.cmake\n")
  foreach(pattern IN LISTS datetime_required_symbols)
    string(APPEND rules "require ${pattern}\n")
  endforeach()
  foreach(pattern IN LISTS datetime_forbidden_symbols)
    string(APPEND rules "forbid ${pattern}\n")
  endforeach()
  file(WRITE "${datetime_symbol_rules}" "${rules}")

  if(CMAKE_NM)
    set(datetime_nm "${CMAKE_NM}")
  else()
    find_program(datetime_nm NAMES nm REQUIRED)
  endif()
  add_test(NAME datetime_exported_symbols
           COMMAND ${CMAKE_COMMAND} -DNM=${datetime_nm} -DLIBRARY=$<TARGET_FILE:datetime>
                   -DPATTERNS=${datetime_symbol_rules}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_symbols.cmake)
  # The check itself must be able to fail: a rule that cannot hold.
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/datetime_symbol_rules_failing.txt"
       "require ^no::such::symbol$\nforbid ^${datetime_ns}DateTime::DateTime\\(\\)$\n")
  add_test(NAME datetime_exported_symbols_check_can_fail
           COMMAND ${CMAKE_COMMAND} -DNM=${datetime_nm} -DLIBRARY=$<TARGET_FILE:datetime>
                   -DPATTERNS=${CMAKE_CURRENT_BINARY_DIR}/datetime_symbol_rules_failing.txt
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_symbols.cmake)
  set_tests_properties(datetime_exported_symbols_check_can_fail PROPERTIES WILL_FAIL TRUE)
  set_tests_properties(datetime_exported_symbols datetime_exported_symbols_check_can_fail
                       PROPERTIES LABELS shared-library)
endif()

# --- A program against the public headers only ----------------------------------------------
# print_datetime sees only the module's public headers (interfaces/datetime/include and those
# generated from its description) and links the library file, not the target: linking the
# target would bring the include directories of vorq and vex with it, and the point is that a
# user of DateTime needs neither.
add_executable(datetime_print_datetime print_datetime.cpp)
target_include_directories(datetime_print_datetime PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../include
                                                           ${datetime_generated}/include)
target_link_libraries(datetime_print_datetime PRIVATE project_warnings $<TARGET_LINKER_FILE:datetime>)
add_dependencies(datetime_print_datetime datetime)
if(NOT WIN32)
  # The library's own dependencies (vorq, vex) are found at link time and at run time next to
  # the libraries that the build made.
  set(datetime_library_dirs $<TARGET_FILE_DIR:datetime> $<TARGET_FILE_DIR:vorq> $<TARGET_FILE_DIR:vex>)
  set_target_properties(datetime_print_datetime PROPERTIES BUILD_RPATH "${datetime_library_dirs}")
  target_link_options(datetime_print_datetime PRIVATE
    "LINKER:-rpath-link,$<TARGET_FILE_DIR:vorq>:$<TARGET_FILE_DIR:vex>")
endif()
add_test(NAME datetime_print_datetime COMMAND datetime_print_datetime)
# "\\;" keeps CMake from splitting the expression at the semicolons of the text.
set_tests_properties(datetime_print_datetime PROPERTIES
  LABELS shared-library
  PASS_REGULAR_EXPRESSION
  "^DateTime\\; year=2024\\; month=3\\; day=7\\; hour=9\\; minute=5\\; second=0\n$")
