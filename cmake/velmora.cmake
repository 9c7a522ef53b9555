# Shared build rules: warnings and the one helper every folder uses.

add_library(velmora_warnings INTERFACE)
target_compile_options(velmora_warnings INTERFACE -Wall -Wextra)
if(VELMORA_WERROR)
    target_compile_options(velmora_warnings INTERFACE -Werror)
endif()

# velmora_component(NAME name
#                   [SOURCES file...]      library sources; without them the target is INTERFACE
#                   [DEPS target...]       public dependencies
#                   [TESTS file...]        GoogleTest sources that need nothing outside the process,
#                                          built into name_test, label "unit"
#                   [DB_TESTS file...]     those that need the test PostgreSQL: name_db_test, label "db"
#                   [BINARY_TESTS file...] those that run built programs: name_binary_test, label "binary"
#                   [TEST_DEPS target...]  extra dependencies of the tests
#                   [TEST_PROPERTIES ...]  ctest properties for every discovered test
#                   [FUZZ file...]         fuzz targets (LLVMFuzzerTestOneInput), see velmora_fuzz_target
#                   [THREADS])             the component runs threads of its own: every test in its
#                                          folder also gets the label "threads", which the
#                                          thread-sanitizer run (scripts/test --sanitize=thread) selects
# `ctest -L unit` (scripts/test -L unit) thus runs without a database or other programs.
function(velmora_component)
    cmake_parse_arguments(VC "THREADS" "NAME" "SOURCES;DEPS;TESTS;DB_TESTS;BINARY_TESTS;TEST_DEPS;TEST_PROPERTIES;FUZZ"
                          ${ARGN})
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
    foreach(group IN ITEMS unit db binary)
        if(group STREQUAL "unit")
            set(sources ${VC_TESTS})
            set(target ${VC_NAME}_test)
        elseif(group STREQUAL "db")
            set(sources ${VC_DB_TESTS})
            set(target ${VC_NAME}_db_test)
        else()
            set(sources ${VC_BINARY_TESTS})
            set(target ${VC_NAME}_binary_test)
        endif()
        if(NOT sources)
            continue()
        endif()
        add_executable(${target} ${sources})
        target_link_libraries(${target} PRIVATE ${VC_NAME} ${VC_TEST_DEPS}
                              GTest::gtest GTest::gmock GTest::gtest_main velmora_warnings)
        gtest_discover_tests(${target}
            DISCOVERY_MODE PRE_TEST
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            PROPERTIES LABELS ${group} ${VC_TEST_PROPERTIES})
        if(VC_THREADS)
            # The tests are found when ctest starts, so their second label is set by a file
            # ctest reads after the list (a folder's LABELS miss tests with a working directory).
            set(labels ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
            file(WRITE ${labels} "if(${target}_TESTS)\n"
                                 "    set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${group};threads\")\n"
                                 "endif()\n")
            set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
        endif()
    endforeach()
    foreach(fuzz_source IN LISTS VC_FUZZ)
        velmora_fuzz_target(${VC_NAME} ${fuzz_source})
    endforeach()
endfunction()

# Fuzz targets. Every build compiles each target with a replay driver and runs it
# over its committed corpus (corpus/<file name without .cpp> beside the source) as
# a unit test; a VELMORA_FUZZ build (clang, see scripts/fuzz) links it with
# libFuzzer instead, into fuzz/ of the build folder.
add_library(velmora_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
target_link_libraries(velmora_fuzz_replay PRIVATE velmora_warnings)
if(VELMORA_FUZZ)
    add_custom_target(velmora_fuzz_targets)
endif()

function(velmora_fuzz_target component source)
    get_filename_component(stem "${source}" NAME_WE)
    set(name ${component}_${stem})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${stem})
    if(VELMORA_FUZZ)
        add_executable(${name} ${source})
        target_link_libraries(${name} PRIVATE ${component} velmora_warnings)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
        add_dependencies(velmora_fuzz_targets ${name})
        file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt.new "${name} ${corpus}\n")
    endif()
    add_executable(${name}_replay ${source})
    target_link_libraries(${name}_replay PRIVATE ${component} velmora_fuzz_replay velmora_warnings)
    add_test(NAME ${name}.corpus COMMAND ${name}_replay ${corpus})
    set_tests_properties(${name}.corpus PROPERTIES LABELS unit)
endfunction()

# velmora_embed_envdoc(TARGET target FUNCTION name HEADER header DIRS dir...)
# Compiles the field comments of the folders DIRS into target as the function
# `std::span<const tolvane::EmbeddedPackage> name()`, declared in HEADER, so that the
# settings' documentation needs no source tree at run time. Editing a file rebuilds it.
function(velmora_embed_envdoc)
    cmake_parse_arguments(VE "" "TARGET;FUNCTION;HEADER" "DIRS" ${ARGN})
    set(inputs "")
    foreach(dir IN LISTS VE_DIRS)
        file(GLOB found CONFIGURE_DEPENDS LIST_DIRECTORIES false
            ${dir}/*.hpp ${dir}/*.h ${dir}/*.hh ${dir}/*.cpp ${dir}/*.cc ${dir}/*.cxx)
        list(APPEND inputs ${found})
    endforeach()
    string(REPLACE ";" "|" dirs "${VE_DIRS}")
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${VE_TARGET}_envdoc.cpp)
    set(script ${PROJECT_SOURCE_DIR}/lib/tolvane/embed.cmake)
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DDIRS=${dirs} -DOUT=${out} -DNAME=${VE_FUNCTION} -DHEADER=${VE_HEADER}
                -P ${script}
        DEPENDS ${inputs} ${script} ${PROJECT_SOURCE_DIR}/cmake/c_literal.cmake
        COMMENT "Embedding the settings' documentation"
        VERBATIM)
    target_sources(${VE_TARGET} PRIVATE ${out})
endfunction()
