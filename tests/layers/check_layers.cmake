# Fails when a source file includes a header of a layer above its own, or of another layer at its
# own level. Layers, lowest first; those on one line are siblings and know nothing of each other:
#   core
#   platform
#   net
#   store providers tools local
#   app            (the window under app/gtk too)
#   main.cpp
# usage: cmake -DSOURCE_DIR=<src> -P check_layers.cmake
set(rank_core 0)
set(rank_platform 1)
set(rank_net 2)
set(rank_store 3)
set(rank_providers 3)
set(rank_tools 3)
set(rank_local 3)
set(rank_app 4)
set(rank_main 5)

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.c)
set(problems 0)
foreach(file IN LISTS files)
  if(file STREQUAL "main.cpp")
    set(layer main)
  else()
    string(REGEX MATCH "^[a-z_]+" layer "${file}")
  endif()
  if(NOT DEFINED rank_${layer})
    message(SEND_ERROR "${file}: in no layer (add its folder to tests/layers/check_layers.cmake)")
    math(EXPR problems "${problems} + 1")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" used "${line}")
    if(used STREQUAL layer OR NOT DEFINED rank_${used})
      continue()
    endif()
    if(NOT rank_${used} LESS rank_${layer})
      message(SEND_ERROR "${file}: includes ${used}/, which is not below ${layer}/: ${line}")
      math(EXPR problems "${problems} + 1")
    endif()
  endforeach()
endforeach()
if(problems GREATER 0)
  message(FATAL_ERROR "${problems} include(s) against the layers")
endif()
list(LENGTH files count)
message(STATUS "layers hold: ${count} files checked")
