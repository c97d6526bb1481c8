// The static executable loads no code at run time. SQLite's system layer
// calls dlopen for one purpose only, the loading of extensions, which is
// off in every connection we open; and glibc warns at each static link
// that names dlopen that the program would need the shared libraries of
// this very glibc at run time. The static link sends SQLite's calls of
// dlopen here instead (`--wrap=dlopen`), so the loader is never named and
// an extension, were one ever asked for, would fail to load.

extern "C" void* __wrap_dlopen(const char*, int) { return nullptr; }
