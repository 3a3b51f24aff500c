# libcurl session with bounded time, size and redirects; Qt-free.
varnock_add_library(varnock_platform_http_client
                    SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
                    LIBS CURL::libcurl)
