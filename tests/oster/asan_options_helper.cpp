// Sanitizer settings for the oster suite. log4cxx 1.0 (the Debian build)
// destroys its rolling-file policy objects through a base class whose size
// differs, which ASan reports as new-delete-type-mismatch when a
// configuration replaces a RollingFileAppender. That is inside the library;
// every other check stays on.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
