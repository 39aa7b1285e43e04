# Embeds files into a GResource, compressed, and returns the generated C file in
# ${target}_C. Files are given relative to dir; without any, every file under
# dir is taken.
function(tolvo_add_resources target dir prefix c_name)
  set(files ${ARGN})
  if(NOT files)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  endif()
  list(SORT files)
  set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${prefix}\">\n")
  foreach(f IN LISTS files)
    string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
  endforeach()
  string(APPEND xml "  </gresource>\n</gresources>\n")
  set(xml_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.gresource.xml)
  file(GENERATE OUTPUT ${xml_file} CONTENT "${xml}")
  set(c_file ${CMAKE_CURRENT_BINARY_DIR}/${target}.c)
  list(TRANSFORM files PREPEND ${dir}/ OUTPUT_VARIABLE deps)
  add_custom_command(
    OUTPUT ${c_file}
    COMMAND ${GLIB_COMPILE_RESOURCES} --target=${c_file} --sourcedir=${dir}
            --generate-source --c-name ${c_name} ${xml_file}
    DEPENDS ${xml_file} ${deps}
    COMMENT "Embedding ${target}")
  set(${target}_C ${c_file} PARENT_SCOPE)
endfunction()

# The page files (index.html, main.js and its modules in js/, styles.css, assets/); the generated C file
# is also returned in TOLVO_PAGE_RESOURCES_C.
function(tolvo_add_page_resources target page_dir)
  tolvo_add_resources(${target} ${page_dir} /com/corvanel/tolvo/page tolvo_page)
  set(${target}_C ${${target}_C} PARENT_SCOPE)
  set(TOLVO_PAGE_RESOURCES_C ${${target}_C} PARENT_SCOPE)
endfunction()
