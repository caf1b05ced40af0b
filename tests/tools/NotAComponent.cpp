// A shared object that loads fine but offers none of a component's entry points.
extern "C" __attribute__((visibility("default"))) int kvtoolsNotAComponent() {
    return 42;
}
