# Embeds the page files (index.html, main.js, styles.css, assets/) into a GResource,
# compressed, and returns the generated C file in ${target}_C.
function(tolvo_add_page_resources target page_dir)
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS RELATIVE ${page_dir} ${page_dir}/*)
  list(SORT page_files)
  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/corvanel/tolvo/page\">\n")
  foreach(f IN LISTS page_files)
    string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
  endforeach()
  string(APPEND xml "  </gresource>\n</gresources>\n")
  set(xml_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.gresource.xml)
  file(GENERATE OUTPUT ${xml_file} CONTENT "${xml}")
  set(c_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.c)
  list(TRANSFORM page_files PREPEND ${page_dir}/ OUTPUT_VARIABLE page_deps)
  add_custom_command(
    OUTPUT ${c_file}
    COMMAND ${GLIB_COMPILE_RESOURCES} --target=${c_file} --sourcedir=${page_dir}
            --generate-source --c-name tolvo_page ${xml_file}
    DEPENDS ${xml_file} ${page_deps}
    COMMENT "Embedding the page files")
  set(${target}_C ${c_file} PARENT_SCOPE)
  set(TOLVO_PAGE_RESOURCES_C ${c_file} PARENT_SCOPE)
endfunction()
