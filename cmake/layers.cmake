# The build keeps the layers apart: each library's public include path is a directory of its
# own holding one link to the library's folder, at that folder's path from the top ("net" for
# net/, "rtc/parse" for rtc/parse/). A file sees only the folders of its own library and of the
# libraries it links, so a file of rtc/ that includes "video/…" or "core/…" does not compile,
# nor one of rtc/rtp/ that includes "rtc/media/…". Tests, benchmarks and fuzz targets see the
# whole tree.
function(kelto_layer_include target folder)
  string(REPLACE "/" "_" name ${folder})
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  if(NOT EXISTS ${root}/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
