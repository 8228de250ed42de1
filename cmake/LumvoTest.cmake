# lumvo_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                [DESKTOP] [TIMEOUT <seconds>])
# One GoogleTest executable per area. DESKTOP marks tests that need the headless desktop
# (X server, session bus, tray host, sound server) that scripts/desktop-session provides.
function(lumvo_add_test)
    cmake_parse_arguments(T "DESKTOP" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(labels ${T_LABELS})
    if(T_DESKTOP)
        list(APPEND labels desktop)
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}"
        ENVIRONMENT "LUMVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};LUMVO_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
