/* A small host: loads the library from a folder, starts it, prints its version, stops it. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "ZYProtocol.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <path to ZYProtocol.so>\n", argv[0]);
        return 2;
    }
    /* RTLD_NOW resolves the library's functions here, so a missing one fails at this check and not
       in a later call. RTLD_LOCAL keeps its symbols out of the global scope; the host reaches them
       through dlsym. */
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    /* The header names the type of every export: NAME_fn. */
    GetLibVersion_fn getVersion = (GetLibVersion_fn)dlsym(lib, "GetLibVersion");
    InitializeLib_fn initialize = (InitializeLib_fn)dlsym(lib, "InitializeLib");
    UninitializeLib_fn uninitialize = (UninitializeLib_fn)dlsym(lib, "UninitializeLib");
    GetLibLastError_fn lastError = (GetLibLastError_fn)dlsym(lib, "GetLibLastError");
    if (!getVersion || !initialize || !uninitialize || !lastError) {
        fprintf(stderr, "the library lacks an export\n");
        return 1;
    }
    char version[32];
    getVersion(version, (int)sizeof version);
    printf("ZYProtocol %s\n", version);

    /* The result is stored first because C does not fix the order in which printf's arguments are
       evaluated; lastError() must run after the call it reports on. */
    int started = initialize();
    printf("InitializeLib -> %d (last error %d)\n", started, lastError());
    int stopped = uninitialize();
    printf("UninitializeLib -> %d (last error %d)\n", stopped, lastError());
    dlclose(lib);
    /* The two results read in opposite ways: success is 0 from initialize but non-zero from
       uninitialize. */
    return started == 0 && stopped != 0 ? 0 : 1;
}
