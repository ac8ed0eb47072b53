# Reads the include lines of every core file outside the tests and fails when one reaches a
# module of a higher layer, or names a file by a path relative to itself, or when a file outside
# the runtime starts threads with std::async or std::jthread. The layer include roots
# stop upward includes in the files each layer compiles; this also covers headers that only a
# higher layer's files include. Run as a build step:
#   cmake -D SOURCE_DIR=… -D TABLE=<file setting VOREL_LAYERS and VOREL_LAYER_*> -D STAMP=…
#         -P check_layers.cmake
include(${TABLE})

set(index 0)
foreach(layer ${VOREL_LAYERS})
  foreach(module ${VOREL_LAYER_${layer}})
    set(rank_${module} ${index})
    set(layer_of_${module} ${layer})
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()

set(faults "")
foreach(layer ${VOREL_LAYERS})
  foreach(module ${VOREL_LAYER_${layer}})
    file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/core/${module}/*.h
         ${SOURCE_DIR}/core/${module}/*.cpp)
    list(FILTER files EXCLUDE REGEX "_test\\.cpp$")
    foreach(file ${files})
      # Threads are the runtime's, made once: a thread started per call costs a first sync more
      # in wake-ups and switches than the work it shares.
      if(NOT module STREQUAL "runtime")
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
        if(target MATCHES "^core/(calendar/[^/]+|[^/]+)/")
          set(used "${CMAKE_MATCH_1}")
          if(NOT DEFINED rank_${used})
            list(APPEND faults "${file} includes ${target}, whose module is in no layer")
          elseif(rank_${used} GREATER rank_${module})
            list(APPEND faults
                 "${file} includes ${target}: ${layer} may not use ${layer_of_${used}}")
          endif()
        elseif(NOT target MATCHES "^(platform|deps)/")
          list(APPEND faults "${file} includes \"${target}\": name it from the repository root")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across the core's layers, or threads started per call:\n  ${text}")
endif()
file(TOUCH ${STAMP})
