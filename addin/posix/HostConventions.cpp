/*
 * Frees a component the host hands back, through its base pointer, with a plain delete.
 */
#include "AddInNative.h"

void destroyComponent(IComponentBase* object) {
    // The bases' virtual destructor lets this reach the implementation's own destructor; a null
    // pointer does nothing.
    delete object;
}
