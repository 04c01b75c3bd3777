#pragma once
#include "interface/LastErrorHolder.h"
#include "session/SessionRegistry.h"

namespace zy::interface {

// The registered session behind a handle, or null with LIBERR_BAD_HANDLE. The handle is only
// compared, never followed.
inline session::SessionRef lookUpSession(const void* handle) {
    session::SessionRef session = session::FindSession(handle);
    if (!session) LastErrorHolder::instance().set(LIBERR_BAD_HANDLE);
    return session;
}

}  // namespace zy::interface
