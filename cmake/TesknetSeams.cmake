# Which of the library's files the test seams reach: a file that names
# TESKNET_TEST_SEAMS, or includes, itself or through other headers of
# tesknet/, a header that does (tesknet/socket/test-seam.h). Those build
# twice, without the seams for everything but the tests and with them for
# the tests (tests/CMakeLists.txt); every other file builds once, for both.

# Sets `out` to whether `file` names TESKNET_TEST_SEAMS or includes one of
# the headers in `reached` (as "tesknet/...", the library's include style).
function(tesknet_reached_by_seams file reached out)
  file(STRINGS ${file} lines REGEX "TESKNET_TEST_SEAMS|#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(line MATCHES "TESKNET_TEST_SEAMS")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      if(CMAKE_MATCH_1 IN_LIST reached)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Splits `sources` (absolute paths) into those the seams reach (`reached_out`)
# and the others (`free_out`).
function(tesknet_split_by_seams sources reached_out free_out)
  file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tesknet/*.h)
  # A header is reached once it includes a reached one: repeat until none joins.
  set(reached_headers "")
  set(grown TRUE)
  while(grown)
    set(grown FALSE)
    foreach(header IN LISTS headers)
      tesknet_reached_by_seams(${PROJECT_SOURCE_DIR}/${header} "${reached_headers}" hit)
      if(hit)
        list(APPEND reached_headers ${header})
        list(REMOVE_ITEM headers ${header})
        set(grown TRUE)
      endif()
    endforeach()
  endwhile()
  set(reached "")
  set(free "")
  foreach(source IN LISTS sources)
    tesknet_reached_by_seams(${source} "${reached_headers}" hit)
    if(hit)
      list(APPEND reached ${source})
    else()
      list(APPEND free ${source})
    endif()
  endforeach()
  set(${reached_out} ${reached} PARENT_SCOPE)
  set(${free_out} ${free} PARENT_SCOPE)
endfunction()
