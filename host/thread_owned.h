#pragma once

// A thread's own object, made at the thread's first use and destroyed when
// the thread ends. A thread_local with a destructor does the same, but the C
// library registers that destructor at the first use and ends the process
// when it has no memory for the record; here a first use without memory
// throws std::bad_alloc, which the caller can afford like any allocation.
// The main thread's object is not destroyed when the process exits.

#include <pthread.h>

#include <memory>
#include <new>

namespace orvahost {

template <typename T>
class ThreadOwned {
public:
    static T& Get() {
        const pthread_key_t key = Key();
        if (void* owned = pthread_getspecific(key)) {
            return *static_cast<T*>(owned);
        }
        auto made = std::make_unique<T>();
        if (pthread_setspecific(key, made.get()) != 0) {
            throw std::bad_alloc();  // no memory for the thread's record
        }
        return *made.release();
    }

private:
    static void Destroy(void* owned) { delete static_cast<T*>(owned); }

    static pthread_key_t Key() {
        // Made again at the next use when it cannot be made now: a
        // function-local static whose initialiser throws stays unset.
        static const pthread_key_t key = [] {
            pthread_key_t made;
            if (pthread_key_create(&made, &ThreadOwned::Destroy) != 0) {
                throw std::bad_alloc();  // the process's keys are all taken
            }
            return made;
        }();
        return key;
    }
};

}  // namespace orvahost
