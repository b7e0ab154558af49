# The build keeps the layers apart: each library's public include path is a directory of its
# own holding one link, named after the library's folder, to that folder. A file sees only the
# folders of the libraries it links, so a file of rtc/ that includes "video/…" or "core/…" does
# not compile. Tests, benchmarks and fuzz targets see the whole tree.
function(kelto_layer_include target folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
