// asio's compiled part, built once here (ASIO_SEPARATE_COMPILATION, set for
// every file in cmake/PellmoraBuild.cmake). Header-only, every file that
// included asio compiled and instrumented its scheduler, reactor, services and
// error categories again, a tenth of the sanitizer builds' time; the templates
// (handlers, coroutines, timers) stay in the headers and in the files that use them.
#include <asio/impl/src.hpp>
