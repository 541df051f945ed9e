# Input filter of the API reference (cmake/ProjectDocs.cmake): a plain // comment line of a
# public header becomes a /// line, which Doxygen reads as the documentation of what follows;
# a comment after code on the same line stays what it is. The comments are written as text, so
# what Doxygen would take for markup is escaped: backslashes and '%' (Windows paths), a '#' before a word
# (it would be a link request: "#if"), and a '<' that opens no template argument list
# ("vorq-<uid>" would be an HTML tag).
/^[[:space:]]*\/\/[^/]/{
  s/\\/\\\\/g
  s/%/\\%/g
  s/\([^A-Za-z0-9_]\)#\([A-Za-z]\)/\1\\#\2/g
  s/\([^A-Za-z0-9_:]\)</\1\\</g
  s/^\([[:space:]]*\)\/\//\1\/\/\//
}
/^[[:space:]]*\/\/$/s/^\([[:space:]]*\)\/\//\1\/\/\//
