# The page as it is served: the files below, and app.js joined from src/*.js
# in the order of their names. The build embeds it; the page tests serve it.
#
#   cmake -DUI_DIR=ui -DOUT_DIR=dir -P ui/site.cmake   stages the page into dir
#   include(ui/site.cmake)                            defines bm_ui_site_files()

# Served files (relative to UI_DIR, app.js excepted) and app.js's sources.
function(bm_ui_site_files ui_dir served_var sources_var)
  # In the build, a file added or removed makes the build configure again.
  set(watch CONFIGURE_DEPENDS)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(watch "")
  endif()
  file(GLOB served ${watch} RELATIVE ${ui_dir} ${ui_dir}/*.html ${ui_dir}/*.css ${ui_dir}/assets/*.webp ${ui_dir}/assets/*.png
       ${ui_dir}/assets/*.otf)
  file(GLOB sources ${watch} ${ui_dir}/src/*.js)
  list(SORT served)
  list(SORT sources)
  set(${served_var} ${served} PARENT_SCOPE)
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()

function(bm_ui_stage ui_dir out_dir)
  bm_ui_site_files(${ui_dir} served sources)
  foreach(rel ${served})
    get_filename_component(sub ${rel} DIRECTORY)
    file(COPY ${ui_dir}/${rel} DESTINATION ${out_dir}/${sub})
  endforeach()
  set(joined "// Built from ui/src/ by ui/site.cmake; edit the files there.\n")
  foreach(src ${sources})
    file(READ ${src} text)
    get_filename_component(name ${src} NAME)
    string(APPEND joined "\n// ---- ${name}\n${text}")
  endforeach()
  file(WRITE ${out_dir}/app.js "${joined}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT UI_DIR OR NOT OUT_DIR)
    message(FATAL_ERROR "usage: cmake -DUI_DIR=ui -DOUT_DIR=dir -P site.cmake")
  endif()
  bm_ui_stage(${UI_DIR} ${OUT_DIR})
endif()
