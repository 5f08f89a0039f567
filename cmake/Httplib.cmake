# The HTTP library, as the target varkoll_httplib: everywhere but under ThreadSanitizer it is
# Debian's shared libcpp-httplib.
#
# That library is not instrumented. ThreadSanitizer would see none of its reads and writes, nor
# the synchronisation its inline code does (the guard of a function-local static already built),
# and every request thread runs through it: reports against it could only be silenced with
# suppressions that also match our own handlers. So the ThreadSanitizer build compiles the same
# version's implementation (scripts/httplib-source takes it from Debian's source package and
# checks it against the installed header) with the rest of the code, and links no shared copy.
find_package(PkgConfig REQUIRED)
if(NOT VARKOLL_TSAN)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  add_library(varkoll_httplib INTERFACE)
  target_link_libraries(varkoll_httplib INTERFACE PkgConfig::HTTPLIB)
  return()
endif()

set(httplib_dir ${CMAKE_BINARY_DIR}/httplib)
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/httplib-source ${httplib_dir} RESULT_VARIABLE httplib_rc)
if(NOT httplib_rc EQUAL 0)
  message(FATAL_ERROR "scripts/httplib-source failed: the ThreadSanitizer build needs cpp-httplib's source")
endif()
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(HTTPLIB_DEPS REQUIRED IMPORTED_TARGET GLOBAL zlib libbrotlidec libbrotlienc)
add_library(varkoll_httplib STATIC ${httplib_dir}/httplib.cc)
# The features of Debian's build; poll() as Debian builds it, which the header does not show.
target_compile_definitions(varkoll_httplib
  PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT
  PRIVATE CPPHTTPLIB_USE_POLL)
# The library's own warnings are not ours to fix.
target_compile_options(varkoll_httplib PRIVATE -w)
target_link_libraries(varkoll_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto PkgConfig::HTTPLIB_DEPS Threads::Threads)
