if(VARNOCK_APP)
  varnock_add_library(varnock_platform_app_identity SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_identity.cpp
                      LIBS Qt6::Gui)
endif()
