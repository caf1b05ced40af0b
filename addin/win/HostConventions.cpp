#include "AddInNative.h"

// Microsoft's single destructor entry, reached through any of the three tables.
void* CAddInNative::deletingDestructor(unsigned int flags) {
    void* self = this;
    if ((flags & 1u) != 0) {
        delete this;
    } else {
        this->~CAddInNative();
    }
    return self;
}

// Through the first base: the override serves all three, and the call through
// IComponentBase itself would be ambiguous.
void destroyComponent(IComponentBase* object) {
    static_cast<IInitDoneBase*>(object)->deletingDestructor(1);
}
