# The order of the folders under src/ui, checked on the includes.
#
#   kit → indicators → panels → settings, onboarding, about, download → menubar
#
# A folder may include its own headers and those of the folders to its left,
# never one to its right: the kit (the shared widgets, symbols and colours)
# includes no other ui folder; the recording indicators use the kit; the
# floating panels use the indicators; the windows (settings, the first run,
# about, the model download) use the panels; the tray panel uses them all.
# The four windows may use each other where no cycle forms (the first run
# builds on settings pages; settings never include the first run).
#
# murmela_check_ui_order(<folder>) reads every `#include "ui/<folder>/..."`
# of the files under <folder> and fails the configure on a forbidden one,
# naming the file, the include and the rule; a folder missing from the order
# fails too, until it is given its place here. The cases of test_ui_order_*
# plant an include in a copy of src/ui and expect the message.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

set(MURMELA_UI_ORDER "kit" "indicators" "panels" "settings|onboarding|about|download" "menubar")

function(murmela_ui_rank folder out)
  set(rank 0)
  foreach(step IN LISTS MURMELA_UI_ORDER)
    string(REPLACE "|" ";" members "${step}")
    if(folder IN_LIST members)
      set(${out} ${rank} PARENT_SCOPE)
      return()
    endif()
    math(EXPR rank "${rank} + 1")
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(murmela_check_ui_order ui_dir)
  string(REPLACE "|" ", " order "${MURMELA_UI_ORDER}")
  string(REPLACE ";" " → " order "${order}")
  set(failures "")
  set(folders "")
  set(edges "")
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${ui_dir}" "${ui_dir}/*")
  foreach(folder IN LISTS entries)
    if(NOT IS_DIRECTORY "${ui_dir}/${folder}")
      continue()
    endif()
    murmela_ui_rank(${folder} rank)
    if(rank STREQUAL "")
      string(APPEND failures "src/ui/${folder} has no place in the order of the ui folders (${CMAKE_CURRENT_FUNCTION_LIST_FILE})\n")
      continue()
    endif()
    list(APPEND folders ${folder})
    file(GLOB_RECURSE sources RELATIVE "${ui_dir}" "${ui_dir}/${folder}/*.h" "${ui_dir}/${folder}/*.cpp" "${ui_dir}/${folder}/*.in")
    foreach(source IN LISTS sources)
      file(STRINGS "${ui_dir}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]ui/[^/\">]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<](ui/([^/\">]+)/[^\">]*)[\">].*$" "\\1;\\2" parsed "${line}")
        list(GET parsed 0 header)
        list(GET parsed 1 target)
        if(target STREQUAL folder)
          continue()
        endif()
        murmela_ui_rank(${target} target_rank)
        if(target_rank STREQUAL "")
          string(APPEND failures "src/ui/${source} includes ${header}, a folder that has no place in the order\n")
        elseif(target_rank GREATER rank)
          string(APPEND failures "src/ui/${source} includes ${header}: ${folder} may not include ${target}, which comes after it\n")
        else()
          list(APPEND edges "${folder}>${target}")
          set(witness_${folder}_${target} "src/ui/${source} includes ${header}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES edges)

  # Cycles among the folders of one step: the includes A → B where A is
  # reached from B again.
  foreach(start IN LISTS folders)
    set(reach_${start} "")
    set(frontier ${start})
    while(frontier)
      set(next "")
      foreach(from IN LISTS frontier)
        foreach(edge IN LISTS edges)
          if(edge MATCHES "^${from}>(.+)$" AND NOT CMAKE_MATCH_1 IN_LIST reach_${start})
            list(APPEND reach_${start} ${CMAKE_MATCH_1})
            list(APPEND next ${CMAKE_MATCH_1})
          endif()
        endforeach()
      endforeach()
      set(frontier ${next})
    endwhile()
  endforeach()
  set(cycle "")
  foreach(edge IN LISTS edges)
    string(REPLACE ">" ";" ends "${edge}")
    list(GET ends 0 from)
    list(GET ends 1 to)
    if(from IN_LIST reach_${to})
      string(APPEND cycle "  ${witness_${from}_${to}}\n")
    endif()
  endforeach()
  if(cycle)
    string(APPEND failures "ui folders include each other in a cycle:\n${cycle}")
  endif()

  if(failures)
    message(FATAL_ERROR "The ui folders break their order (${order}):\n${failures}")
  endif()
endfunction()

# murmela_check_ui_colours(<folder>): no view names a colour by its value.
# Outside the kit (whose palette.h holds the colours of meaning) and the
# indicators (which draw in their own fixed colours), a QColor(r, g, b), an
# RGB of a style sheet ("#rrggbb", "rgb(...)", "rgba(...)"), qRgb or
# QColor::fromRgb fails the configure, naming the file and the line.
function(murmela_check_ui_colours ui_dir)
  set(hex "[0-9A-Fa-f]")
  set(literal "QColor[ \t]*[A-Za-z_]*[ \t]*[({][ \t]*(0x)?${hex}+[ \t]*,|fromRgb|qRgba?[ \t]*\\(|rgba?[ \t]*\\([ \t]*[0-9]|#${hex}${hex}${hex}${hex}${hex}${hex}")
  set(failures "")
  file(GLOB_RECURSE sources RELATIVE "${ui_dir}" "${ui_dir}/*.h" "${ui_dir}/*.cpp")
  foreach(source IN LISTS sources)
    if(source MATCHES "^(kit|indicators)/")
      continue()
    endif()
    file(STRINGS "${ui_dir}/${source}" lines REGEX "${literal}")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND failures "src/ui/${source}: ${line}\n")
    endforeach()
  endforeach()
  if(failures)
    message(FATAL_ERROR "A view names a colour by its value; take it from the kit's palette (ui/kit/palette.h: kit::accent, success, warning, danger):\n${failures}")
  endif()
endfunction()

# As a script: cmake -DUI_DIR=<folder> [-DWORK_DIR=<copy> -DPLANT_FILE=<file under it>
# -DPLANT_INCLUDE=<header> | -DPLANT_LINE=<line>] -P murmela_ui_order.cmake
# checks <folder>, or a copy of it with one include or line planted in <file>.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT UI_DIR)
    message(FATAL_ERROR "usage: cmake -DUI_DIR=<src/ui> [-DWORK_DIR=<copy> -DPLANT_FILE=<file> -DPLANT_INCLUDE=<header>] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  set(checked "${UI_DIR}")
  if(PLANT_FILE)
    file(REMOVE_RECURSE "${WORK_DIR}")
    file(COPY "${UI_DIR}/" DESTINATION "${WORK_DIR}")
    if(PLANT_LINE)
      file(APPEND "${WORK_DIR}/${PLANT_FILE}" "\n${PLANT_LINE}\n")
    else()
      file(APPEND "${WORK_DIR}/${PLANT_FILE}" "\n#include \"${PLANT_INCLUDE}\"\n")
    endif()
    set(checked "${WORK_DIR}")
  endif()
  murmela_check_ui_order("${checked}")
  murmela_check_ui_colours("${checked}")
  message(STATUS "The ui folders keep their order and name no colour by its value")
endif()
