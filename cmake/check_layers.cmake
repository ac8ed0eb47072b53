# Reads the include lines of every core file outside the tests and fails when one reaches a
# layer above its own, or names a file by a path relative to itself, or when a file outside the
# runtime starts threads with std::async or std::jthread. The layer include roots stop upward
# includes in the files each layer compiles; this also covers headers that only a higher layer's
# files include. A layer is the folder core/<layer>. Run as a build step:
#   cmake -D SOURCE_DIR=… -D TABLE=<file setting VOREL_LAYERS> -D STAMP=… -P check_layers.cmake
include(${TABLE})

set(index 0)
foreach(layer ${VOREL_LAYERS})
  set(rank_${layer} ${index})
  math(EXPR index "${index} + 1")
endforeach()

set(faults "")
foreach(layer ${VOREL_LAYERS})
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/core/${layer}/*.h
       ${SOURCE_DIR}/core/${layer}/*.cpp)
  list(FILTER files EXCLUDE REGEX "_test\\.cpp$")
  foreach(file ${files})
    # Threads are the runtime's, made once: a thread started per call costs a first sync more
    # in wake-ups and switches than the work it shares.
    if(NOT file MATCHES "^core/base/runtime/")
      file(STRINGS ${SOURCE_DIR}/${file} spawns REGEX "std::(async|jthread)[^a-z_]")
      if(spawns)
        list(APPEND faults "${file} starts threads of its own: use the runtime's helpers")
      endif()
    endif()
    file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      if(NOT line MATCHES "\"([^\"]+)\"")
        continue()
      endif()
      set(target "${CMAKE_MATCH_1}")
      if(target MATCHES "^core/([^/]+)/")
        set(used "${CMAKE_MATCH_1}")
        if(NOT DEFINED rank_${used})
          list(APPEND faults "${file} includes ${target}, which is in no layer")
        elseif(rank_${used} GREATER rank_${layer})
          list(APPEND faults "${file} includes ${target}: ${layer} may not use ${used}")
        endif()
      elseif(NOT target MATCHES "^(platform|deps)/")
        list(APPEND faults "${file} includes \"${target}\": name it from the repository root")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across the core's layers, or threads started per call:\n  ${text}")
endif()
file(TOUCH ${STAMP})
