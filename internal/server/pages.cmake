# The landing page, the favicon and the rate-limit step of the metrics chain.
# Included by this folder's CMakeLists.txt; paths are relative to this file so
# that it does not matter where it is included from.
set(_pages ${CMAKE_CURRENT_LIST_DIR})

add_library(server_pages
  ${_pages}/landpage.cpp
  ${_pages}/head.cpp
  ${_pages}/ratelimit_middlware.cpp)
target_link_libraries(server_pages
  PUBLIC http_types server_request ratelimit duration errors
  PRIVATE logger flags)

cellwarden_test(server_pages_test
  ${_pages}/landpage_test.cpp
  ${_pages}/head_test.cpp
  ${_pages}/ratelimit_middlware_test.cpp
  LIBS server_pages logger flags)
