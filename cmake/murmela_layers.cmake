# The layers and the facilities, as the build sees them.
#
# A library reaches what it links (LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES,
# followed to the end) and the facilities it declares with
# murmela_needs_facilities(): the Linux implementations of the platform
# interfaces (src/platform/CMakeLists.txt) that every executable linking the
# library takes in whole. Its facility closure is every facility declared by
# the library or by anything it links, with the facilities those facilities
# declare in turn: what an executable over the library loads.
#
# murmela_check_layers() is the guard, run at the end of the top CMakeLists:
# it walks both graphs and fails the configure when a library reaches what its
# room must not use. tests/layers/planted (test_layers_*) plants facilities in
# a copy of the graph and checks that the guard fails.

# A library that calls a platform interface names the facility library that
# implements it: murmela_needs_facilities(murmela_audio murmela_linux_pulse).
# The library itself does not link it.
function(murmela_needs_facilities target)
  set_property(TARGET ${target} APPEND PROPERTY MURMELA_FACILITIES ${ARGN})
endfunction()

# Every library a target reaches through what it links, in ${out}.
function(murmela_collect_links target out)
  set(seen ${${out}})
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(item IN LISTS links interface)
    if(NOT item)
      continue()
    endif()
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen OR item MATCHES "^\\$<")
      continue()
    endif()
    list(APPEND seen ${item})
    if(TARGET ${item})
      murmela_collect_links(${item} seen)
    endif()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The facility closure of a target, in ${out}: the facilities it and
# everything it links declare, and those the facilities declare in turn.
function(murmela_collect_facilities target out)
  set(reached "")
  murmela_collect_links(${target} reached)
  set(facilities "")
  foreach(item IN LISTS reached ITEMS ${target})
    if(TARGET ${item})
      get_target_property(needs ${item} MURMELA_FACILITIES)
      if(needs)
        list(APPEND facilities ${needs})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES facilities)
  set(pending ${facilities})
  while(pending)
    list(POP_FRONT pending facility)
    if(NOT TARGET ${facility})
      continue()
    endif()
    get_target_property(needs ${facility} MURMELA_FACILITIES)
    foreach(need IN LISTS needs)
      if(need AND NOT need IN_LIST facilities)
        list(APPEND facilities ${need})
        list(APPEND pending ${need})
      endif()
    endforeach()
  endwhile()
  set(${out} ${facilities} PARENT_SCOPE)
endfunction()

# Fails the configure when ${library}'s facility closure holds a facility
# other than the ones allowed (none when ALLOWED is empty).
function(murmela_check_facilities library)
  cmake_parse_arguments(C "" "" "ALLOWED" ${ARGN})
  if(NOT TARGET ${library})
    message(FATAL_ERROR "The layer guard names ${library}, which is no target")
  endif()
  set(facilities "")
  murmela_collect_facilities(${library} facilities)
  set(refused "")
  foreach(facility IN LISTS facilities)
    if(NOT facility IN_LIST C_ALLOWED)
      list(APPEND refused ${facility})
    endif()
  endforeach()
  if(refused)
    list(JOIN refused ", " refused)
    if(C_ALLOWED)
      list(JOIN C_ALLOWED ", " allowed)
      set(allowed "only ${allowed}")
    else()
      set(allowed "none")
    endif()
    message(FATAL_ERROR "${library} needs the facilities ${refused} (declared by it, by what it links, or by "
                        "those facilities): it may have ${allowed}")
  endif()
endfunction()

# The rooms and what each may use.
function(murmela_check_layers)
  # Inverse text normalisation and the clean-up of dictated text reach
  # neither the models nor a desktop API, and the libraries of the
  # dictation's logic may reach the models (and so ONNX Runtime) but never a
  # desktop API, not even through what they link.
  set(desktop_apis X11::X11 X11::Xext X11::Xtst X11::Xi PkgConfig::PULSE PkgConfig::ATSPI SQLite::SQLite3 cld2
      PkgConfig::HUNSPELL Qt6::DBus)
  get_property(facilities GLOBAL PROPERTY MURMELA_ALL_FACILITIES)
  foreach(library MurmelaITN murmela_text)
    set(reached "")
    murmela_collect_links(${library} reached)
    foreach(forbidden murmela_ml murmela_onnxruntime PkgConfig::FFTW3F PkgConfig::SENTENCEPIECE ${facilities} ${desktop_apis})
      if(forbidden IN_LIST reached)
        message(FATAL_ERROR "${library} reaches ${forbidden}: it may reach neither the models nor a desktop API")
      endif()
    endforeach()
  endforeach()
  foreach(library murmela_models murmela_llm murmela_engines murmela_history murmela_controller)
    set(reached "")
    murmela_collect_links(${library} reached)
    foreach(forbidden ${facilities} ${desktop_apis})
      if(forbidden IN_LIST reached)
        message(FATAL_ERROR "${library} reaches ${forbidden}: desktop APIs belong to the facilities of src/platform/linux")
      endif()
    endforeach()
  endforeach()
  # The rooms below the desktop need no facility, not even through what they
  # link; the clean-up of text only the language recognition and the spell
  # checker (CLD2 and Hunspell, no desktop). Their tests run on QtCore alone.
  foreach(library murmela_core MurmelaITN murmela_ml murmela_base murmela_models)
    murmela_check_facilities(${library})
  endforeach()
  murmela_check_facilities(murmela_text ALLOWED murmela_linux_language)
  # No facility needs itself through the others: where two implementations
  # hand over to each other by session, a facade above both dispatches
  # (murmela_linux_session over murmela_linux_x11 and murmela_linux_wayland).
  foreach(facility IN LISTS facilities)
    set(closure "")
    murmela_collect_facilities(${facility} closure)
    if(facility IN_LIST closure)
      list(JOIN closure ", " closure)
      message(FATAL_ERROR "The facility ${facility} needs itself through ${closure}: "
                          "let a facade above them dispatch instead")
    endif()
  endforeach()
endfunction()
