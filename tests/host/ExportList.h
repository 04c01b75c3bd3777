// Every export of the library, for X-macro expansion.
ZY_EXPORT(GetLibVersion)
ZY_EXPORT(GetLibLastError)
ZY_EXPORT(InitializeLib)
ZY_EXPORT(UninitializeLib)
