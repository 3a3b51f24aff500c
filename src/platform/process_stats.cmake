if(WIN32)
  varnock_add_library(varnock_platform_process_stats SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_stats_win.cpp
                      LIBS psapi)
else()
  varnock_add_library(varnock_platform_process_stats SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_stats.cpp)
endif()
