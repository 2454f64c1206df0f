// Links every object of the KS client library with the library's own dependencies and
// nothing else: a call from the library into the driver or into the kernel-streaming
// framework has nothing to resolve to here, so the build fails on it.
int main() {
    return 0;
}
