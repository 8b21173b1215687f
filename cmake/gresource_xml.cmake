# Writes the GResource manifest for every file under UI_DIR, so a new asset needs no build edit.
file(GLOB_RECURSE files RELATIVE ${UI_DIR} ${UI_DIR}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/halvern/app/ui\">\n")
foreach(f IN LISTS files)
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n")
# The window icon travels inside the binary so the app shows it even when run from the build folder.
string(APPEND xml "  <gresource prefix=\"/com/halvern/app/icons\">\n    <file>com.halvern.app.png</file>\n  </gresource>\n")
string(APPEND xml "</gresources>\n")
file(WRITE ${OUT}.new "${xml}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
