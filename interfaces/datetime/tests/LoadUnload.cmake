# A program that loads the module's shared library at run time. It must not link the library:
# the point is to see what the library does by itself when it is loaded and unloaded.
project_add_test(datetime_loadunload ${CMAKE_CURRENT_SOURCE_DIR}/loadunload.cpp
                 LIBS vorq vorq_testsupport ${CMAKE_DL_LIBS} LABELS shared-library)
if(WIN32)
  # By name: found beside the test program, where the build puts every DLL.
  target_compile_definitions(datetime_loadunload
                             PRIVATE DATETIME_LIBRARY_FILE="$<TARGET_FILE_NAME:datetime>")
else()
  target_compile_definitions(datetime_loadunload
                             PRIVATE DATETIME_LIBRARY_FILE="$<TARGET_FILE:datetime>")
endif()
add_dependencies(datetime_loadunload datetime)
