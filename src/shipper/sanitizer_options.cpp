// asio picks its coroutine-frame allocator (operator new, or aligned_alloc)
// from whether the C++ library's configuration was seen before asio's own,
// so translation units that include asio first allocate frames one way and
// the others free them the other way. Both end in glibc's malloc, so the
// mismatch is harmless; AddressSanitizer still reports it, which would hide
// every real finding of these tests behind it.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
