# Shared build rules: warnings and the one helper every folder uses.

add_library(velmora_warnings INTERFACE)
target_compile_options(velmora_warnings INTERFACE -Wall -Wextra)
if(VELMORA_WERROR)
    target_compile_options(velmora_warnings INTERFACE -Werror)
endif()

# velmora_component(NAME name
#                   [SOURCES file...]      library sources; without them the target is INTERFACE
#                   [DEPS target...]       public dependencies
#                   [TESTS file...]        GoogleTest sources, built into name_test
#                   [TEST_DEPS target...]  extra dependencies of the tests
#                   [TEST_PROPERTIES ...]) ctest properties for every discovered test
function(velmora_component)
    cmake_parse_arguments(VC "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
    if(NOT VC_NAME)
        message(FATAL_ERROR "velmora_component: NAME is required")
    endif()
    if(VC_SOURCES)
        add_library(${VC_NAME} STATIC ${VC_SOURCES})
        target_include_directories(${VC_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${VC_NAME} PUBLIC ${VC_DEPS} PRIVATE velmora_warnings)
    else()
        add_library(${VC_NAME} INTERFACE)
        target_include_directories(${VC_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${VC_NAME} INTERFACE ${VC_DEPS})
    endif()
    if(VC_TESTS)
        add_executable(${VC_NAME}_test ${VC_TESTS})
        target_link_libraries(${VC_NAME}_test PRIVATE ${VC_NAME} ${VC_TEST_DEPS}
                              GTest::gtest GTest::gmock GTest::gtest_main velmora_warnings)
        gtest_discover_tests(${VC_NAME}_test
            DISCOVERY_MODE PRE_TEST
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            PROPERTIES ${VC_TEST_PROPERTIES})
    endif()
endfunction()
