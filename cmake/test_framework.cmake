# GoogleTest for the tests: the build machine's, or in a cross build the
# target's from its multiarch libgtest-dev, and where the target has none,
# built here from the sources libgtest-dev keeps in /usr/src/googletest.
set(WORDFEED_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built for a cross target without a libgtest-dev of its own")
if(NOT CMAKE_CROSSCOMPILING)
    find_package(GTest REQUIRED)
else()
    find_package(GTest QUIET)
    if(NOT GTest_FOUND)
        if(NOT EXISTS ${WORDFEED_GOOGLETEST_SOURCE}/CMakeLists.txt)
            message(FATAL_ERROR "no GoogleTest for ${CMAKE_LIBRARY_ARCHITECTURE}, and no sources of it in "
                                "${WORDFEED_GOOGLETEST_SOURCE} (package libgtest-dev)")
        endif()
        message(STATUS "GoogleTest: built from ${WORDFEED_GOOGLETEST_SOURCE}")
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        add_subdirectory(${WORDFEED_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
        foreach(library IN ITEMS gtest gtest_main)
            if(NOT TARGET GTest::${library})
                add_library(GTest::${library} ALIAS ${library})
            endif()
        endforeach()
    endif()
endif()
include(GoogleTest)
