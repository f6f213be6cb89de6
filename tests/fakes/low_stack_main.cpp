// The main of test programs whose stub code runs behind the fake firmware's IA32 view: every
// test runs on a stack below 4 GiB, as the stub runs on 32-bit firmware's stack, so that the
// stub's variables it hands the firmware are ones 32-bit firmware can reach. (Such programs are
// linked at a low address too, for the stub's constants and globals.)
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>

namespace {

constexpr size_t STACK_BYTES = 64 << 20;
int result = 1;

void* run_all(void*) {
    result = RUN_ALL_TESTS();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    void* stack = mmap(nullptr, STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    pthread_attr_t attributes;
    pthread_t thread;
    if (stack == MAP_FAILED || pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstack(&attributes, stack, STACK_BYTES) != 0 ||
        pthread_create(&thread, &attributes, run_all, nullptr) != 0) {
        std::fprintf(stderr, "no test stack below 4 GiB\n");
        return 1;
    }
    pthread_join(thread, nullptr);
    return result;
}
