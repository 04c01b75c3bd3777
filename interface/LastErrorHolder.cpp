#include "interface/LastErrorHolder.h"

namespace zy::interface {

LastErrorHolder& LastErrorHolder::instance() {
    // Never destroyed: a late thread may still report while the process exits.
    static auto* holder = new LastErrorHolder();
    return *holder;
}

}  // namespace zy::interface
