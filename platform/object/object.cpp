/*
 * Drops one reference; the drop to zero hands the object to OnLastReference.
 */
#include "platform/object/object.h"

namespace platform {

void Object::Dereference() {
    if (--references_ == 0) OnLastReference();
}

}  // namespace platform
