# Test programs and their ctest entries. Every entry carries labels and a timeout:
#   unit     needs nothing but the build (no model, no desktop); quick
#   model    needs the tiny.en test model (LUMVO_TINY_EN_DIR, scripts/prepare-test-models)
#   desktop  needs the headless desktop of scripts/desktop-session (X server, session bus,
#            tray host, sound server)
#   soak     repeats a whole cycle many times: minutes
#   fuzz     a bounded libFuzzer run (LUMVO_FUZZ builds only)
# `unit` stands alone; the others combine. TIMEOUT is about five times the entry's time
# measured beside two busy loops on a loaded 2-core machine, at least 60 s: it only ends a
# hung run.
set(LUMVO_TEST_LABELS unit model desktop soak fuzz)

# lumvo_add_test(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <labels...>
#                TIMEOUT <seconds> [ARGS <arguments...>])
# One GoogleTest executable per area, and its ctest entry (run with ARGS, if given).
function(lumvo_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
    lumvo_add_test_entry(NAME ${T_NAME} PROGRAM ${T_NAME} ARGS ${T_ARGS}
        LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT})
endfunction()

# lumvo_add_test_entry(NAME <entry> PROGRAM <test program> LABELS <labels...>
#                      TIMEOUT <seconds> [ARGS <arguments...>])
# A further ctest entry of a test program, e.g. a part of its tests chosen by --gtest_filter.
function(lumvo_add_test_entry)
    cmake_parse_arguments(T "" "NAME;PROGRAM;TIMEOUT" "LABELS;ARGS" ${ARGN})
    if(NOT T_LABELS)
        message(FATAL_ERROR "test ${T_NAME}: LABELS missing (one or more of ${LUMVO_TEST_LABELS})")
    endif()
    if(NOT T_TIMEOUT)
        message(FATAL_ERROR "test ${T_NAME}: TIMEOUT missing (measured time with a wide margin)")
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_PROGRAM} ${T_ARGS})
    # OpenMP threads that spin at barriers lose their time slices to a busy machine: at load
    # 10 on 2 cores engine_cli_test took 23 s spinning and 5 s waiting passively.
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
        ENVIRONMENT "LUMVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};LUMVO_BUILD_DIR=${CMAKE_BINARY_DIR};OMP_WAIT_POLICY=passive")
    # Entries made with plain add_test in the same folder are checked too, once it is read.
    get_property(checked DIRECTORY PROPERTY LUMVO_TESTS_CHECKED)
    if(NOT checked)
        set_property(DIRECTORY PROPERTY LUMVO_TESTS_CHECKED TRUE)
        cmake_language(DEFER CALL _lumvo_check_test_entries)
    endif()
endfunction()

# Every ctest entry of the current folder has known labels and a timeout.
function(_lumvo_check_test_entries)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} LABELS labels)
        get_test_property(${test} TIMEOUT timeout)
        if(NOT labels)
            message(FATAL_ERROR "test ${test}: no label (one or more of ${LUMVO_TEST_LABELS})")
        endif()
        foreach(label IN LISTS labels)
            if(NOT label IN_LIST LUMVO_TEST_LABELS)
                message(FATAL_ERROR "test ${test}: unknown label ${label} (${LUMVO_TEST_LABELS})")
            endif()
        endforeach()
        list(LENGTH labels count)
        if("unit" IN_LIST labels AND count GREATER 1)
            message(FATAL_ERROR "test ${test}: unit stands alone, not with ${labels}")
        endif()
        if(NOT timeout)
            message(FATAL_ERROR "test ${test}: no TIMEOUT")
        endif()
    endforeach()
endfunction()
