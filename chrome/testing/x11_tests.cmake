# pellmora_x11_test(name SOURCES ... LIBS ... [LABELS ...] [COST n] [DEPENDS target...] [SCREEN WxH])
#
# A test program that runs on the rig's own X server (chrome/testing): the
# rig's environment file is compiled in, the cases carry the label "x11", the
# programs named in DEPENDS are built first, and LeakSanitizer is told about
# fontconfig's caches, which live until exit — those allocations, and only
# those, are forgiven. SCREEN gives the server another size than 1280x800.
function(pellmora_x11_test name)
  if(NOT PELLMORA_TESTS)
    return()
  endif()
  set(_rig ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  cmake_parse_arguments(A "" "COST;SCREEN" "SOURCES;LIBS;LABELS;DEPENDS" ${ARGN})
  set(_cost)
  if(A_COST)
    set(_cost COST ${A_COST})
  endif()
  pellmora_test(${name}
    SOURCES ${A_SOURCES} ${_rig}/x11_environment.cpp
    LIBS ${A_LIBS} pellmora_chrome_testing
    LABELS x11 ${A_LABELS}
    ${_cost})
  if(A_SCREEN)
    target_compile_definitions(${name} PRIVATE PELLMORA_X11_SCREEN="${A_SCREEN}")
  endif()
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  # The discovered tests exist only at test time, so the property is set from
  # a file ctest reads after the discovery.
  set(_supp ${_rig}/lsan_fontconfig.supp)
  set(_env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  file(WRITE ${_env_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"LSAN_OPTIONS=suppressions=${_supp}:print_suppressions=0\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_env_file})
endfunction()
